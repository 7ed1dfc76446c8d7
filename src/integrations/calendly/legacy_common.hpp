#pragma once
// The opening steps both older Calendly scripts take before their own menu item: the
// users page, the member's row, the "before" screenshot and the row's actions menu.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "integrations/calendly/legacy_audit.hpp"
#include "integrations/calendly/legacy_steps.hpp"

namespace vellumgrid::integrations::calendly {

// The "error" entry of a step's result map, or null.
json legacy_error_of(const json& map);

// Unless `page_ready`, signs in and waits for the users table; then searches for the
// member, takes the screenshot `before` and opens the row's actions menu, noting each
// step in `audit`, and pauses a second for the menu. Completes with nothing when the
// menu is open, otherwise with the result the script ends with (its final status set).
boost::asio::awaitable<std::optional<json>> legacy_open_member_menu(LegacySteps& steps, LegacyRunAudit& audit,
                                                                    std::string email, std::filesystem::path before,
                                                                    bool page_ready);

}  // namespace vellumgrid::integrations::calendly
