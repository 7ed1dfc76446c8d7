/*
 * Turns a C++ description of where to look, and for what text, into arguments for a page script,
 * and reads the script's reply back into a Choice. The matching itself runs in the page; this side
 * encodes the request and checks the type of each reply field before using it. The element of a
 * Choice can go on to click_chosen, which tries a native click before a scripted one.
 */
#include "actions/calendly/controls.hpp"

#include "actions/calendly/js.hpp"

namespace vellumgrid::actions::calendly {

const char* const CHOOSE_CONTROL_JS = js::choose_control;

namespace {

// These words are the values the script takes as `match`, so a new enumerator needs its word on
// both sides.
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
    case Place::opened: return "opened";
  }
  return "page";
}

}  // namespace

Choice choose_control(Session& driver, const Place& place, const std::string& selector, const std::string& label,
                      TextMatch match, const std::string& preferred_id) {
  const common::json where = {{"kind", kind_name(place.kind)},
                              {"scope", place.scope ? place.scope->to_json() : common::json()},
                              {"opener", place.opener ? place.opener->to_json() : common::json()},
                              {"rowSelector", place.row_selector},
                              {"mark", place.mark}};
  const common::json r =
      driver.execute_script(js::choose, common::json::array({where, selector, label, match_name(match), preferred_id}));
  Choice choice;
  // A reply that is no object reads as no match: count 0 and no elements.
  if (!r.is_object()) return choice;
  const common::json count = r.value("count", common::json(0));
  if (count.is_number_unsigned()) choice.count = count.get<std::size_t>();
  choice.by_id = r.value("by_id", common::json(false)) == common::json(true);
  const common::json element = r.value("element", common::json());
  // With count 3, `element` stays empty while `first` may still be set, which tells several
  // matches from none.
  if (choice.count == 1 && driver.is_element(element)) choice.element = driver.as_element(element);
  const common::json first = r.value("first", common::json());
  if (driver.is_element(first)) choice.first = driver.as_element(first);
  return choice;
}

void scroll_to_middle(Session& driver, const Element& element) {
  driver.execute_script("arguments[0].scrollIntoView({block:'center'})", common::json::array({element.to_json()}));
}

void click_chosen(Session& driver, const Element& element) {
  try {
    element.click();
  } catch (const std::exception&) {
    // Any native failure leads here. Only a literal true counts as clicked, and an exception from
    // the script itself reaches the caller.
    const common::json clicked = driver.execute_script(js::click_shown, common::json::array({element.to_json()}));
    if (clicked != common::json(true)) throw std::runtime_error("The control to click is no longer shown");
  }
}

}  // namespace vellumgrid::actions::calendly
