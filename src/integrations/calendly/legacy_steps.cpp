/*
 * Forwards each virtual step to the matching admin-page or agent-browser function and adds no
 * decisions of its own, so a derived class can replace some steps and keep the rest. The
 * forwarding methods hand on the callee's awaitable, apart from refresh_users_page, which is a
 * coroutine itself. The class holds no data, so runs that share the one object share no state
 * through it.
 */
#include "integrations/calendly/legacy_steps.hpp"

#include "actions/calendly/common.hpp"
#include "common/browser/agent_browser.hpp"

namespace vellumgrid::integrations::calendly {

namespace fs = std::filesystem;
namespace page = actions::calendly;
namespace agent = common::browser;
using boost::asio::awaitable;

fs::path LegacySteps::artifact_dir_for_task(const std::string& task_id, const std::string& email) {
  return page::artifact_dir_for_task(task_id, email);
}
awaitable<json> LegacySteps::ensure_calendly_authenticated() { return page::ensure_calendly_authenticated(); }
awaitable<json> LegacySteps::wait_for_users_table() { return page::wait_for_users_table(); }
awaitable<json> LegacySteps::search_for_user(std::string email) { return page::search_for_user(std::move(email)); }
awaitable<json> LegacySteps::find_user_row(std::string email, json snapshot) {
  return page::find_user_row(std::move(email), std::move(snapshot));
}
awaitable<bool> LegacySteps::open_kebab_menu(std::string email) { return page::open_kebab_menu(std::move(email)); }
awaitable<void> LegacySteps::clear_search() { return page::clear_search(); }
// Awaited here because the page step gives a bool and the interface a json: true becomes the JSON
// value true, not a map.
awaitable<json> LegacySteps::refresh_users_page() {
  const bool reloaded = co_await page::refresh_users_page();
  co_return json(reloaded);
}
fs::path LegacySteps::audit_log_path() { return page::AUDIT_LOG_PATH(); }

awaitable<json> LegacySteps::take_snapshot() { return agent::take_snapshot(); }
std::string LegacySteps::snapshot_text(const json& snapshot) { return agent::snapshot_text(snapshot); }
std::optional<std::string> LegacySteps::find_ref_by_text(const std::string& text, const std::string& label) {
  return agent::find_ref_by_text(text, label);
}
awaitable<json> LegacySteps::run_agent_browser(std::vector<std::string> command, double timeout) {
  return agent::run_agent_browser(std::move(command), timeout);
}
awaitable<json> LegacySteps::capture_screenshot(std::string path) { return agent::capture_screenshot(std::move(path)); }

// Built on the first call and kept until the process ends, so a run's awaitable may hold the
// reference for as long as it needs.
LegacySteps& legacy_page_steps() {
  static LegacySteps steps;
  return steps;
}

}  // namespace vellumgrid::integrations::calendly
