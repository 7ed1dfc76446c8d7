#pragma once
// The older remove-user script for Calendly: removes a member from the admin users page
// through page snapshots and element references, with screenshots before and after, a
// second lookup to check the outcome and the run audit record ("audit.json" and the
// summary line).
#include <boost/asio/awaitable.hpp>
#include <string>

#include "common/json.hpp"
#include "integrations/calendly/legacy_steps.hpp"

namespace vellumgrid::integrations::calendly {

// The script that reads the one dialog that the click on the menu's Remove (snapshot
// reference `item_ref`) opened: "dialog:" followed by its text, or "no_dialog" or
// "several_dialogs".
std::string legacy_read_dialog_script(const std::string& item_ref);

// The script that confirms that dialog, still the one opened and still reading
// `dialog_text`, by its one shown "Remove" button: "clicked", "no_dialog",
// "several_dialogs", "dialog_changed", "button_not_found" or "several_buttons".
std::string legacy_confirm_remove_script(const std::string& dialog_text, const std::string& item_ref);

// Completes with the result map of the outcome ("status" "removed", "skipped" or
// "error"). Errors raised by the browser steps reach the caller after the audit record
// is written; cancellation too.
boost::asio::awaitable<json> remove_calendly_user(std::string email, std::string task_id = "", bool page_ready = false);

// The same run through other steps (tests); `steps` must outlive the run.
boost::asio::awaitable<json> remove_calendly_user(LegacySteps& steps, std::string email, std::string task_id = "",
                                                  bool page_ready = false);

}  // namespace vellumgrid::integrations::calendly
