// The start of a page script that reads the page as a person sees it: `reader`, the
// shown-text reader (shown_text.hpp), and `wholeTextOf`, the whole-text reader that
// takes it (whole_text.hpp).
const reader =
//#include "common/browser/shown_text.js"
;
const wholeTextOf =
//#include "common/browser/whole_text.js"
;
