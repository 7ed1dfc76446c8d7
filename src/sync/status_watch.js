(function (o) {
  // Records every reading of the connection's status, and every message refusing the save,
  // in window.__vgStatusWatch.log, so a state that lasts a moment between two polls is not
  // missed. Its one argument `o`: rowXpath (the row expression), name, row (the row that
  // was clicked, or null), token (of this upload), others (names of other connections),
  // input and save (the file input and the Save button, or null), after (true on a page
  // loaded after the click: all it shows came after it).
  //
  // A status belongs to the subject of the section that holds it, as a person reads the
  // page, ranked:
  //   0  inside the app's row;
  //   1  in a panel the row controls (aria-controls);
  //   2  under the nearest heading above it that names the app: a heading that names no
  //      connection ("Details") is passed over to the heading of the section around it;
  //      one whose name comes after nothing, an icon, a word or a label ("Manage Calendly",
  //      "Connection: Calendly") and begins with the app's name ("Calendly integration")
  //      names the app unless it is another connection's name (a look-alike such as
  //      "Calendly Sandbox", "Calendly (EU)");
  //   3  on the connections list, the first status after the app's row before anything
  //      else is named;
  //   4  else on a page or panel that names the app by its title and no other connection,
  //      wherever the title is drawn (a <div>, the document's title).
  // A status in another connection's row or panel, or under its heading, never counts.
  // The row found again once the clicked one has left counts only as an item of a list
  // (the page of a connection is read by its heading). The status found is watched until
  // it leaves the document, is hidden, stops being the connection's, or a better-ranked
  // status shows. Open shadow roots are searched and observed.
  //
  // A reading costs what changed: a change that touches nothing the last reading looked
  // at (another row's details, a clock) is passed over after a look at the elements
  // around it, and a status's reading is kept until a change touches it. A poll reads
  // the page again, keeping each status's reading whose visibility has not changed.
  //
  // Messages: the upload dialog is the element that holds the file input and the Save
  // button (a dialog, or a popover of any role), never the page's body. It and every
  // region of messages (an alert, a live region, role="status" or "log", another dialog)
  // are read message by message (a log's lines, a stack of toasts), each by its words of
  // refusal; one shown before the click never counts. What an animation or a transition
  // shows is read once it shows.
  //
  // Each log entry is [kind, text]: "syncing", "connected", "failed" (the status reports a
  // failure), "none" when no status of the connection shows, or "error": a refusing
  // message that came into view.
  let name = o.name;
  //#include "sync/csvpush_prelude.js"
  if (window.top !== window) return null;
  const OPTIONS = { subtree: true, childList: true, characterData: true, attributes: true, characterDataOldValue: true };
  const REGIONS = '[role="alert"], [role="alertdialog"], [aria-live="assertive"], [aria-live="polite"], ' +
    '[role="status"], [role="log"], output, [role="dialog"], dialog, [aria-modal="true"], [popover]';
  const DIALOGS = '[role="dialog"], [role="alertdialog"], dialog, [aria-modal="true"], [popover]';
  const CONTROLS = 'button, a[href], select, option, textarea, input, [role="button"], [role="link"], ' +
    '[role="menuitem"], [role="tab"], [role="option"]';
  const level = (h) => {
    const m = /^h([1-6])$/.exec(h.localName);
    return m ? Number(m[1]) : (parseInt(h.getAttribute('aria-level'), 10) || 2);
  };
  const startsWithName = (t, k) => t.startsWith(k) && !/^[\p{L}\p{N}'\u2019]/u.test(t.slice(k.length));
  // What may come before the name in a title: nothing, an icon or glyph, one word
  // ("Manage Calendly"), or a label ("Connection: Calendly").
  const LEADS = [/^/, /^[^\p{L}\p{N}]+/u, /^[^\p{L}\p{N}]*\p{L}+[^\p{L}\p{N}]+/u, /^[^:]{1,30}:\s*/u];
  // What a title names: 'app', 'other' (another connection's name) or 'none' (no
  // connection). One that begins with the app's name ("Calendly integration") names the
  // app unless it is another connection's name.
  function headingSubject(t) {
    for (const lead of LEADS) {
      const m = lead.exec(t);
      if (!m) continue;
      const rest = t.slice(m[0].length);
      if (w.known.some((k) => startsWithName(rest, k))) return 'other';
      if (startsWithName(rest, name)) return 'app';
    }
    return 'none';
  }
  // The upload dialog: the dialog around the file input, else the smallest element that
  // holds the input and the Save button, short of the connection's status. Never the
  // page: without one (an input placed in <body>), messages are read from the page's
  // message regions only.
  function dialogOf(input, save) {
    if (!input || !input.isConnected) return null;
    const marked = input.closest(DIALOGS);
    if (marked) return marked;
    const page = (b) => !b || b === document.body || b === document.documentElement;
    let box = input.parentElement;
    while (box && save && !box.contains(save)) box = box.parentElement;
    const hasStatus = (b) => Array.prototype.some.call(b.getElementsByTagName('*'), (e) => STATUS.test(low(ownText(e))));
    if (page(box) || hasStatus(box)) {
      box = input.parentElement;
      while (!page(box) && !page(box.parentElement) && !hasStatus(box.parentElement) &&
             !(save && box.contains(save))) box = box.parentElement;
    }
    return page(box) ? null : box;
  }
  // The messages a region lists, each [element, text]: an element with text of its own
  // (or inline text, or a shadow root) is one message; else each block inside it is read
  // on its own (a log's lines, a stack of toasts, the dialog's paragraphs). Controls are
  // left out.
  function entriesOf(box, out) {
    if (!reader.shown(box)) return out;
    let own = /[\p{L}\p{N}]/u.test(ownText(box)) || !!box.shadowRoot;
    const blocks = [];
    for (const c of box.children) {
      if (c.matches(CONTROLS) || !reader.shown(c)) continue;
      if (/^inline$|^contents$/.test(getComputedStyle(c).display)) {
        if (/[\p{L}\p{N}]/u.test(reader.line(c))) own = true;
      } else {
        blocks.push(c);
      }
    }
    if (own) {
      const t = reader.line(box);
      if (t) out.push([box, t]);
    } else {
      for (const c of blocks) entriesOf(c, out);
    }
    return out;
  }
  // Whether the entry was there before the click: the same element with the same text,
  // or one drawn in place of such an element that has left, in a list drawn anew (`anew`:
  // no entry beside it is one shown before the click). In a list that keeps its entries
  // (a stack of toasts that drops its oldest), a new entry is new whatever its text.
  function wasThere(e, t, anew) {
    const before = w.base.get(e);
    if (before !== undefined) return before === t;
    if (!anew) return false;
    for (const [o, ot] of w.base)
      if (ot === t && !o.isConnected) {
        w.base.delete(o);
        w.base.set(e, t);
        w.redrawn.add(e);
        return true;
      }
    return false;
  }
  // The texts of the messages that refuse the save and came since the click, each once.
  function refusalsShown() {
    const out = [], seen = [], entries = [];
    const d = w.dialog && w.dialog.isConnected ? w.dialog : null;
    if (d) {
      seen.push(d);
      entriesOf(d, entries);
    }
    const regions = Array.from(document.querySelectorAll(REGIONS));
    for (const root of w.rootList) regions.push(...root.querySelectorAll(REGIONS));
    if (d) zone.inside.push(d);
    zone.inside.push(...regions);
    for (const a of regions) {
      if (seen.some((s) => within(s, a))) continue;
      seen.push(a);
      entriesOf(a, entries);
    }
    // The first reading before the click: what shows is there before it.
    const first = !w.base;
    if (first) w.base = new Map();
    // The lists that keep an entry shown before the click.
    const kept = new Set();
    if (!first) for (const [e] of entries) if (w.base.has(e) && !w.redrawn.has(e)) kept.add(e.parentNode);
    for (const [e, t] of entries) {
      if (first) w.base.set(e, t);
      else if (!wasThere(e, t, !kept.has(e.parentNode)) && refuses(t) && out.indexOf(t) < 0) out.push(t);
    }
    return out;
  }
  // What the last reading looked at, so that a change elsewhere costs nothing (each
  // reading fills `zone` afresh): `inside` what it read (the statuses and every element
  // whose own text has a status word, the headings, the dialog and the regions of
  // messages, and the siblings after the row while they may decide the status); `at`
  // what it placed (the rows); `wide` when every change counts (a title, drawn anywhere
  // around the status, decided it).
  const WORD = /connected|syncing/i;
  const HEADINGS = 'h1, h2, h3, h4, h5, h6, [role="heading"]';
  // Attributes that make an element a heading, a region of messages or a row's panel.
  const STRUCTURE = new Set(['role', 'aria-level', 'aria-controls', 'id', 'popover', 'aria-live', 'aria-modal', 'open']);
  const newZone = () => ({ inside: [], at: [], listed: [], wide: false });
  let zone = newZone(), zoneSet = null;
  const upward = (n) => n.parentNode || n.host;
  // The sets a change is looked up in: what was read, and everything placed or read
  // together with all around it.
  function settleZone() {
    const inside = new Set(zone.inside), around = new Set();
    for (const e of zone.inside.concat(zone.at))
      for (let n = e; n && !around.has(n); n = upward(n)) around.add(n);
    zoneSet = zone.wide ? null : { inside: inside, around: around };
    zone = newZone();
  }
  // A node a change brought in that a reading looks at: a status word, a heading, a
  // region of messages or a shadow root (whatever else it holds stays unread).
  function brings(n) {
    if (n.nodeType === 3) return WORD.test(n.parentNode ? ownText(n.parentNode) : n.nodeValue);
    if (n.nodeType !== 1) return false;
    if (WORD.test(n.textContent) || n.shadowRoot) return true;
    const sel = HEADINGS + ', ' + REGIONS;
    if (n.matches(sel) || n.querySelector(sel)) return true;
    for (const e of n.getElementsByTagName('*')) if (e.shadowRoot) return true;
    return false;
  }
  // Whether the changes may change what the last reading read: they touched what it
  // read, an element it read or placed or one around it, a text naming the app, a style
  // sheet or the document's head, or brought in something it looks at. Checked change by
  // change on the few elements around each, so a page busy elsewhere costs little.
  function matters(records) {
    if (!records || !zoneSet || namesChanged(records)) return true;
    for (const r of records) {
      if (r.type === 'attributes' && STRUCTURE.has(r.attributeName)) return true;
      const t = r.type === 'characterData' ? r.target.parentNode : r.target;
      if (!t) continue;
      if (zoneSet.around.has(t)) return true;
      if (t.nodeType === 1 && /^(style|link|head|html|body|title)$/.test(t.localName)) return true;
      for (let n = t; n; n = upward(n)) if (zoneSet.inside.has(n)) return true;
      // A text of its own that reads a status word now or did before.
      if (r.type === 'characterData' && (WORD.test(ownText(t)) || WORD.test(r.oldValue || ''))) return true;
      if (r.type === 'childList' && (Array.prototype.some.call(r.addedNodes, brings) ||
                                     (r.removedNodes.length && WORD.test(ownText(t))))) return true;
    }
    return false;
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
  // around it. A reading without a list of changes (a poll, the page's load) reads again
  // each element whose visibility changed since it was read: a style sheet shows or
  // hides without changing the markup.
  const visibleNow = (e) => typeof e.checkVisibility === 'function'
    ? e.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) : reader.shown(e);
  function forget(records) {
    if (!records) {
      for (const [e, v] of Array.from(w.statusOf))
        if (!e.isConnected || visibleNow(e) !== v.visible) w.statusOf.delete(e);
      return;
    }
    if (records.some((r) => r.target.nodeType === 1 && /^(style|link|head|html|body)$/.test(r.target.localName))) {
      w.statusOf = new Map();
      return;
    }
    // An element's reading goes when a change touched it, an element around it or one
    // inside it: each remembered element and each change is looked at once.
    const touched = new Set();
    for (const r of records) {
      const t = r.type === 'characterData' ? r.target.parentNode : r.target;
      if (t) touched.add(t);
    }
    const up = (n) => n.parentNode || n.host;
    for (const e of Array.from(w.statusOf.keys())) {
      if (!e.isConnected) {
        w.statusOf.delete(e);
        continue;
      }
      for (let n = e; n; n = up(n))
        if (touched.has(n)) {
          w.statusOf.delete(e);
          break;
        }
    }
    for (const t of touched) for (let n = up(t); n; n = up(n)) w.statusOf.delete(n);
  }
  function statusAt(e) {
    if (!WORD.test(ownText(e))) return false;
    let v = w.statusOf.get(e);
    if (v === undefined) w.statusOf.set(e, (v = { status: isStatus(e), visible: visibleNow(e) }));
    return v.status;
  }
  function locate(order, keep, records) {
    const found = [];
    for (const e of order) {
      if (!WORD.test(ownText(e))) continue;
      zone.inside.push(e);
      if (!statusAt(e)) continue;
      if (found.length && within(found[found.length - 1], e)) found.pop();
      found.push(e);
    }
    if (!found.length && !keep) return { best: null, keepRank: -1 };
    refreshRows(records);
    const row = w.row;
    if (row) zone.at.push(row);
    zone.at.push(...w.others);
    const mine = row ? panelsOf([row]) : [], theirs = panelsOf(w.others);
    // The first status after the row on the list, before anything else is named.
    let listed = null;
    for (let s = row && row.nextElementSibling; s; s = s.nextElementSibling) {
      zone.listed.push(s);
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
      return s === listed ? 3 : -2;
    };
    let best = null, keepRank = -1;
    const set = new Set(found), undecided = [];
    for (const e of order) {
      if (heading(e)) zone.inside.push(e);
      if (heading(e) && !(w.dialog && within(w.dialog, e))) {
        const lv = level(e);
        while (stack.length && stack[stack.length - 1].level >= lv) stack.pop();
        stack.push({ el: e, level: lv });
      }
      if (e !== keep && !set.has(e)) continue;
      const rank = rankOf(e);
      if (rank === -2) undecided.push(e);
      if (e === keep) keepRank = rank;
      if (set.has(e) && rank >= 0 && (!best || rank < best[1])) best = [e, rank];
    }
    // Else the page or panel the status is on, titled by the app's name.
    if (best) undecided.length = 0;
    // A title may be drawn anywhere around the status: every change is looked at.
    if (undecided.length) zone.wide = true;
    for (const e of undecided) {
      const rank = ownerOf(e) === 'app' ? 4 : -1;
      if (e === keep) keepRank = rank;
      if (set.has(e) && rank >= 0 && !best) best = [e, rank];
    }
    return { best: best, keepRank: keepRank === -2 ? -1 : keepRank };
  }
  // The names of the other connections, as one expression of whole words.
  function knownRe() {
    const key = w.known.join('\n');
    if (w.knownKey !== key) {
      w.knownKey = key;
      w.knownRe = w.known.length
        ? new RegExp(String.raw`(?<![\p{L}\p{N}])(?:` + w.known.map(escapeRe).join('|') + String.raw`)(?![\p{L}\p{N}])`, 'u')
        : null;
    }
    return w.knownRe;
  }
  const TITLE_ASIDE = 'nav, footer, aside, [role="navigation"], [role="contentinfo"], [role="complementary"], ' +
    '[aria-label*="breadcrumb" i], [class*="breadcrumb" i]';
  // What `a` names as a page or panel: 'other' when it names another connection anywhere
  // (the navigation and breadcrumbs aside), 'app' when a title in it names the app (a
  // short line, not a link, its name after nothing, an icon, a word or a label), else
  // null.
  function titleIn(a, re) {
    const texts = [], names = [];
    const walk = document.createTreeWalker(a, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
      acceptNode: (n) => n.nodeType === 3 ? NodeFilter.FILTER_ACCEPT
        : n.matches(TITLE_ASIDE) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_SKIP
    });
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      texts.push(n.nodeValue);
      if (n.nodeValue.toLowerCase().indexOf(name) >= 0) names.push(n.parentElement);
    }
    if (re && re.test(low(texts.join(' ')))) return 'other';
    for (let e of names) {
      if (!e || e.closest(CLICKABLE) || (w.dialog && within(w.dialog, e))) continue;
      while (e !== a && e.parentElement && /^inline/.test(getComputedStyle(e).display)) e = e.parentElement;
      if (!reader.shown(e)) continue;
      const t = low(reader.line(e));
      if (t.length <= 80 && !/[.!?]$/.test(t) && headingSubject(t) === 'app') return 'app';
    }
    return null;
  }
  // What the part of the page around a status is titled by: the smallest element around
  // it that names a connection decides ('app', 'other' or 'none'); one that holds the
  // app's row, another connection's row or a list of connections names none of its own
  // (the row rules decide there). Past the whole page, the document's title.
  function ownerOf(s) {
    const re = knownRe();
    for (let a = s.parentNode; a && a !== document; a = a.parentNode || a.host) {
      if (a.nodeType !== 1) continue;
      if (w.others.some((o) => within(a, o))) return 'other';
      if (w.row && within(a, w.row)) return 'none';
      let links = 0;
      for (const l of a.querySelectorAll('a[href*="/connections/"]')) if (!l.closest(TITLE_ASIDE) && ++links > 1) return 'none';
      const v = titleIn(a, re);
      if (v) return v;
    }
    const t = low(document.title);
    return re && re.test(t) ? 'other' : headingSubject(t) === 'app' ? 'app' : 'none';
  }
  function kind(t) {
    if (refuses(t)) return 'failed';
    return statusWord(t) || 'none';
  }
  const old = window.__vgStatusWatch;
  if (old && old.observer) old.observer.disconnect();
  const w = { token: o.token, id: o.token + ':' + Math.random(), row: o.row || null, given: o.row || null,
              others: [], known: [], sig: null, el: null, rank: 9, log: [], msgs: [], last: null,
              roots: new WeakSet(), rootList: [], statusOf: new Map(), dialog: null,
              base: o.after ? new Map() : null, redrawn: new WeakSet(), anims: new WeakSet(), knownKey: null, knownRe: null };
  for (const k of o.others || []) { const t = low(k); if (t && t !== name && w.known.indexOf(t) < 0) w.known.push(t); }
  w.dialog = dialogOf(o.input || null, o.save || null);
  // One reading of the page; `records`: the changes since the last one, when known.
  w.note = function (records) {
    if (!matters(records)) {
      // An animation a script started changes no markup: it is followed all the same.
      followAnimations();
      return;
    }
    // Changes made since the observer last heard of them count before a poll's reading.
    if (!records) {
      const pending = w.observer.takeRecords();
      if (pending.length) forget(pending);
    }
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
    // The siblings after the row decide only a status that could replace the one shown
    // (the first one after the row ranks below those in the row, its panel or its
    // section).
    if (!(keep && w.el === keep && w.rank < 3)) zone.inside.push(...zone.listed);
    if (w.el) zone.inside.push(w.el);
    settleZone();
    followAnimations();
  };
  // What an animation or a transition shows or hides is read as it goes (every 250 ms)
  // and once it ends, though the markup does not change: a toast or a status that fades
  // in is read once it shows. Endless ones (a spinner) are left alone.
  function followAnimations() {
    for (const root of [document].concat(w.rootList)) {
      if (!root.getAnimations) continue;
      for (const anim of root.getAnimations()) {
        if (w.anims.has(anim)) continue;
        w.anims.add(anim);
        const effect = anim.effect, target = effect && effect.target;
        const end = effect && effect.getComputedTiming ? effect.getComputedTiming().endTime : Infinity;
        if (!target || !isFinite(end)) continue;
        const read = () => { if (window.__vgStatusWatch === w && target.isConnected) w.note([{ type: 'attributes', target: target }]); };
        anim.finished.then(read, read);
        for (let t = 250, n = 0; t < end && n < 40; t += 250, n++) setTimeout(read, t);
      }
    }
  }
  w.observer = new MutationObserver(function (records) { w.note(records); });
  w.observer.observe(document, OPTIONS);
  document.addEventListener('DOMContentLoaded', function () { w.note(); });
  window.addEventListener('load', function () { w.note(); });
  window.__vgStatusWatch = w;
  w.note();
  return { id: w.id, log: w.log };
})
