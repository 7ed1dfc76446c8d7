#include "sync/csvpush_page.hpp"

#include <random>

#include "common/browser/shown_text.hpp"
#include "common/interrupt.hpp"
#include "common/text.hpp"
#include "common/xpath.hpp"

namespace vellumgrid::sync {

namespace {

using common::browser::Element;
using common::browser::NoSuchElementError;
using common::browser::Session;
using common::browser::StaleElementReferenceError;
using common::browser::WebDriverError;

// The connection row: each prefix is completed by the name literal and ")]"; every
// element any of them finds is a candidate.
constexpr const char* kRowXpathPrefixes[] = {
    "//*[contains(@href,'/connections') and contains(translate(normalize-space(.), "
    "'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'), ",
    "//*[contains(@class,'authorized') or contains(@class,'connection')][contains(translate(normalize-space(.), "
    "'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'), ",
    "//*[contains(translate(normalize-space(text()), "
    "'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'), ",
};

// The words: what a status reads and what a message reports. Needs `name` (the app's
// name, trimmed and lower-cased) in scope.
//
// A status is a shown element whose shown text reads, letter case aside, "Connected" or
// "Syncing": after a label or glyph ("Status: Connected", "● Connected"), alone or
// followed by a glyph or separator and details ("Connected ✓", "Connected · Last synced
// 3 min ago"); "Syncing" also followed by any words or progress ("Syncing users…",
// "Syncing 45%"); "Connected" also by a time ("Connected 2 minutes ago") or by "to" and
// the app's name. Never the word inside a phrase ("Connected apps", "Not connected",
// "Disconnected").
//
// A message is read with one table of words. Counts of none ("0 failed", "Errors: 0",
// "no errors") are taken out first and report no failure. What is left refuses the save
// when it says the import did not go through; a message where any words count (in the
// upload dialog, in an alert) also refuses it when it reports neither success nor
// progress.
constexpr const char* kWordsJs = R"JS(
const low = (s) => String(s || '').replace(/\s+/g, ' ').trim().toLowerCase();
const ownText = (e) => {
  let s = '';
  for (let n = e.firstChild; n; n = n.nextSibling) if (n.nodeType === 3) s += n.nodeValue;
  return s;
};
const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\\/]/g, '\\$&');
const LEAD = String.raw`^(?:\p{L}[\p{L} ]{0,30}:\s*)?[^\p{L}\p{N}\s]*\s*`;
const DETAILS = String.raw`(?:\s*[^\p{L}\p{N}\s'\u2019][\s\S]*)?$`;
const TIME = String.raw`(?:(?:\p{N}+|an?|one|a few)\s*\p{L}+\s+ago|just now|moments? ago|today|yesterday|(?:since|on|at)\s+[^\p{N}]{0,20}\p{N}[^]*)`;
const STATUS = new RegExp(LEAD + '(connected|syncing)' + DETAILS, 'iu');
const SYNCING_ON = new RegExp(LEAD + String.raw`syncing\s+\S[\s\S]*$`, 'iu');
const CONNECTED_ON = new RegExp(LEAD + String.raw`connected\s+(?:` + TIME + String.raw`|to\s+` + escapeRe(name) + ')' + DETAILS, 'iu');
const statusWord = (text) => {
  const t = String(text || '').replace(/\s+/g, ' ').trim();
  const m = STATUS.exec(t);
  if (m) return m[1].toLowerCase();
  if (SYNCING_ON.test(t)) return 'syncing';
  return CONNECTED_ON.test(t) ? 'connected' : null;
};
const FAILED = String.raw`(?:errors?|failures?|failed|skipped|rejected|invalid|missing|problems?|issues?)`;
// [kind, pattern]: "zero" is a count of none, "refusal" says the import did not go
// through, "success" and "progress" report the save taken or under way.
const MESSAGE_WORDS = [
  ['zero', String.raw`\b(?:0|zero|no|none|without)\s+(?:\p{L}+\s+){0,2}?` + FAILED + String.raw`\b`],
  ['zero', String.raw`(^|[,;(\u00b7\u2022|\/])\s*` + FAILED + String.raw`(?:\s+(?:rows?|records?|users?|lines?|entries|files?))?\s*[:=]\s*(?:0|zero|none)\b(?![.,]\d)`],
  ['refusal', String.raw`\b(?:could\s*n(?:o|['\u2019])?t|can\s*not|can['\u2019]t|unable|invalid|reject(?:ed|ion)|refused|missing|unsuccessful(?:ly)?|skipped|fail(?:s|ed|ure|ures|ing)?|errors?|denied|declined|(?:did|does|was|were|has|have)\s*n(?:o|['\u2019])t\s+(?:go|been|be|get|work)|(?:not|\p{L}+n['\u2019]t)\s+(?:been\s+|be\s+)?(?:imported|uploaded|saved|accepted|processed|synced|updated|applied))\b`],
  ['success', String.raw`\b(?:saved|imported|uploaded|updated|synced|success(?:ful(?:ly)?)?|succeeded|completed?|done|finished|accepted|received|connected|all set)\b`],
  ['progress', String.raw`\b(?:uploading|processing|saving|importing|syncing|loading|validating|verifying|checking|analy[sz]ing|preparing|working|pending|queued|starting|please wait|in progress)\b|\p{N}\s*%`],
].map(([kind, source]) => [kind, new RegExp(source, 'giu')]);
const wordsIn = (kind, t) => MESSAGE_WORDS.some(([k, re]) => { re.lastIndex = 0; return k === kind && re.test(t); });
// True when the message refuses the save; `strong`: any words count (see above).
const refuses = (text, strong) => {
  let t = String(text || '').replace(/\s+/g, ' ').trim(), zero = false;
  for (const [k, re] of MESSAGE_WORDS) {
    if (k !== 'zero') continue;
    t = t.replace(re, (m, lead) => { zero = true; return (typeof lead === 'string' ? lead : '') + ' '; });
  }
  if (wordsIn('refusal', t)) return true;
  if (!strong || zero || !/[\p{L}\p{N}]/u.test(t)) return false;
  return !wordsIn('success', t) && !wordsIn('progress', t);
};
)JS";

// Page-script pieces shared by the row choice and the status watch. They read the page
// through the shared reader (`reader` in scope) and take the app's name in `name`.
//
// The connection's row is the smallest element that holds the app's name and no other
// connection: it grows from the element that names the app for as long as its parent
// holds no other element naming the app, repeats no item of the row's own shape (the
// next <li>, the next card), and holds no other connection's link or class and no part
// of the page around a list (a heading, the search box, the navigation). A candidate
// that holds other candidates is thus a list, never the row. A passing mention is never a
// row: a name inside a sentence ("Users are imported from Calendly", "Recent: Calendly"),
// or in the navigation, a header or a breadcrumb while the name shows elsewhere too. The row named exactly so wins;
// without one, a row whose name is the app's followed by a separator and details
// ("Calendly · CSV"); a look-alike ("Calendly Sandbox") is never the row. Two that could
// each be it are none, unless they lead to the same place (one link target): then the
// one that is an item of a list is the row.
constexpr const char* kConnectionJs = R"JS(
// Inside `outer` as the page is drawn, open shadow roots included.
const within = (outer, e) => {
  for (let n = e; n; n = n.parentNode || n.host) if (n === outer) return true;
  return false;
};
const isStatus = (e) => /connected|syncing/i.test(ownText(e)) && reader.shown(e) && statusWord(reader.line(e)) !== null;
const rowShaped = (e) => {
  const href = e.getAttribute('href') || '', cls = e.getAttribute('class') || '';
  return href.indexOf('/connections') >= 0 || cls.indexOf('authorized') >= 0 || cls.indexOf('connection') >= 0;
};
const PAGE_PARTS = /^(h[1-6]|input|select|textarea|nav|header|footer|form)$/;
const pagePart = (e) => PAGE_PARTS.test(e.localName) ||
  /^(heading|search|searchbox|navigation|banner)$/.test(e.getAttribute('role') || '');
const heading = (e) => /^h[1-6]$/.test(e.localName) || e.getAttribute('role') === 'heading';
const sameShape = (a, b) => a.localName === b.localName && (a.getAttribute('class') || '') === (b.getAttribute('class') || '');
// An item that names something (hidden ones too: a list filtered by the search is a list).
const namesSomething = (e) => { const t = low(e.textContent); return /\p{L}/u.test(t) && !statusWord(t); };
const rowOf = (n, named) => {
  let row = n;
  for (let p = row.parentElement; p && p !== document.body && p !== document.documentElement; p = row.parentElement) {
    if (named.some((o) => o !== n && p.contains(o))) break;
    if (Array.prototype.some.call(p.children, (s) => s !== row && sameShape(s, row) && namesSomething(s))) break;
    let part = false;
    for (const e of p.getElementsByTagName('*')) {
      if (row.contains(e) || e.contains(row)) continue;
      if (rowShaped(e) || pagePart(e)) { part = true; break; }
    }
    if (part) break;
    row = p;
  }
  return row;
};
// The name an element shows: its own text when its other children are statuses or
// icons, else all it shows.
const nameText = (x) => {
  const more = Array.prototype.some.call(x.children, (c) => {
    if (!reader.shown(c)) return false;
    const t = reader.line(c);
    return /\p{L}/u.test(t) && !statusWord(t);
  });
  return low(more ? reader.line(x) : ownText(x));
};
const SEPARATED = /^\s*[^\p{L}\p{N}\s'\u2019]/u;
const CLICKABLE = 'a[href], button, [role="link"], [role="button"]';
const ASIDE = 'nav, header, footer, aside, [role="navigation"], [role="banner"], [role="contentinfo"], ' +
  '[role="complementary"], [aria-label*="breadcrumb" i], [class*="breadcrumb" i]';
// A passing mention of the name inside a sentence: words before it in its own text, or
// in the text just before it.
const mention = (n) => {
  const own = low(ownText(n));
  if (own.indexOf(name) > 0) return true;
  if (n.parentElement && /^inline/.test(getComputedStyle(n).display)) {
    let before = '';
    for (let s = n.previousSibling; s && s.nodeType === 3; s = s.previousSibling) before = s.nodeValue + before;
    if (/\p{L}/u.test(before)) return true;
  }
  return false;
};
// How many items like it stand beside the row: the items of a list have many.
const itemsBeside = (row) => {
  const p = row.parentElement, first = (e) => (e.getAttribute('class') || '').trim().split(/\s+/)[0];
  if (!p) return 0;
  return Array.prototype.filter.call(p.children, (s) => s !== row && s.localName === row.localName && first(s) === first(row)).length;
};
// The names of the other connections listed beside the row (hidden ones too), each up
// to its first separator.
const CUT = /[\u00b7|\u2022\u2013\u2014(:\/]/u;
const nameOf = (t) => low(low(t).split(CUT)[0]);
const namesBeside = (row) => {
  const out = [];
  if (!row.parentElement) return out;
  for (const s of row.parentElement.children) {
    if (s === row || !namesSomething(s)) continue;
    const t = nameOf(s.textContent);
    if (t && t !== name && !statusWord(t) && out.indexOf(t) < 0) out.push(t);
    if (out.length >= 200) break;
  }
  return out;
};
// The shown elements the row expression finds, in document order.
const candidatesOf = (xpath) => {
  const found = document.evaluate(xpath, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  const cands = [];
  for (let i = 0; i < found.snapshotLength; i++) {
    const e = found.snapshotItem(i);
    if (e.nodeType === 1 && reader.shown(e)) cands.push(e);
  }
  return cands;
};
const linkOf = (r) => {
  const a = r.row.matches('a[href]') ? r.row : r.name.closest('a[href]');
  return a ? a.href : '';
};
// { row, target (what to click), ambiguous (texts), lookalikes (their rows), others (names) }
const rowChoice = (xpath) => {
  const cands = candidatesOf(xpath);
  let inner = cands.filter((e) => !cands.some((o) => o !== e && e.contains(o))).filter((e) => !mention(e));
  // The navigation, a header or a breadcrumb mention it beside the list.
  if (inner.some((e) => !e.closest(ASIDE))) inner = inner.filter((e) => !e.closest(ASIDE));
  const rows = inner.map((n) => ({ row: rowOf(n, inner), name: n }));
  const exact = rows.filter((r) => {
    for (let x = r.name; x; x = x.parentElement) {
      if (nameText(x) === name) return true;
      if (x === r.row) break;
    }
    return false;
  });
  const named = rows.filter((r) => {
    const t = nameText(r.name);
    return t.startsWith(name) && SEPARATED.test(t.slice(name.length));
  });
  let pick = exact.length ? exact : named.length ? named : rows.length > 1 ? rows : [];
  // A heading naming the app heads its panel or page: with an item of a list beside it,
  // the item is the row.
  const headed = (x) => !!x.name.closest('h1, h2, h3, h4, h5, h6, [role="heading"]') && itemsBeside(x.row) === 0;
  if (pick.length > 1 && (exact.length || named.length) && pick.some((x) => !headed(x))) pick = pick.filter((x) => !headed(x));
  let r = pick.length === 1 ? pick[0] : null;
  if (pick.length > 1 && (exact.length || named.length)) {
    // Links to the same place are one connection: the list's item is its row.
    const to = linkOf(pick[0]);
    if (to && pick.every((p) => linkOf(p) === to))
      r = pick.reduce((best, p) => (itemsBeside(p.row) > itemsBeside(best.row) ? p : best), pick[0]);
  }
  // The rows of other connections: look-alikes, never the app's own.
  const lookalikes = rows.filter((x) => exact.indexOf(x) < 0 && named.indexOf(x) < 0).map((x) => x.row);
  if (!r) return { row: null, target: null, ambiguous: pick.map((x) => reader.line(x.row)), lookalikes, others: [] };
  const others = namesBeside(r.row);
  for (const x of rows) {
    const t = nameOf(nameText(x.name));
    if (x !== r && t && t !== name && (!linkOf(x) || linkOf(x) !== linkOf(r)) && others.indexOf(t) < 0) others.push(t);
  }
  const link = r.row.matches(CLICKABLE) ? r.row : r.name.closest(CLICKABLE);
  return { row: r.row, target: link && r.row.contains(link) ? link : r.name, ambiguous: [], lookalikes, others };
};
)JS";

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
constexpr const char* kStatusWatchBody = R"JS(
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
)JS";

// The page script's prelude: the reader, the words and the connection pieces, for the
// app's name in `name` (raw) and the lower-cased form bound in its place.
std::string prelude() {
  return std::string("name = String(name || '').trim().toLowerCase();\nconst reader = ") +
         common::browser::SHOWN_TEXT_JS + ";\n" + kWordsJs + kConnectionJs;
}

// The watch as a function of one options object (see kStatusWatchBody).
std::string status_watch_fn() {
  return "function (o) {\nlet name = o.name;\n" + prelude() + kStatusWatchBody + "}";
}

// The connection's row for the app's name (see kConnectionJs).
std::string row_choice_script() {
  return "const rowXpath = arguments[0];\nlet name = arguments[1];\n" + prelude() +
         "const c = rowChoice(rowXpath);\n"
         "return { row: c.row, target: c.target, ambiguous: c.ambiguous, others: c.others };\n";
}

// The watch's log after a fresh reading; null when this page has no watch of this upload.
constexpr const char* kStatusPollScript =
    "var w = window.__vgStatusWatch;"
    "if (!w || w.token !== arguments[0]) return null;"
    "w.note();"
    "return { id: w.id, log: w.log };";

// Every element that any of the three row expressions finds for the app's name.
std::string row_xpath(const std::string& app_name) {
  const std::string name_literal = common::xpath_literal(common::unicode_lower(app_name));
  std::string any_row;
  for (const char* prefix : kRowXpathPrefixes) {
    if (!any_row.empty()) any_row += " | ";
    any_row += std::string(prefix) + name_literal + ")]";
  }
  return any_row;
}

// An element a page script returned; nullopt for anything else.
std::optional<Element> element_of(Session& driver, const common::json& v) {
  constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
  if (!v.is_object() || !v.contains(kElementKey) || !v[kElementKey].is_string()) return std::nullopt;
  return Element(&driver, v[kElementKey].get<std::string>());
}

std::vector<std::string> texts_of(const common::json& r, const char* key) {
  std::vector<std::string> out;
  if (r.contains(key) && r[key].is_array())
    for (const auto& t : r[key])
      if (t.is_string()) out.push_back(t.get<std::string>());
  return out;
}

std::optional<StatusLog> status_log_of(const common::json& v) {
  if (!v.is_object() || !v.contains("id") || !v["id"].is_string()) return std::nullopt;
  StatusLog log;
  log.page = v["id"].get<std::string>();
  if (v.contains("log") && v["log"].is_array())
    for (const auto& e : v["log"])
      if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string())
        log.entries.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  return log;
}

std::string new_token() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned long long> any;
  std::mt19937_64 gen((static_cast<unsigned long long>(rd()) << 32) ^ rd());
  return "vg-" + std::to_string(any(gen));
}

common::json element_json(const std::optional<Element>& e) { return e ? e->to_json() : common::json(nullptr); }

}  // namespace

RowChoice choose_row(Session& driver, const std::string& app_name) {
  const common::json r =
      driver.execute_script(row_choice_script(), common::json::array({row_xpath(app_name), app_name}));
  RowChoice choice;
  if (!r.is_object()) return choice;
  choice.row = element_of(driver, r.value("row", common::json()));
  choice.target = element_of(driver, r.value("target", common::json()));
  if (!choice.row || !choice.target) choice.row = choice.target = std::nullopt;
  choice.ambiguous = texts_of(r, "ambiguous");
  choice.others = texts_of(r, "others");
  return choice;
}

StatusWatch::StatusWatch(Session& driver, const ConnectionRow& connection)
    : driver_(driver), connection_(connection), token_(new_token()) {
  if (!connection_.app_name.empty()) xpath_ = row_xpath(connection_.app_name);
  common::json options = {{"rowXpath", xpath_},
                          {"name", connection_.app_name},
                          {"row", nullptr},
                          {"token", token_},
                          {"others", connection_.others}};
  const std::string source = "(" + status_watch_fn() + ")(" + options.dump() + ");";
  try {
    common::json r = driver_.execute_cdp("Page.addScriptToEvaluateOnNewDocument", {{"source", source}});
    if (r.is_object() && r.contains("identifier") && r["identifier"].is_string())
      script_id_ = r["identifier"].get<std::string>();
  } catch (const common::browser::BrowserGoneError&) {
    throw;
  } catch (const WebDriverError&) {
    // Without it a page loaded after the click is watched from the next poll on.
  }
}

StatusWatch::~StatusWatch() {
  if (!script_id_ || common::stop_requested()) return;
  try {
    driver_.execute_cdp("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", *script_id_}});
  } catch (const std::exception&) {
  } catch (const common::StopRequested&) {
    // The flag stays set: the next step stops.
  }
}

StatusLog StatusWatch::start(const std::optional<Element>& file_input, const std::optional<Element>& save) {
  const common::json input = element_json(file_input), button = element_json(save);
  try {
    return install(element_json(connection_.row), input, button);
  } catch (const StaleElementReferenceError&) {
    // Something was replaced since it was found: the watch finds the row again, and the
    // dialog is read from what is still there.
  } catch (const NoSuchElementError&) {
  }
  try {
    return install(nullptr, input, button);
  } catch (const StaleElementReferenceError&) {
  } catch (const NoSuchElementError&) {
  }
  return install(nullptr, nullptr, nullptr);
}

StatusLog StatusWatch::poll() {
  if (auto log = status_log_of(driver_.execute_script(kStatusPollScript, common::json::array({token_}))))
    return *log;
  return install(nullptr, nullptr, nullptr);
}

StatusLog StatusWatch::install(const common::json& row, const common::json& file_input, const common::json& save) {
  const std::string script = "return (" + status_watch_fn() + ")(arguments[0]);";
  common::json options = {{"rowXpath", xpath_},        {"name", connection_.app_name},
                          {"row", row},                {"token", token_},
                          {"others", connection_.others}, {"input", file_input},
                          {"save", save}};
  auto log = status_log_of(driver_.execute_script(script, common::json::array({options})));
  return log ? *log : StatusLog{};
}

std::string page_rules_script() {
  return "let name = arguments[1];\n" + prelude() +
         "return arguments[0].map((t) => [refuses(t, true), refuses(t, false), statusWord(t)]);\n";
}

}  // namespace vellumgrid::sync
