#pragma once
// The opening steps both older Calendly scripts take before their own menu item: the
// users page, the member's row, the "before" screenshot and the row's actions menu.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "integrations/calendly/legacy_audit.hpp"
#include "integrations/calendly/legacy_steps.hpp"

namespace vellumgrid::integrations::calendly {

// The "error" entry of a step's result map, or null.
json legacy_error_of(const json& map);

// Nothing when `email` is one e-mail address, and then `address` is that address without
// surrounding white space; otherwise notes "invalid_email", sets the final status and
// gives the result the script ends with. Touches no page.
std::optional<json> legacy_refuse_email(LegacyRunAudit& audit, const std::string& email, std::string& address);

// Unless `page_ready`, signs in and waits for the users table; then searches for the
// member's `address`, takes the screenshot `before` and opens the row's actions menu,
// noting each step in `audit`, and pauses a second for the menu. Completes with nothing
// when the menu is open, otherwise with the result the script ends with (its final
// status set); results carry `email` as the caller gave it.
// The names the member's row shows and those of every listed row, kept when the row was
// found: what a dialog about to be confirmed is checked against.
struct LegacyMemberNames {
  std::vector<std::string> member;
  std::vector<std::string> listed;
};

// `names`, when given, receives them.
boost::asio::awaitable<std::optional<json>> legacy_open_member_menu(LegacySteps& steps, LegacyRunAudit& audit,
                                                                    std::string email, std::string address,
                                                                    std::filesystem::path before, bool page_ready,
                                                                    LegacyMemberNames* names = nullptr);

// The reference of the one element named `label` among a snapshot's elements in an open
// `layer` ("listbox", "dialog"; "" for what the member's menu button opened, the snapshot's
// "menu" elements, in the member's row or not): nullopt when there is none, "" when there
// are several. A snapshot that is no map of elements is looked up whole.
std::optional<std::string> legacy_ref_in_layer(LegacySteps& steps, const json& snapshot, const std::string& label,
                                               const std::string& layer);

// The mark that the click on the menu item of snapshot reference `item_ref` took, as a
// JavaScript string literal: the dialog scripts take only what that click opened.
std::string legacy_item_mark(const std::string& item_ref);

// Seconds between the two readings of a change's outcome (legacy_read_back).
inline constexpr double LEGACY_READ_AGAIN_SECONDS = 10;

// Reads a change's outcome from the users page loaded again: reloads the page (noting
// "page_refreshed"), searches for the member's `address` and hands find_user_row's answer
// to `judge`, which notes what it saw and tells whether the change shows; the search is
// then cleared. What the page showed before the reload counts for nothing. Where this
// reading does not show the change (a console that saves a moment after it answered),
// the page is read so once more LEGACY_READ_AGAIN_SECONDS later. `judge` is not called
// for a reading whose reload or search failed.
boost::asio::awaitable<void> legacy_read_back(LegacySteps& steps, LegacyRunAudit& audit, std::string address,
                                              std::function<bool(const json& member)> judge);

}  // namespace vellumgrid::integrations::calendly
