((reader) => {
const opened =
//#include "common/browser/opened.js"
(reader);
return (place, selector, label, match, preferredId) => {
// place {kind, scope, opener, rowSelector, mark}; match "item", "option", "contains" or "any".
const norm = (s) => String(s || '').replace(/\s+/g, ' ').trim().toLowerCase();
const target = norm(label);
const pool = [];
// The shown elements under `selector` inside `scope` that `keep` (if any) takes.
const gather = (scope, keep) => {
  if (!scope || (scope !== document && (!scope.isConnected || !reader.shown(scope)))) return;
  for (const el of reader.all(scope, selector))
    if (!pool.includes(el) && reader.shown(el) && (!keep || keep(el))) pool.push(el);
};
if (place.kind === 'page') {
  gather(document);
} else if (place.kind === 'inside') {
  gather(place.scope);
} else if (place.kind === 'picker') {
  const named = opened.named(place.opener);
  for (const scope of named.length ? named : [place.scope]) gather(scope);
} else if (place.kind === 'opened') {
  gather(document, (el) => opened.fresh(el, place.mark));
} else {
  gather(document, opened.menuTest({ row: place.scope, opener: place.opener, rowSelector: place.rowSelector,
                                     mark: place.mark }));
}
const firstLine = (el) => reader.text(el).split('\n')[0];
const namesOf = (el) => match === 'option'
  ? [el.getAttribute('aria-label'), el.getAttribute('label'), firstLine(el)] : [reader.line(el)];
const picked = (test) => pool.filter((el) => namesOf(el).some((n) => n && test(norm(n))));
let found = [], byId = false;
if (preferredId) {
  found = pool.filter((el) => el.id === preferredId);
  byId = found.length > 0;
}
if (!found.length) {
  if (match === 'any') found = pool;
  else if (!target) found = [];
  else if (match === 'contains') found = picked((n) => n.includes(target));
  else {
    found = picked((n) => n === target);
    if (!found.length && match === 'item') found = picked((n) => n.includes(target));
  }
}
found = found.filter((el) => !found.some((other) => other !== el && el.contains(other)));
return { element: found.length === 1 ? found[0] : null, first: found[0] || null, count: found.length, by_id: byId };
};
})
