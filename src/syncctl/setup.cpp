// `setup`: the one-time walk-through of the data sync.
#include <memory>
#include <stdexcept>

#include "common/browser/manager.hpp"
#include "common/config.hpp"
#include "common/env.hpp"
#include "common/interrupt.hpp"
#include "common/printer.hpp"
#include "sync/calendly/export.hpp"
#include "sync/chatgpt/export.hpp"
#include "sync/csvpush.hpp"
#include "sync/linear/export.hpp"
#include "syncctl/commands.hpp"
#include "syncctl/constants.hpp"
#include "syncctl/cycle.hpp"
#include "syncctl/picker.hpp"
#include "syncctl/program.hpp"
#include "syncctl/scheduler.hpp"
#include "syncctl/settings.hpp"
#include "tray/app.hpp"

namespace vellumgrid::syncctl {

namespace {

struct LoginStep {
  const char* key;
  const char* header;
  std::vector<const char*> guidance;
  std::string (*url)();
  const char* prompt;
};

const std::vector<LoginStep>& login_steps() {
  static const std::vector<LoginStep> steps = {
      {"calendly", ": Log into Calendly", {"A browser will open. Please log into your Calendly admin account."},
       &sync::calendly::CALENDLY_ADMIN_USERS_URL,
       "Press Enter after you have logged into Calendly and see the admin users page..."},
      {"chatgpt", ": Log into ChatGPT",
       {"The browser will navigate to the ChatGPT admin page. Please log in if needed.",
        "(The account/workspace ID will be auto-discovered from the admin page.)"},
       &sync::chatgpt::CHATGPT_ADMIN_URL, "Press Enter after you have logged into ChatGPT..."},
      {"linear", ": Log into Linear", {"The browser will navigate to the Linear members page. Please log in if needed."},
       &sync::linear::LINEAR_MEMBERS_URL,
       "Press Enter after you have logged into Linear and see the members page..."},
  };
  return steps;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// Steps 8 to 10: one windowed browser for every login; shut down however they end. A
// stop signal (Ctrl+C at a prompt, SIGTERM, SIGHUP) ends them at the next step with
// common::StopRequested once the browser is closed; the program then ends by the signal.
void browser_logins(const std::vector<std::string>& selected) {
  common::InterruptScope interrupts;
  std::unique_ptr<common::browser::BrowserManager> manager = cycle_deps().make_browser();
  try {
    common::browser::Session& driver =
        manager->initialize("sync", common::config().BROWSER_PROFILE_DIR, /*headless=*/false, std::nullopt);
    common::throw_if_stop_requested();
    int step = 1;
    for (const auto& login : login_steps()) {
      if (std::find(selected.begin(), selected.end(), login.key) == selected.end()) continue;
      common::print_line("\nStep " + std::to_string(step) + login.header);
      for (const char* line : login.guidance) common::print_line(line);
      driver.get(login.url());
      common::throw_if_stop_requested();
      prompt_line(login.prompt);
      ++step;
    }
    common::print_line("\nStep " + std::to_string(step) + ": Log into Vellumgrid");
    const std::string connections = sync::get_workspace_connections_url();
    common::print_line("The browser will now navigate to your selected Vellumgrid workspace.");
    common::print_line("Target workspace URL: " + connections);
    driver.get(connections);
    common::throw_if_stop_requested();
    prompt_line("Press Enter after you have logged into Vellumgrid and see the connections page...");
  } catch (...) {
    try {
      manager->shutdown();
    } catch (...) {
      // The first error is the one to report.
    }
    throw;
  }
  manager->shutdown();
}

}  // namespace

void setup() {
  common::print_line("Running data sync setup...");
  _ensure_dirs();
  const auto [workspace, app_url] = _prompt_sync_target();
  const std::vector<std::string> selected = _prompt_setup_apps();

  common::config().WORKSPACE_ID = workspace;
  common::set_env(WORKSPACE_ENV_KEY, workspace);
  common::set_env(APP_URL_ENV_KEY, app_url);
  common::set_env(SYNC_APPS_ENV_KEY, join(selected, ","));
  _persist_sync_env(workspace, app_url, {.sync_apps = selected, .sync_interval_seconds = std::nullopt});
  common::print_line("Saved sync config to: " + paths().SYNC_ENV_FILE.string());

  browser_logins(selected);

  const bool scheduler_enabled = _auto_enable_scheduler();
  bool menu_bar_installed = false;
  if (common::platform_name() == "Darwin") {
    try {
      menu_bar_installed = tray::install_launchagent();
    } catch (const std::exception& e) {
      common::print_line(std::string("\nNote: Could not auto-start menu bar app: ") + e.what());
      common::print_line("  You can start it manually with: vellumgrid-tray");
    }
  }

  const SyncPaths& p = paths();
  common::print_line("\nSetup complete. Sessions saved to browser profile.");
  common::print_line("  Profile:         " + common::config().BROWSER_PROFILE_DIR.string());
  common::print_line("  Sync env file:   " + p.SYNC_ENV_FILE.string());
  common::print_line("  Vellumgrid URL:  " + sync::get_sync_app_base_url());
  common::print_line("  Workspace ID:    " + common::config().WORKSPACE_ID);
  common::print_line("  Setup apps:      " + display_names(selected));
  common::print_line("  Calendly CSVs:   " + p.CALENDLY_DOWNLOAD_DIR.string());
  common::print_line("  ChatGPT CSVs:    " + p.CHATGPT_DOWNLOAD_DIR.string());
  common::print_line("  Linear CSVs:     " + p.LINEAR_DOWNLOAD_DIR.string());
  common::print_line("\nRun 'vellumgrid-sync run' for a one-time sync.");
  if (scheduler_enabled) {
    common::print_line("Background daily sync is enabled via the OS scheduler.");
  } else {
    common::print_line(
        "Background daily sync was not auto-enabled; run 'vellumgrid-sync daemon' in foreground for now.");
  }
  if (menu_bar_installed) common::print_line("Menu bar app installed \xE2\x80\x94 look for the Vellumgrid icon in your menu bar.");
  common::print_line("Use 'vellumgrid-sync status' to verify daemon status and recent audit logs.");
}

int setup_command(const std::vector<std::string>&) {
  setup();
  return 0;
}

}  // namespace vellumgrid::syncctl
