#include "integrations/calendly/legacy_role.hpp"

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

std::string legacy_role_dropdown_script(const std::string& item_ref) {
  return common::browser::with_values(js::legacy_role_dropdown, {{"$ITEM_MARK$", legacy_item_mark(item_ref)}});
}

std::string legacy_dialog_refs_script(const std::string& item_ref) {
  return common::browser::with_values(js::legacy_dialog_refs, {{"$ITEM_MARK$", legacy_item_mark(item_ref)}});
}

std::string legacy_role_option_script(const std::string& item_ref, const std::string& role,
                                      const std::string& picker_ref) {
  // The role and the references go in only as JSON string literals: quotes or
  // backslashes in them cannot end the string and run as code.
  return common::browser::with_values(js::legacy_role_option, {{"$PICKER_REF$", common::js_literal(picker_ref)},
                                                                {"$ROLE$", common::js_literal(role)},
                                                                {"$ITEM_MARK$", legacy_item_mark(item_ref)}});
}

namespace {

constexpr double kCommandTimeout = 15;

// True when a row that find_user_row gave is the member's one row and it shows `role`
// (actions::calendly::row_shows_role).
bool row_shows_role(const json& row, const std::string& role) {
  if (!row.is_object() || row.contains("error")) return false;
  return actions::calendly::row_shows_role(actions::calendly::row_view_from_snapshot(row), role);
}

std::string lowered_output(const json& result) {
  return common::unicode_lower(legacy_text_of(result.is_object() ? result.value("output", json("")) : json("")));
}

awaitable<json> change_role_steps(LegacySteps& steps, LegacyRunAudit& audit, std::string email, std::string role,
                                  bool page_ready) {
  const fs::path before = audit.artifact_dir() / "before.png";
  const fs::path after = audit.artifact_dir() / "after.png";
  auto fail = [&](std::string error) {
    audit.set_final_status("error");
    return json{{"status", "error"}, {"error", std::move(error)}, {"email", email}};
  };
  // The reference of the one element showing `label` in an open `layer` of a fresh
  // snapshot (the menu that opened, the dialog, its listbox), never in a row; empty when
  // there is none or more than one.
  auto lookup = [&](const json& snapshot, const std::string& label, const std::string& layer) {
    const auto ref = legacy_ref_in_layer(steps, snapshot, label, layer);
    return ref ? *ref : std::string();
  };
  // Of a fresh snapshot, only the one dialog that the click on "Change Role" opened, never
  // a panel shown all along (a consent banner, a filters panel with its own "Apply"): the
  // page names the references inside it right after the snapshot gave them. No elements
  // when no one dialog opened; a snapshot that is no map of elements stays whole.
  auto in_opened_dialog = [&](json snapshot, const std::string& item) -> awaitable<json> {
    if (!snapshot.is_object() || !snapshot.contains("elements") || !snapshot["elements"].is_array())
      co_return snapshot;
    std::vector<std::string> refs_eval{"eval", legacy_dialog_refs_script(item)};
    const json answer = co_await steps.run_agent_browser(std::move(refs_eval), kCommandTimeout);
    const std::string refs = legacy_text_of(answer.is_object() ? answer.value("output", json("")) : json(""));
    const std::string listed = refs.rfind("refs:", 0) == 0 ? " " + refs.substr(5) + " " : std::string();
    json inside = json::array();
    for (const auto& e : snapshot["elements"])
      if (e.is_object() && e.value("ref", json()).is_string() &&
          listed.find(" " + e["ref"].get<std::string>() + " ") != std::string::npos)
        inside.push_back(e);
    snapshot["elements"] = std::move(inside);
    co_return snapshot;
  };

  std::string address;
  if (auto refused = legacy_refuse_email(audit, email, address)) co_return *refused;
  const std::optional<json> stopped =
      co_await legacy_open_member_menu(steps, audit, email, address, before, page_ready);
  if (stopped) co_return *stopped;

  const json menu = co_await steps.take_snapshot();
  std::string ref = lookup(menu, "Change Role", "");
  if (ref.empty()) ref = lookup(menu, "Change role", "");
  const std::string item_ref = ref;  // what its click opens is the role dialog
  if (ref.empty()) {
    co_await steps.clear_search();
    audit.add_event("change_role_option_not_found");
    co_return fail("Could not find Change Role option in menu");
  }
  std::vector<std::string> item_click{"click", ref};
  const json item_click_result = co_await steps.run_agent_browser(std::move(item_click), kCommandTimeout);
  if (const json error = legacy_error_of(item_click_result); legacy_truthy(error)) {
    co_await steps.clear_search();
    audit.add_event("change_role_click_failed", {{"error", error}});
    co_return fail("Failed to click Change Role: " + legacy_text_of(error));
  }
  audit.add_event("change_role_dialog_opened");
  co_await common::async_sleep(2);

  // The dropdown is found by the role it shows now.
  const json dialog = co_await in_opened_dialog(co_await steps.take_snapshot(), item_ref);
  ref = lookup(dialog, "Admin", "dialog");
  if (ref.empty()) ref = lookup(dialog, "User", "dialog");
  const std::string picker_ref = ref;
  if (!ref.empty()) {
    std::vector<std::string> dropdown_click{"click", ref};
    const json dropdown_click_result = co_await steps.run_agent_browser(std::move(dropdown_click), kCommandTimeout);
    if (const json error = legacy_error_of(dropdown_click_result); legacy_truthy(error)) {
      co_await steps.clear_search();
      audit.add_event("dropdown_click_failed", {{"error", error}});
      co_return fail("Failed to open dropdown: " + legacy_text_of(error));
    }
  } else {
    std::vector<std::string> dropdown_eval{"eval", legacy_role_dropdown_script(item_ref)};
    const json opened = co_await steps.run_agent_browser(std::move(dropdown_eval), kCommandTimeout);
    if (lowered_output(opened).find("clicked") == std::string::npos) {
      co_await steps.clear_search();
      audit.add_event("dropdown_not_found");
      co_return fail("Could not find role dropdown in dialog");
    }
  }
  audit.add_event("dropdown_opened");
  co_await common::async_sleep(1);

  // The option is chosen in the page, as the workflows choose it: only in the listbox the
  // picker names, else among the dialog's own options. The snapshot gives every shown
  // option its reference, so the chosen one is clicked by it.
  co_await steps.take_snapshot();
  std::vector<std::string> option_eval{"eval", legacy_role_option_script(item_ref, role, picker_ref)};
  const json picked = co_await steps.run_agent_browser(std::move(option_eval), kCommandTimeout);
  const std::string answer = legacy_text_of(picked.is_object() ? picked.value("output", json("")) : json(""));
  if (common::unicode_lower(answer).rfind("ref:", 0) == 0) {
    std::vector<std::string> option_click{"click", answer.substr(4)};
    const json option_click_result = co_await steps.run_agent_browser(std::move(option_click), kCommandTimeout);
    if (const json error = legacy_error_of(option_click_result); legacy_truthy(error)) {
      co_await steps.clear_search();
      audit.add_event("role_select_failed", {{"error", error}});
      co_return fail("Failed to select role: " + legacy_text_of(error));
    }
  } else if (common::unicode_lower(answer).find("selected") == std::string::npos) {
    co_await steps.clear_search();
    audit.add_event("role_option_not_found", {{"target_role", role}});
    co_return fail("Could not select role '" + role + "' in dropdown");
  }
  audit.add_event("role_selected", {{"role", role}});
  co_await common::async_sleep(1);

  const json footer = co_await in_opened_dialog(co_await steps.take_snapshot(), item_ref);
  ref = lookup(footer, "Apply", "dialog");
  if (ref.empty()) {
    co_await steps.clear_search();
    audit.add_event("apply_button_not_found");
    co_return fail("Could not find Apply button");
  }
  std::vector<std::string> apply_click{"click", ref};
  const json apply_click_result = co_await steps.run_agent_browser(std::move(apply_click), kCommandTimeout);
  if (const json error = legacy_error_of(apply_click_result); legacy_truthy(error)) {
    co_await steps.clear_search();
    audit.add_event("apply_click_failed", {{"error", error}});
    co_return fail("Failed to click Apply: " + legacy_text_of(error));
  }
  audit.add_event("apply_clicked");
  co_await common::async_sleep(3);

  // The member's own row must show the role: another member's row or any other text on
  // the page saying it proves nothing.
  bool verified = false;
  co_await legacy_read_back(steps, audit, address, [&](const json& member) {
    verified = row_shows_role(member, role);
    audit.add_event("post_change_verification", {{"role_matches", verified}});
    return verified;
  });

  co_await steps.capture_screenshot(after.string());
  audit.add_event("after_screenshot_captured");

  audit.set_final_status("changed");
  co_return json{{"status", "changed"},
                 {"email", email},
                 {"role", role},
                 {"timestamp", legacy_timestamp()},
                 {"verified", verified},
                 {"artifacts",
                  {{"audit_file", audit.audit_file().string()},
                   {"before_screenshot", before.string()},
                   {"after_screenshot", after.string()}}}};
}

}  // namespace

awaitable<json> change_calendly_role(LegacySteps& steps, std::string email, std::string role, std::string task_id,
                                     bool page_ready) {
  common::print_line("\n  Changing role for " + email + " to " + role + " in Calendly...");
  const fs::path dir = steps.artifact_dir_for_task(task_id, email);
  LegacyRunAudit audit(task_id, email, "change_role", role, dir, steps.audit_log_path());
  co_return co_await legacy_finish_after(audit, change_role_steps(steps, audit, email, role, page_ready));
}

awaitable<json> change_calendly_role(std::string email, std::string role, std::string task_id, bool page_ready) {
  return change_calendly_role(legacy_page_steps(), std::move(email), std::move(role), std::move(task_id), page_ready);
}

}  // namespace vellumgrid::integrations::calendly
