// Reads each text of arguments[0] with the page rules, for the app's name in
// arguments[1]: for each, [what it reports as a message ("refusal", "success",
// "progress" or "" for neither), the status word ("connected", "syncing" or null)]. For
// the tests of the word rules (csvpush_page.hpp).
let name = arguments[1];
//#include "sync/csvpush_prelude.js"
return arguments[0].map((t) => [messageKind(t), statusWord(t)]);
