// Wraps fetch and XMLHttpRequest.send so that each request is in the map from its start
// until its answer (or its failure) arrives; the page's own code is called as before.
if (window.__vgPendingRequests) return;
const pending = new Map();
let next = 0;
const begin = () => {
  const id = ++next;
  pending.set(id, performance.now());
  return () => { pending.delete(id); };
};
window.__vgPendingRequests = pending;
const fetch0 = window.fetch;
if (typeof fetch0 === 'function') {
  window.fetch = function (...args) {
    const end = begin();
    let answer;
    try { answer = fetch0.apply(this, args); } catch (e) { end(); throw e; }
    Promise.resolve(answer).then(end, end);
    return answer;
  };
}
const XHR = window.XMLHttpRequest;
if (XHR && XHR.prototype && typeof XHR.prototype.send === 'function') {
  const send0 = XHR.prototype.send;
  XHR.prototype.send = function (...args) {
    const end = begin();
    this.addEventListener('loadend', end, { once: true });
    try { return send0.apply(this, args); } catch (e) { end(); throw e; }
  };
}
