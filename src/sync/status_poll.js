// The watch's log after a fresh reading; null when this page has no watch of this upload.
var w = window.__vgStatusWatch;
if (!w || w.token !== arguments[0]) return null;
w.note();
return { id: w.id, log: w.log };
