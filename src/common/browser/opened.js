// What a click opened (opened.hpp): a mark notes what the page shows right before a
// click, so that a later reading tells what the click made shown (shown now, not at the
// mark) from what was shown already: a consent banner, a help panel, a chat window,
// another open menu. Marks live in the page: a page loaded since has none, and then
// nothing counts as opened. Takes the shown-text reader; gives
//   mark(name, context)   notes what is shown now under `name` (the newest 16 names kept),
//                         with `context` ({row, opener, rowSelector}) kept beside it;
//   markOf(name)          that note ({shown, row, opener, rowSelector}), or null;
//   fresh(el, name)       `el` is shown now and was not at mark `name`;
//   named(opener)         the elements the opener names by aria-controls, aria-owns or
//                         popovertarget, looked up where the opener lives first;
//   menuTest(menu)        what the member's button opened, as a test of elements, for
//                         menu = {row, opener, rowSelector, mark}: inside the shown
//                         elements the button names (outside other members' rows); else
//                         shown by the click (fresh since `mark`) and outside every row of
//                         the list but the member's own (`row`; none: outside every row).
((reader) => {
  const KEY = Symbol.for('vellumgrid.opened');
  const KEEP = 16;
  const marks = () => window[KEY] || (window[KEY] = new Map());
  // The parent in the drawn tree: across slots and shadow roots.
  const up = (node) => node.assignedSlot || node.parentElement ||
    (node.parentNode && node.parentNode.nodeType === 11 ? node.parentNode.host : null) || null;
  const within = (el, box) => {
    for (let node = el; node; node = up(node)) if (node === box) return true;
    return false;
  };
  const mark = (name, context) => {
    const shown = new WeakSet();
    for (const el of reader.all(document, '*')) if (reader.shown(el)) shown.add(el);
    const all = marks();
    all.delete(name);
    all.set(name, Object.assign({}, context || {}, { shown }));
    while (all.size > KEEP) all.delete(all.keys().next().value);
  };
  const markOf = (name) => (name && window[KEY] && window[KEY].get(name)) || null;
  const fresh = (el, name) => {
    const noted = markOf(name);
    return !!noted && reader.shown(el) && !noted.shown.has(el);
  };
  const named = (opener) => {
    if (!opener || !opener.isConnected) return [];
    const root = opener.getRootNode();
    const out = [];
    for (const attr of ['aria-controls', 'aria-owns', 'popovertarget']) {
      for (const id of String(opener.getAttribute(attr) || '').split(/\s+/)) {
        if (!id) continue;
        const el = (root.getElementById && root.getElementById(id)) || document.getElementById(id);
        if (el && !out.includes(el)) out.push(el);
      }
    }
    return out;
  };
  const rowOf = (el, rowSelector) => {
    if (!rowSelector) return null;
    for (let node = el; node; node = up(node)) {
      try {
        if (node.matches && node.matches(rowSelector)) return node;
      } catch (e) {
        return null;
      }
    }
    return null;
  };
  const inOtherRow = (el, menu) => {
    const row = rowOf(el, menu.rowSelector);
    return !!row && row !== menu.row;
  };
  const menuTest = (menu) => {
    const scopes = named(menu.opener).filter((el) => reader.shown(el) && !inOtherRow(el, menu));
    if (scopes.length) return (el) => scopes.some((scope) => within(el, scope));
    return (el) => fresh(el, menu.mark) && !inOtherRow(el, menu);
  };
  return { mark, markOf, fresh, named, menuTest };
})
