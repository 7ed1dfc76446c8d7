// The shown text of arguments[0] (common/browser/shown_text.hpp).
//#include "common/browser/reading_prelude.js"
return reader.text(arguments[0]);
