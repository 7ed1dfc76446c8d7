// The save's requests, watched from inside the page (see csvpush_requests.hpp). Placed once
// per page; gives the page's watch:
//   watch.arm(token)      from now on the save's requests of this page count for `token`
//   watch.disarm()        they no longer do
//   watch.read(token)     {refusals: the refusals recorded for `token`, on this page or a
//                         page before it in this tab: [{status, method, url, type, body}],
//                         status 0 when no answer came; unanswered: how many of the save's
//                         requests on this page still await their answer (one waiting
//                         longer than a minute no longer counts: a long poll, a stream)}
(function () {
  'use strict';
  if (window.__vgSaveRequests) return window.__vgSaveRequests;
  const STORE = 'vg-save-refusals:';
  const FORM = 'vg-save-form';
  const BODY_LIMIT = 4000;
  const BODY_WAIT_MS = 2000;
  const UNANSWERED_LIMIT_MS = 60000;
  const w = { token: null };
  // The save's requests still awaiting their answer: id -> [token, start].
  const waiting = new Map();
  let nextId = 0;
  const begin = (token) => {
    const id = ++nextId;
    waiting.set(id, [token, performance.now()]);
    return () => { waiting.delete(id); };
  };
  const mine = [];
  let leaving = false;

  let storage = null;
  try { storage = window.sessionStorage; } catch (e) { storage = null; }
  const stored = (token) => {
    try {
      const v = JSON.parse((storage && storage.getItem(STORE + token)) || '[]');
      return Array.isArray(v) ? v : [];
    } catch (e) {
      return [];
    }
  };
  // Kept on the page and in the tab's session storage, so the page the app loads next
  // still tells it.
  const keep = (token, r) => {
    const entry = {
      status: r.status, method: String(r.method || ''), url: String(r.url || ''),
      type: String(r.type || ''), body: String(r.body || '').slice(0, BODY_LIMIT),
    };
    mine.push([token, entry]);
    try {
      const all = stored(token);
      all.push(entry);
      if (storage) storage.setItem(STORE + token, JSON.stringify(all));
    } catch (e) { /* storage full or refused: the page's own record stays */ }
  };

  const CHANGES = /^\s*(post|put|patch|delete)\s*$/i;
  const ownOrigin = (url) => {
    try { return new URL(url, document.baseURI).origin === location.origin; } catch (e) { return false; }
  };
  // The token the request counts for; null when it is not the save's.
  const saveOf = (method, url, keepalive) =>
    w.token && !keepalive && CHANGES.test(String(method)) && ownOrigin(url) ? w.token : null;

  const fetch0 = window.fetch;
  if (typeof fetch0 === 'function') {
    window.fetch = function (input, init) {
      let token = null, method = 'GET', url = '';
      try {
        const req = typeof Request === 'function' && input instanceof Request ? input : null;
        const opt = init && typeof init === 'object' ? init : {};
        method = opt.method !== undefined ? String(opt.method) : req ? req.method : 'GET';
        url = req ? req.url : String(input);
        const keepalive = opt.keepalive !== undefined ? !!opt.keepalive : !!(req && req.keepalive);
        token = saveOf(method, url, keepalive);
      } catch (e) {
        token = null;
      }
      const answer = fetch0.apply(this, arguments);
      if (token) {
        // Awaited until its answer is read: a refusal's message comes with its body.
        const end = begin(token);
        Promise.resolve(answer).then((res) => {
          if (!res || res.status < 400) return end();
          let done = false;
          const record = (text) => {
            if (done) return;
            done = true;
            keep(token, { status: res.status, method, url: res.url || url, type: res.headers.get('content-type'), body: text });
            end();
          };
          let copy = null;
          try { copy = res.clone(); } catch (e) { copy = null; }
          if (!copy) return record('');
          setTimeout(() => record(''), BODY_WAIT_MS);
          copy.text().then(record, () => record(''));
        }, (err) => {
          end();
          // Stopped by the page itself, or by its leaving: no answer was refused.
          if (leaving || (err && err.name === 'AbortError')) return;
          keep(token, { status: 0, method, url });
        });
      }
      return answer;
    };
  }

  const X = window.XMLHttpRequest;
  if (X && X.prototype && typeof X.prototype.open === 'function' && typeof X.prototype.send === 'function') {
    const opened = new WeakMap();
    const open0 = X.prototype.open, send0 = X.prototype.send;
    X.prototype.open = function (method, url) {
      try { opened.set(this, { method: String(method), url: String(url) }); } catch (e) { /* kept as it was */ }
      return open0.apply(this, arguments);
    };
    X.prototype.send = function () {
      const m = opened.get(this);
      const token = m ? saveOf(m.method, m.url, false) : null;
      let end = null;
      if (token) {
        const xhr = this;
        end = begin(token);
        let stopped = false;
        xhr.addEventListener('abort', () => { stopped = true; });
        xhr.addEventListener('loadend', () => {
          end();
          const status = xhr.status;
          if (status === 0) {
            if (!stopped && !leaving) keep(token, { status: 0, method: m.method, url: m.url });
            return;
          }
          if (status < 400) return;
          let body = '';
          try {
            if (xhr.responseType === '' || xhr.responseType === 'text') body = xhr.responseText;
            else if (xhr.responseType === 'json') body = JSON.stringify(xhr.response);
          } catch (e) { body = ''; }
          keep(token, { status, method: m.method, url: xhr.responseURL || m.url, type: xhr.getResponseHeader('content-type'), body });
        });
      }
      try {
        return send0.apply(this, arguments);
      } catch (e) {
        if (end) end();
        throw e;
      }
    };
  }

  // A form's own submission loads its answer as the next page: the page that leaves notes
  // it, and the next page reads its own answer's status.
  let submitted = null;
  window.addEventListener('submit', (e) => {
    if (w.token) submitted = { form: e.target, submitter: e.submitter || null, event: e };
  }, true);
  const F = window.HTMLFormElement;
  if (F && F.prototype && typeof F.prototype.submit === 'function') {
    const submit0 = F.prototype.submit;
    F.prototype.submit = function () {
      if (w.token) submitted = { form: this, submitter: null, event: null };
      return submit0.apply(this, arguments);
    };
  }
  window.addEventListener('pagehide', () => {
    leaving = true;
    const s = submitted;
    if (!s || !w.token || !storage || (s.event && s.event.defaultPrevented)) return;
    try {
      const by = s.submitter;
      const attr = (name, formName) => (by && by.hasAttribute(formName) ? by.getAttribute(formName) : s.form.getAttribute(name));
      const method = String(attr('method', 'formmethod') || 'get').toLowerCase();
      const target = String(attr('target', 'formtarget') || '').toLowerCase();
      // Read from the attributes: a field named "action" or "method" hides the form's own.
      const action = new URL(attr('action', 'formaction') || location.href, document.baseURI).href;
      if (method !== 'post' || (target && target !== '_self') || !ownOrigin(action)) return;
      storage.setItem(FORM, JSON.stringify({ token: w.token, url: String(action), at: Date.now() }));
    } catch (e) { /* not noted: the status decides */ }
  });
  window.addEventListener('pageshow', () => { leaving = false; });
  try {
    const f = storage && JSON.parse(storage.getItem(FORM) || 'null');
    if (f && storage) storage.removeItem(FORM);
    const nav = performance.getEntriesByType('navigation')[0];
    const status = nav ? nav.responseStatus || 0 : 0;
    if (f && f.token && Math.abs(Date.now() - f.at) < 120000 && nav && nav.type === 'navigate' && status >= 400) {
      const record = () => {
        const html = /html/i.test(document.contentType || '');
        const body = html || !document.body ? '' : document.body.textContent || '';
        keep(f.token, { status, method: 'POST', url: location.href, type: document.contentType, body });
      };
      if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', record);
      else record();
    }
  } catch (e) { /* no answer read: the status decides */ }

  w.arm = (token) => { w.token = String(token); };
  w.disarm = () => { w.token = null; };
  w.read = (token) => {
    const kept = stored(token);
    const now = performance.now();
    let unanswered = 0;
    for (const [t, start] of waiting.values()) if (t === token && now - start < UNANSWERED_LIMIT_MS) unanswered += 1;
    return { refusals: kept.length ? kept : mine.filter((m) => m[0] === token).map((m) => m[1]), unanswered };
  };
  Object.defineProperty(window, '__vgSaveRequests', { value: w, configurable: true });
  return w;
})()
