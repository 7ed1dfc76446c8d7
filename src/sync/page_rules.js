// Reads each text of arguments[0] with the page rules, for the app's name in
// arguments[1]: for each, [a refusal where any message counts (the upload dialog, an
// alert), a refusal in a polite status message, the status word ("connected",
// "syncing" or null)]. For the tests of the word rules (csvpush_page.hpp).
let name = arguments[1];
//#include "sync/csvpush_prelude.js"
return arguments[0].map((t) => [refuses(t, true), refuses(t, false), statusWord(t)]);
