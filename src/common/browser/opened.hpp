#pragma once
// What a click opened. Right before a click the page notes what it shows (a mark, kept
// in the page under a name); a later reading then takes only what the click made shown,
// shown now and not at the mark: the menu a row's button opened, the dialog a menu item
// opened. What was shown before the click (a consent banner, a help panel, a chat window,
// another open menu) is never taken for it. The page script is OPENED_JS (opened.js).
#include <optional>
#include <string>

#include "common/browser/webdriver.hpp"

namespace vellumgrid::common::browser {

// The mark taken right before a member's menu button is clicked, with the row and the
// button beside it: what they opened is what a snapshot marks as the open menu
// (agent_browser.hpp) and what the Calendly steps choose menu items from.
inline constexpr const char* MENU_MARK = "menu";

// The mark the agent-browser "click" command takes right before clicking `ref`.
std::string click_mark(const std::string& ref);

// Notes what the page shows now under `name`. `row` and `opener`, when given, are the
// member's row (among rows matched by `row_selector`) and the button about to be clicked.
// Throws what the WebDriver throws.
void mark_shown(Session& session, const std::string& name, const std::optional<Element>& row = std::nullopt,
                const std::optional<Element>& opener = std::nullopt, const std::string& row_selector = "");

}  // namespace vellumgrid::common::browser
