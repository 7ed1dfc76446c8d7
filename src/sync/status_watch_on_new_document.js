// The status watch (status_watch.js) for each document the page loads from now on, with
// its options put in as a JSON literal.
(
//#include "sync/status_watch.js"
)($OPTIONS$);
