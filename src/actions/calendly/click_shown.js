// The script click of the fallback, on an element that is still shown only.
//#include "common/browser/reading_prelude.js"
if (!reader.shown(arguments[0])) return false;
arguments[0].click();
return true;
