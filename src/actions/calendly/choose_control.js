((reader) => (place, selector, label, match, preferredId) => {
// place {kind, scope, opener, rowSelector}; match "item", "option", "contains" or "any".
const norm = (s) => String(s || '').replace(/\s+/g, ' ').trim().toLowerCase();
const target = norm(label);
const LAYERS = '[role="menu"], [role="listbox"], [data-radix-popper-content-wrapper]';
// The elements an opener names in aria-controls, looked up where the opener lives first.
const controlled = (opener) => {
  if (!opener) return [];
  const root = opener.getRootNode();
  return String(opener.getAttribute('aria-controls') || '').split(/\s+/).filter((id) => id)
    .map((id) => (root.getElementById && root.getElementById(id)) || document.getElementById(id))
    .filter((el) => el);
};
const inOtherRow = (el) => {
  if (!place.rowSelector) return false;
  let row = null;
  try { row = el.closest(place.rowSelector); } catch (e) { return false; }
  return !!row && row !== place.scope;
};
let scopes = [];
if (place.kind === 'page') {
  scopes = [document];
} else if (place.kind === 'inside') {
  scopes = [place.scope];
} else if (place.kind === 'picker') {
  const named = controlled(place.opener);
  scopes = named.length ? named : [place.scope];
} else {
  const named = controlled(place.opener).filter((el) => reader.shown(el));
  const layers = named.length ? named
    : reader.all(document, LAYERS).filter((el) => reader.shown(el) && !inOtherRow(el));
  scopes = [place.scope, ...layers];
}
const pool = [];
for (const scope of scopes) {
  if (!scope || (scope !== document && (!scope.isConnected || !reader.shown(scope)))) continue;
  for (const el of reader.all(scope, selector))
    if (!pool.includes(el) && reader.shown(el)) pool.push(el);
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
})
