// The upload with the token in arguments[0] is over: its request watch no longer counts,
// and the refusals it kept in the tab's session storage go.
var w = window.__vgSaveRequests;
if (w) w.disarm();
try { sessionStorage.removeItem('vg-save-refusals:' + arguments[0]); } catch (e) { /* nothing kept */ }
