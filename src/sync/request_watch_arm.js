// The request watch (csvpush_requests.js) on this page, placed where it is not yet, counts
// the save's requests from now on for the upload's token in arguments[0].
(
//#include "sync/csvpush_requests.js"
).arm(arguments[0]);
