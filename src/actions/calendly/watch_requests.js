// The search's own requests: those the page sends within the debounce after the search
// was last typed into, and, once one of them was sent, those it sends until the first of
// them is answered. Each is in the map from its start until its answer (or its failure)
// arrives. fetch and XMLHttpRequest.send are wrapped once per document, the page's own
// code called as before; each call starts a new search.
let watch = window.__vgSearchWatch;
const armed = () => {
  watch.search += 1;
  watch.typed = performance.now();
  watch.started = false;
  watch.answered = false;
  watch.debounce = arguments[0];
};
if (watch) return armed();
watch = window.__vgSearchWatch = { pending: new Map(), next: 0, search: 0 };
armed();
document.addEventListener('input', () => { watch.typed = performance.now(); }, true);
const begin = () => {
  const now = performance.now();
  if (now > watch.typed + watch.debounce && (!watch.started || watch.answered)) return () => {};
  watch.started = true;
  const id = ++watch.next, search = watch.search;
  watch.pending.set(id, now);
  return () => {
    if (watch.pending.delete(id) && search === watch.search) watch.answered = true;
  };
};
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
