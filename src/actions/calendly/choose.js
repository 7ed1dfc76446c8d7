// choose_control.js on the arguments (place, selector, label, match, preferredId).
//#include "common/browser/reading_prelude.js"
const choose =
//#include "actions/calendly/choose_control.js"
(reader);
return choose(...arguments);
