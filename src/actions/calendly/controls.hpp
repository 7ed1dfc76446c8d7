#pragma once
// Choosing what to click on the Calendly admin page: a menu item, a role option, a
// dialog's button or the dialog itself, by its text as a person reads it
// (common/browser/shown_text.hpp), and only inside what the last click opened. Only
// shown elements are ever chosen; none, or more than one that the text cannot tell
// apart, chooses nothing.
#include <optional>
#include <string>

#include "common/browser/webdriver.hpp"

namespace vellumgrid::actions::calendly {

using common::browser::Element;
using common::browser::Session;

// Where a control is looked for (what a click opened: common/browser/opened.hpp).
//   page    the whole page;
//   inside  within `scope` only (an open dialog);
//   menu    what the member's button (`opener`) opened: the shown elements it names by
//           aria-controls, aria-owns or popovertarget; else whatever its click made shown
//           (shown now and not at the `mark` taken right before it), whatever its role: a
//           layer at the end of the page, a plain list, a menu inside the member's own row
//           (`scope`). Never inside another row of the list (`row_selector`);
//   picker  the listbox that the picker (`opener`) names (aria-controls, aria-owns),
//           whatever its id; a picker that names none: `scope` (the open dialog's own
//           options);
//   opened  what a click made shown: shown now and not at `mark` (the dialog that a menu
//           item opened; a panel shown all along is not it).
struct Place {
  enum Kind { page, inside, menu, picker, opened };
  Kind kind = page;
  std::optional<Element> scope{};
  std::optional<Element> opener{};
  std::string row_selector{};
  std::string mark{};
};

// The elements a row-menu item may be, looked for only in what the member's menu button
// opened (Place::menu).
inline constexpr const char* MENU_ITEM_SELECTOR =
    "[role='menuitem'], [role='menuitemradio'], [role='menuitemcheckbox'], [role='option'], li, button, "
    "a[href], [role='button']";

// How the text picks among the shown elements matching the selector (letter case and
// runs of white space ignored):
//   item      text equal to the label; else text holding it;
//   option    aria-label or first shown line equal to the label ("Admin" over "Can
//             manage members");
//   contains  text holding the label;
//   any       every one.
// Of a match drawn inside another match (a button in a list item), the inner one counts.
enum class TextMatch { item, option, contains, any };

struct Choice {
  std::optional<Element> element;  // set when exactly one matched
  std::optional<Element> first;    // the first match in document order, if any
  std::size_t count = 0;           // how many matched: 0 none, more than 1 several
  bool by_id = false;              // chosen by `preferred_id`
};

// The one shown element under `selector` in `place` that `label` picks. An element whose
// id is `preferred_id` (non-empty) is taken before any text is compared. Throws what the
// WebDriver throws (a scope gone stale among others).
Choice choose_control(Session& driver, const Place& place, const std::string& selector, const std::string& label,
                      TextMatch match, const std::string& preferred_id = "");

// The same choice as a JavaScript function expression (choose_control.js), (reader) =>
// (place, selector, label, match, preferredId) => {element, first, count, by_id}, where
// `reader` is the object SHOWN_TEXT_JS makes, `place` is {kind: "page" | "inside" | "menu" | "picker"
// | "opened", scope, opener, rowSelector, mark} and `match` one of "item", "option", "contains", "any".
extern const char* const CHOOSE_CONTROL_JS;

// Clicks a chosen (shown) control: natively, or through a page script when the native
// click is refused (an overlay in the way, an element outside the view).
void click_chosen(Session& driver, const Element& element);

// Scrolls `element` to the middle of the window, as a person brings a control into view
// before using it (a list that draws only the rows in view draws them anew meanwhile).
void scroll_to_middle(Session& driver, const Element& element);

}  // namespace vellumgrid::actions::calendly
