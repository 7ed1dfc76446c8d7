// Notes what the page shows now under the name arguments[0], with the context
// arguments[1] ({row, opener, rowSelector}) beside it (opened.hpp).
//#include "common/browser/reading_prelude.js"
const opened =
//#include "common/browser/opened.js"
(reader);
opened.mark(arguments[0], arguments[1]);
