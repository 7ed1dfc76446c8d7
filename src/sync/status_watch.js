(function (o) {
  // Records every reading of the connection's status, and every message refusing the save,
  // in window.__vgStatusWatch.log, so a state that lasts a moment between two polls is not
  // missed. Its one argument `o`: rowXpath (the row expression), name, row (the row that
  // was clicked, or null), token (of this upload), others (names of other connections),
  // input and save (the file input and the Save button, or null).
  //
  // A status belongs to the subject of the section that holds it, as a person reads the
  // page, ranked:
  //   0  inside the app's row;
  //   1  in a panel the row controls (aria-controls);
  //   2  under the nearest heading above it that names the app: a heading that names no
  //      connection ("Details") is passed over to the heading of the section around it;
  //      one that begins with the app's name ("Calendly integration") names the app unless
  //      it is another connection's name (a look-alike such as "Calendly Sandbox");
  //   3  on the connections list, the first status after the app's row before anything
  //      else is named.
  // A status in another connection's row or panel, or under its heading, never counts.
  // The row found again once the clicked one has left counts only as an item of a list
  // (the page of a connection is read by its heading). The status found is watched until
  // it leaves the document, is hidden, stops being the connection's, or a better-ranked
  // status shows. Open shadow roots are searched and observed.
  //
  // Messages: the upload dialog is the element that holds the file input and the Save
  // button (a dialog, or a popover of any role); a message in it or in an alert
  // (role="alert", "alertdialog", an assertive live region) is read with any words
  // counting, a polite one (aria-live="polite", role="status" or "log", another dialog)
  // only by its words of refusal.
  //
  // Each log entry is [kind, text]: "syncing", "connected", "failed" (the status reports a
  // failure), "none" when no status of the connection shows, or "error": a refusing
  // message that came into view.
  let name = o.name;
  //#include "sync/csvpush_prelude.js"
  if (window.top !== window) return null;
  const OPTIONS = { subtree: true, childList: true, characterData: true, attributes: true, characterDataOldValue: true };
  const STRONG = '[role="alert"], [role="alertdialog"], [aria-live="assertive"]';
  const POLITE = '[aria-live="polite"], [role="status"], [role="log"], output, ' +
    '[role="dialog"], dialog, [aria-modal="true"], [popover]';
  const DIALOGS = '[role="dialog"], [role="alertdialog"], dialog, [aria-modal="true"], [popover]';
  const CONTROLS = 'button, a[href], select, option, textarea, input, [role="button"], [role="link"], ' +
    '[role="menuitem"], [role="tab"], [role="option"]';
  const level = (h) => {
    const m = /^h([1-6])$/.exec(h.localName);
    return m ? Number(m[1]) : (parseInt(h.getAttribute('aria-level'), 10) || 2);
  };
  const startsWithName = (t, k) => t.startsWith(k) && !/^[\p{L}\p{N}'\u2019]/u.test(t.slice(k.length));
  // 'app', 'other' (another connection's name) or 'none' (names no connection).
  function headingSubject(t) {
    if (w.known.some((k) => startsWithName(t, k))) return 'other';
    if (!t.startsWith(name)) return 'none';
    return startsWithName(t, name) ? 'app' : 'none';
  }
  // The upload dialog: the dialog around the file input, else the smallest element that
  // holds the input and the Save button, short of the connection's status.
  function dialogOf(input, save) {
    if (!input || !input.isConnected) return null;
    const marked = input.closest(DIALOGS);
    if (marked) return marked;
    let box = input.parentElement;
    while (box && save && !box.contains(save)) box = box.parentElement;
    const hasStatus = (b) => Array.prototype.some.call(b.getElementsByTagName('*'), (e) => STATUS.test(low(ownText(e))));
    if (!box || box === document.body || box === document.documentElement || hasStatus(box)) {
      box = input.parentElement;
      while (box && box.parentElement && box.parentElement !== document.body && !hasStatus(box.parentElement) &&
             !(save && box.contains(save))) box = box.parentElement;
    }
    return box;
  }
  // The messages in a box: the text of each block that holds text of its own, controls
  // left out.
  function messagesIn(box) {
    const out = [], blocks = new Set();
    for (const e of [box].concat(reader.all(box, '*'))) {
      if (!/\S/.test(ownText(e)) || e.closest(CONTROLS)) continue;
      let b = e;
      while (b !== box && b.parentElement && /^inline/.test(getComputedStyle(b).display)) b = b.parentElement;
      if (blocks.has(b) || !reader.shown(b)) continue;
      blocks.add(b);
      const t = b === box ? low(ownText(b)) && String(ownText(b)).replace(/\s+/g, ' ').trim() : reader.line(b);
      if (t) out.push(t);
    }
    return out;
  }
  function refusalsShown() {
    const out = [], seen = [];
    const note = (t, strong) => { if (t && refuses(t, strong) && out.indexOf(t) < 0) out.push(t); };
    const d = w.dialog && w.dialog.isConnected && reader.shown(w.dialog) ? w.dialog : null;
    if (d) {
      seen.push(d);
      for (const t of messagesIn(d)) note(t, true);
    }
    for (const strong of [true, false]) {
      const sel = strong ? STRONG : POLITE;
      const regions = Array.from(document.querySelectorAll(sel));
      for (const root of w.rootList) regions.push(...root.querySelectorAll(sel));
      for (const a of regions) {
        if (seen.some((s) => within(s, a))) continue;
        seen.push(a);
        if (!reader.shown(a)) continue;
        if (strong || !a.matches(DIALOGS)) note(reader.line(a), strong);
        else for (const t of messagesIn(a)) note(t, false);
      }
    }
    return out;
  }
  // Whether a change may have touched a text naming the app: every one when not known.
  function namesChanged(records) {
    if (!records) return true;
    const names = (n) => n && String(n.nodeType === 3 ? n.nodeValue : n.textContent || '').toLowerCase().indexOf(name) >= 0;
    for (const r of records) {
      if (r.type === 'characterData' && (names(r.target) || String(r.oldValue || '').toLowerCase().indexOf(name) >= 0)) return true;
      if (r.type === 'childList' && (Array.prototype.some.call(r.addedNodes, names) || Array.prototype.some.call(r.removedNodes, names))) return true;
      if (r.type === 'attributes' && r.target.nodeType === 1 && names(r.target)) return true;
    }
    return false;
  }
  // Text nodes that name the app: the row is searched again only when they change.
  const ids = new WeakMap();
  let nextId = 1;
  function nameSignature() {
    const walk = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT);
    let sig = '';
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      if (n.nodeValue.toLowerCase().indexOf(name) < 0) continue;
      if (!ids.has(n)) ids.set(n, nextId++);
      sig += ids.get(n) + ',';
    }
    return sig;
  }
  function refreshRows(records) {
    if (!o.rowXpath) return;
    const rowOk = w.row && w.row.isConnected && reader.shown(w.row);
    if (w.sig !== null && (rowOk || !w.row) && !namesChanged(records)) return;
    const sig = nameSignature();
    if (sig === w.sig && (rowOk || !w.row)) return;
    w.sig = sig;
    const c = rowChoice(o.rowXpath);
    if (!rowOk) w.row = c.row && c.row !== w.given && itemsBeside(c.row) === 0 ? null : c.row;
    const row = w.row;
    w.others = c.lookalikes.filter((r) => !row || (r !== row && !r.contains(row) && !row.contains(r)));
    for (const k of c.others) if (w.known.indexOf(k) < 0) w.known.push(k);
  }
  // The panels the rows control.
  function panelsOf(rows) {
    const out = [];
    for (const row of rows) {
      const holders = [row].concat(Array.from(row.querySelectorAll('[aria-controls]')));
      const outer = row.parentElement && row.parentElement.closest('[aria-controls]');
      if (outer) holders.push(outer);
      for (const h of holders)
        for (const id of (h.getAttribute('aria-controls') || '').split(/\s+/)) {
          const panel = id && document.getElementById(id);
          if (panel) out.push(panel);
        }
    }
    return out;
  }
  // [element, rank] of the connection's best status, and the rank of `keep` (the
  // element watched so far) where it stands now (-1: not the connection's).
  // Whether each element reads as a status, kept until a change touches it or what is
  // around it; every reading without a list of changes starts afresh.
  function forget(records) {
    if (!records || records.some((r) => r.target.nodeType === 1 && /^(style|link|head|html|body)$/.test(r.target.localName))) {
      w.statusOf = new Map();
      return;
    }
    for (const r of records) {
      const t = r.type === 'characterData' ? r.target.parentNode : r.target;
      for (const e of Array.from(w.statusOf.keys())) if (!e.isConnected || (t && within(t, e))) w.statusOf.delete(e);
    }
  }
  function statusAt(e) {
    if (!/connected|syncing/i.test(ownText(e))) return false;
    let v = w.statusOf.get(e);
    if (v === undefined) w.statusOf.set(e, (v = isStatus(e)));
    return v;
  }
  function locate(order, keep, records) {
    const found = [];
    for (const e of order) {
      if (!statusAt(e)) continue;
      if (found.length && within(found[found.length - 1], e)) found.pop();
      found.push(e);
    }
    if (!found.length && !keep) return { best: null, keepRank: -1 };
    refreshRows(records);
    const row = w.row;
    const mine = row ? panelsOf([row]) : [], theirs = panelsOf(w.others);
    // The first status after the row on the list, before anything else is named.
    let listed = null;
    for (let s = row && row.nextElementSibling; s; s = s.nextElementSibling) {
      if (!reader.shown(s)) continue;
      const st = found.find((f) => within(s, f));
      const t = reader.line(s);
      if (st) {
        if (st === s || !/\p{L}/u.test(t.replace(reader.line(st), ''))) listed = st;
        break;
      }
      if (/\p{L}/u.test(t) && !statusWord(t)) break;
    }
    const subjects = new Map();
    const stack = [];
    const rankOf = (s) => {
      if (row && within(row, s)) return 0;
      if (w.others.some((r) => within(r, s))) return -1;
      if (mine.some((p) => within(p, s))) return 1;
      if (theirs.some((p) => within(p, s))) return -1;
      for (let i = stack.length - 1; i >= 0; i--) {
        const h = stack[i].el;
        if (!subjects.has(h)) subjects.set(h, reader.shown(h) ? headingSubject(low(reader.line(h))) : 'hidden');
        const v = subjects.get(h);
        if (v === 'app') return 2;
        if (v === 'other') return -1;
      }
      return s === listed ? 3 : -1;
    };
    let best = null, keepRank = -1;
    const set = new Set(found);
    for (const e of order) {
      if (heading(e) && !(w.dialog && within(w.dialog, e))) {
        const lv = level(e);
        while (stack.length && stack[stack.length - 1].level >= lv) stack.pop();
        stack.push({ el: e, level: lv });
      }
      if (e !== keep && !set.has(e)) continue;
      const rank = rankOf(e);
      if (e === keep) keepRank = rank;
      if (set.has(e) && rank >= 0 && (!best || rank < best[1])) best = [e, rank];
    }
    return { best: best, keepRank: keepRank };
  }
  function kind(t) {
    if (refuses(t, false)) return 'failed';
    return statusWord(t) || 'none';
  }
  const old = window.__vgStatusWatch;
  if (old && old.observer) old.observer.disconnect();
  const w = { token: o.token, id: o.token + ':' + Math.random(), row: o.row || null, given: o.row || null,
              others: [], known: [], sig: null, el: null, rank: 9, log: [], msgs: [], last: null,
              roots: new WeakSet(), rootList: [], statusOf: new Map(), dialog: null };
  for (const k of o.others || []) { const t = low(k); if (t && t !== name && w.known.indexOf(t) < 0) w.known.push(t); }
  w.dialog = dialogOf(o.input || null, o.save || null);
  // One reading of the page; `records`: the changes since the last one, when known.
  w.note = function (records) {
    forget(records);
    let order = w.rootList.length ? reader.all(document, '*') : Array.from(document.getElementsByTagName('*'));
    let more = false;
    for (const e of order)
      if (e.shadowRoot && !w.roots.has(e.shadowRoot)) {
        w.roots.add(e.shadowRoot);
        w.rootList.push(e.shadowRoot);
        w.observer.observe(e.shadowRoot, OPTIONS);
        more = true;
      }
    if (more) order = reader.all(document, '*');
    // Refusals first: one that shows with "Connected" fails the upload all the same.
    const msgs = refusalsShown();
    for (const t of msgs) if (w.msgs.indexOf(t) < 0) w.log.push(['error', t]);
    w.msgs = msgs;
    // A status hidden for a moment stays watched until another one shows.
    const alive = w.el && w.el.isConnected;
    const keep = alive && reader.shown(w.el) ? w.el : null;
    const at = locate(order, keep, records);
    if (keep ? at.keepRank < 0 || (at.best && at.best[1] < at.keepRank) : at.best || !alive) {
      w.el = at.best ? at.best[0] : null;
      w.rank = at.best ? at.best[1] : 9;
    } else if (keep) {
      w.rank = at.keepRank;
    }
    let k = 'none', t = '';
    if (w.el && reader.shown(w.el)) {
      t = reader.line(w.el);
      k = kind(t);
    }
    if (!w.last || w.last[0] !== k || w.last[1] !== t) {
      w.last = [k, t];
      w.log.push(w.last);
    }
  };
  w.observer = new MutationObserver(function (records) { w.note(records); });
  w.observer.observe(document, OPTIONS);
  document.addEventListener('DOMContentLoaded', function () { w.note(); });
  window.addEventListener('load', function () { w.note(); });
  window.__vgStatusWatch = w;
  w.note();
  return { id: w.id, log: w.log };
})
