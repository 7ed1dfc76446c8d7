// The status watch (status_watch.js) on this page, with its options in arguments[0].
return (
//#include "sync/status_watch.js"
)(arguments[0]);
