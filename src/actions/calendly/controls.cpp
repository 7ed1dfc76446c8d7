#include "actions/calendly/controls.hpp"

#include "common/browser/whole_text.hpp"

namespace vellumgrid::actions::calendly {

// place {kind, scope, opener, rowSelector}; match "item", "option", "contains" or "any".
const char* const CHOOSE_CONTROL_JS = R"JS(((reader) => (place, selector, label, match, preferredId) => {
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
}))JS";

namespace {


// The script click of the fallback, on an element that is still shown only.
constexpr const char* kClickShownScript = R"JS(
if (!reader.shown(arguments[0])) return false;
arguments[0].click();
return true;
)JS";

const char* match_name(TextMatch match) {
  switch (match) {
    case TextMatch::item: return "item";
    case TextMatch::option: return "option";
    case TextMatch::contains: return "contains";
    case TextMatch::any: return "any";
  }
  return "item";
}

const char* kind_name(Place::Kind kind) {
  switch (kind) {
    case Place::page: return "page";
    case Place::inside: return "inside";
    case Place::menu: return "menu";
    case Place::picker: return "picker";
  }
  return "page";
}

}  // namespace

Choice choose_control(Session& driver, const Place& place, const std::string& selector, const std::string& label,
                      TextMatch match, const std::string& preferred_id) {
  static const std::string script = common::browser::reading_prelude() + "const choose = " + CHOOSE_CONTROL_JS +
                                    "(reader);\nreturn choose(...arguments);";
  const common::json where = {{"kind", kind_name(place.kind)},
                              {"scope", place.scope ? place.scope->to_json() : common::json()},
                              {"opener", place.opener ? place.opener->to_json() : common::json()},
                              {"rowSelector", place.row_selector}};
  const common::json r =
      driver.execute_script(script, common::json::array({where, selector, label, match_name(match), preferred_id}));
  Choice choice;
  if (!r.is_object()) return choice;
  const common::json count = r.value("count", common::json(0));
  if (count.is_number_unsigned()) choice.count = count.get<std::size_t>();
  choice.by_id = r.value("by_id", common::json(false)) == common::json(true);
  const common::json element = r.value("element", common::json());
  if (choice.count == 1 && driver.is_element(element)) choice.element = driver.as_element(element);
  const common::json first = r.value("first", common::json());
  if (driver.is_element(first)) choice.first = driver.as_element(first);
  return choice;
}

void click_chosen(Session& driver, const Element& element) {
  try {
    element.click();
  } catch (const std::exception&) {
    static const std::string script = common::browser::reading_prelude() + kClickShownScript;
    const common::json clicked = driver.execute_script(script, common::json::array({element.to_json()}));
    if (clicked != common::json(true)) throw std::runtime_error("The control to click is no longer shown");
  }
}

}  // namespace vellumgrid::actions::calendly
