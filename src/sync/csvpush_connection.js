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
