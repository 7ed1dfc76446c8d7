#pragma once
// The opening steps both older Calendly scripts take before their own menu item: the
// users page, the member's row, the "before" screenshot and the row's actions menu.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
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
// `layer` ("menu", "listbox", "dialog"; "" for any open layer): nullopt when there is none,
// "" when there are several. A snapshot that is no map of elements is looked up whole.
std::optional<std::string> legacy_ref_in_layer(LegacySteps& steps, const json& snapshot, const std::string& label,
                                               const std::string& layer);

}  // namespace vellumgrid::integrations::calendly
