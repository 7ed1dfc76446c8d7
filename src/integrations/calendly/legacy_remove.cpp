/*
 * Removes one member by driving the admin users page through a LegacySteps: open the member's
 * menu, click Remove, read the dialog that click opened, check whom it names, confirm it, then
 * read the list again. Each stage rests on the one before: the reference of the clicked menu item
 * marks the dialog for both page scripts, and the text read from the dialog is what the confirming
 * script must still find there. Every stage notes its outcome in the run's audit, and the early
 * failures clear the search before they end the run.
 */
#include "integrations/calendly/legacy_remove.hpp"

#include "actions/calendly/rows.hpp"
#include "common/async.hpp"
#include "common/browser/embedded_script.hpp"
#include "common/printer.hpp"
#include "common/text.hpp"
#include "integrations/calendly/js.hpp"
#include "integrations/calendly/legacy_audit.hpp"
#include "integrations/calendly/legacy_common.hpp"

namespace vellumgrid::integrations::calendly {

namespace fs = std::filesystem;
using boost::asio::awaitable;

std::string legacy_read_dialog_script(const std::string& item_ref) {
  return common::browser::with_values(js::legacy_read_dialog, {{"$ITEM_MARK$", legacy_item_mark(item_ref)}});
}

// Both values go in as JavaScript string literals, so quotes or backslashes in the dialog's text
// cannot end the string and run as code.
std::string legacy_confirm_remove_script(const std::string& dialog_text, const std::string& item_ref) {
  return common::browser::with_values(js::legacy_confirm_remove, {{"$DIALOG_TEXT$", common::js_literal(dialog_text)},
                                                                   {"$ITEM_MARK$", legacy_item_mark(item_ref)}});
}

namespace {

constexpr double kCommandTimeout = 15;

// A coroutine holding `steps` and `audit` by reference: both must live until it completes. `email`
// is taken by value, so the coroutine keeps its own copy across the waits.
awaitable<json> remove_steps(LegacySteps& steps, LegacyRunAudit& audit, std::string email, bool page_ready) {
  const fs::path before = audit.artifact_dir() / "before.png";
  const fs::path after = audit.artifact_dir() / "after.png";
  // For endings before the confirming click has succeeded; the later results are built separately
  // because they also carry a timestamp and the artifact paths.
  auto fail = [&](std::string error) {
    audit.set_final_status("error");
    return json{{"status", "error"}, {"error", std::move(error)}, {"email", email}};
  };

  std::string address;
  // Fills `address`, the trimmed form used for searching and for checking the dialog; results keep
  // `email` as it was given.
  if (auto refused = legacy_refuse_email(audit, email, address)) co_return *refused;
  LegacyMemberNames names;
  const std::optional<json> stopped =
      co_await legacy_open_member_menu(steps, audit, email, address, before, page_ready, &names);
  if (stopped) co_return *stopped;

  // Only an item of the menu that opened.
  const json menu = co_await steps.take_snapshot();
  // The answer has three cases: no value means no Remove item, an empty string means several, and
  // anything else is the one reference to click.
  const auto ref = legacy_ref_in_layer(steps, menu, "Remove", "");
  if (!ref || ref->empty()) {
    co_await steps.clear_search();
    audit.add_event("remove_option_not_found");
    co_return fail(ref ? "More than one Remove option in menu" : "Could not find Remove option in menu");
  }

  std::vector<std::string> click_command{"click", *ref};
  const json click = co_await steps.run_agent_browser(std::move(click_command), kCommandTimeout);
  if (const json error = legacy_error_of(click); legacy_truthy(error)) {
    co_await steps.clear_search();
    audit.add_event("remove_click_failed", {{"error", error}});
    co_return fail("Failed to click Remove: " + legacy_text_of(error));
  }
  audit.add_event("remove_option_clicked");
  co_await common::async_sleep(2);
  const json dialog = co_await steps.take_snapshot();
  steps.snapshot_text(dialog);

  // Only the dialog that opened, shown, and only when it names no one else. A failed
  // evaluation gives no output and so ends like a dialog without the button.
  std::vector<std::string> read_command{"eval", legacy_read_dialog_script(*ref)};
  const json read = co_await steps.run_agent_browser(std::move(read_command), kCommandTimeout);
  const std::string read_output = legacy_text_of(read.is_object() ? read.value("output", json("")) : json(""));
  // A test for the prefix only: "no_dialog" and "several_dialogs" do not start with "dialog:", so
  // both end here with nothing confirmed.
  if (read_output.rfind("dialog:", 0) != 0) {
    co_await steps.clear_search();
    audit.add_event("confirm_remove_failed", {{"output", common::unicode_lower(read_output)}});
    co_return fail("Could not click Remove confirm button");
  }
  // Skips the 7 characters of "dialog:", so "dialog:Remove user?" leaves "Remove user?". Letter
  // case is kept, since the confirming script compares this text with the dialog.
  const std::string dialog_text = read_output.substr(7);
  // The last check before the click that removes. It uses the names kept when the row was found,
  // so `names` must have been filled by legacy_open_member_menu above.
  if (!actions::calendly::dialog_names_member(dialog_text, address, names.member, names.listed)) {
    co_await steps.clear_search();
    audit.add_event("confirm_remove_refused", {{"dialog", dialog_text}});
    co_return fail("Dialog does not name " + address);
  }
  // Handing back the text just checked ties the click to it: a dialog that changed in between
  // answers "dialog_changed" and is not confirmed.
  std::vector<std::string> confirm_command{"eval", legacy_confirm_remove_script(dialog_text, *ref)};
  const json confirm = co_await steps.run_agent_browser(std::move(confirm_command), kCommandTimeout);
  const std::string output = common::unicode_lower(
      legacy_text_of(confirm.is_object() ? confirm.value("output", json("")) : json("")));
  // None of the script's other answers contains "clicked", so a plain search is enough to tell
  // success.
  if (output.find("clicked") == std::string::npos) {
    co_await steps.clear_search();
    audit.add_event("confirm_remove_failed", {{"output", output}});
    co_return fail("Could not click Remove confirm button");
  }
  audit.add_event("remove_confirmed");
  co_await common::async_sleep(3);
  bool still_present = false;
  bool verified = false;
  json unverified = nullptr;  // why the lookup proved nothing
  // The callback may run twice, and the later reading overrules the earlier, so each call sets all
  // three variables. If the first reading still lists the member, it returns false; if the second,
  // ten seconds later, gives null, `still_present` ends false.
  co_await legacy_read_back(steps, audit, address, [&](const json& member) {
    // Any answer but none counts as still listed: a removal is never assumed. A list that
    // did not show the search is no answer at all.
    if (member.is_object() && member.value("search_shown", json(true)) == json(false)) {
      unverified = legacy_error_of(member);
      still_present = verified = false;
      audit.add_event("post_removal_verification", {{"error", unverified}});
      return false;
    }
    // Drops the reason left by an earlier reading, which would otherwise turn a good second
    // reading into an error below.
    unverified = nullptr;
    still_present = !member.is_null();
    verified = true;
    audit.add_event("post_removal_verification", {{"still_present", still_present}});
    return !still_present;
  });

  co_await steps.capture_screenshot(after.string());
  audit.add_event("after_screenshot_captured");

  const json artifacts = {{"audit_file", audit.audit_file().string()},
                          {"before_screenshot", before.string()},
                          {"after_screenshot", after.string()}};
  // Must be tested apart from `still_present`, which is false as well when the lookup proved
  // nothing.
  if (!unverified.is_null()) {
    audit.set_final_status("error");
    co_return json{{"status", "error"},
                   {"error", "Removal not verified: " + legacy_text_of(unverified)},
                   {"email", email},
                   {"timestamp", legacy_timestamp()},
                   {"artifacts", artifacts}};
  }
  if (still_present) {
    audit.set_final_status("error");
    co_return json{{"status", "error"},
                   {"error", "User still present after removal attempt"},
                   {"email", email},
                   {"timestamp", legacy_timestamp()},
                   {"artifacts", artifacts}};
  }
  audit.set_final_status("removed");
  co_return json{{"status", "removed"},
                 {"email", email},
                 {"timestamp", legacy_timestamp()},
                 {"verified", verified},
                 {"artifacts", artifacts}};
}

}  // namespace

// `audit` lives in this coroutine's frame, so the steps are awaited here; returning their
// awaitable directly would leave them with a dangling reference.
awaitable<json> remove_calendly_user(LegacySteps& steps, std::string email, std::string task_id, bool page_ready) {
  common::print_line("\n  Removing " + email + " from Calendly...");
  const fs::path dir = steps.artifact_dir_for_task(task_id, email);
  LegacyRunAudit audit(task_id, email, "remove_user", std::nullopt, dir, steps.audit_log_path());
  co_return co_await legacy_finish_after(audit, remove_steps(steps, audit, email, page_ready));
}

awaitable<json> remove_calendly_user(std::string email, std::string task_id, bool page_ready) {
  return remove_calendly_user(legacy_page_steps(), std::move(email), std::move(task_id), page_ready);
}

}  // namespace vellumgrid::integrations::calendly
