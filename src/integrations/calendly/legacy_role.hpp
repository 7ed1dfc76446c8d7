#pragma once
// The older change-role script for Calendly: gives a member of the admin users page
// another role through page snapshots and element references, with screenshots before
// and after, a check of the member's row afterwards and the run audit record
// ("audit.json" and the summary line).
#include <boost/asio/awaitable.hpp>
#include <string>

#include "common/json.hpp"
#include "integrations/calendly/legacy_steps.hpp"

namespace vellumgrid::integrations::calendly {

// Opens the role dropdown of the one dialog that the click on the menu's "Change Role"
// (snapshot reference `item_ref`) opened, its first shown picker: "clicked", "no_trigger",
// "no_dialog" or "several_dialogs".
std::string legacy_role_dropdown_script(const std::string& item_ref);

// The snapshot references of the shown elements of the one dialog that the click on the
// menu's "Change Role" (snapshot reference `item_ref`) opened: "refs:" and the references
// separated by spaces, or "no_dialog" or "several_dialogs".
std::string legacy_dialog_refs_script(const std::string& item_ref);

// The script that chooses the role's option (the role written as a JSON string literal)
// in the listbox that the picker of that dialog (the one `item_ref`'s click opened)
// names, whatever its id, else among the dialog's own options, by its label or first
// shown line. The picker is the dialog's
// element of snapshot reference `picker_ref` when given and shown, else its first shown
// one. Answers "ref:<reference>" for an option a snapshot gave a reference (the caller
// clicks it), else clicks it and answers "selected"; "not_found", "several_options",
// "no_dialog" or "several_dialogs" when none is chosen.
std::string legacy_role_option_script(const std::string& item_ref, const std::string& role,
                                      const std::string& picker_ref = "");

// Completes with the result map of the outcome ("status" "changed", "skipped" or
// "error"; a changed role carries "verified": whether the member's row then shows the
// role). Errors raised by the browser steps reach the caller after the audit record is
// written; cancellation too.
boost::asio::awaitable<json> change_calendly_role(std::string email, std::string role = "User",
                                                  std::string task_id = "", bool page_ready = false);

// The same run through other steps (tests); `steps` must outlive the run.
boost::asio::awaitable<json> change_calendly_role(LegacySteps& steps, std::string email, std::string role = "User",
                                                  std::string task_id = "", bool page_ready = false);

}  // namespace vellumgrid::integrations::calendly
