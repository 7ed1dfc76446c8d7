// What the request watch (csvpush_requests.js) has seen for the upload's token in
// arguments[0]; the watch is placed where it is not yet.
return (
//#include "sync/csvpush_requests.js"
).read(arguments[0]);
