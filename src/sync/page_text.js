// Shown text of the whole page (common/browser/shown_text.hpp).
const reader =
//#include "common/browser/shown_text.js"
;
return reader.text(document.body);
