#include "syncctl/program.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/env.hpp"
#include "common/interrupt.hpp"
#include "common/printer.hpp"
#include "common/text.hpp"
#include "syncctl/constants.hpp"
#include "syncctl/cycle.hpp"
#include "syncctl/history.hpp"
#include "syncctl/settings.hpp"

namespace vellumgrid::syncctl {

namespace {

constexpr const char* kNoWorkspace = "ERROR: VELLUMGRID_WORKSPACE_ID not set. Run 'vellumgrid-sync setup'.";

using Handler = int (*)(const std::vector<std::string>&);

int run_command(const std::vector<std::string>& args);

struct Command {
  const char* word;
  Handler handler;
};

// In the order the words are compared.
constexpr Command kCommands[] = {
    {"setup", &setup_command},   {"target", &target_command}, {"apps", &apps_command},
    {"interval", &interval_command}, {"run", &run_command},    {"daemon", &daemon_command},
    {"status", &status_command},
};

int run_command(const std::vector<std::string>& args) {
  std::optional<std::string> filter;
  if (const auto at = std::find(args.begin(), args.end(), "--app"); at != args.end()) {
    if (at + 1 == args.end()) {
      common::print_line("ERROR: --app requires a value. Available: " + [] {
        std::string keys;
        for (const auto& key : registry_keys()) keys += (keys.empty() ? "" : ", ") + key;
        return keys;
      }());
      return 1;
    }
    filter = *(at + 1);
  }
  if (std::find(args.begin(), args.end(), "--if-needed") != args.end()) return run_if_needed(filter);
  return run_once(filter);
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Tests and demos of the built program may run its fixed pauses faster: a pause of s
// seconds then takes s * factor real seconds.
void use_test_clock_scale() {
  const auto raw = common::get_env("VELLUMGRID_TEST_CLOCK_SCALE");
  if (!raw || raw->empty()) return;
  double factor = 0;
  try {
    factor = std::stod(*raw);
  } catch (const std::exception&) {
    return;
  }
  if (!(factor > 0 && factor < 1)) return;
  static common::ScaledClock scaled(factor);
  common::set_clock(&scaled);
}

// One cycle of `run` or `run --if-needed`. From taking the sync lock until the cycle
// ends, SIGINT, SIGTERM and SIGHUP stop it at its next step: the browser is shut down,
// the lock given back, and the program then ends by the signal.
int run_stoppable_cycle(const std::optional<std::string>& app_filter) {
  bool ok = false;
  std::exception_ptr error;
  {
    common::InterruptScope interrupts;
    try {
      ok = run_sync(app_filter);
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (common::stop_requested()) common::die_by_signal(common::stop_signal());
  if (error) std::rethrow_exception(error);
  return ok ? 0 : 1;
}

}  // namespace

void print_usage() {
  static constexpr const char* kLines[] = {
      "Vellumgrid Data Sync v0.1",
      "Usage:",
      "  vellumgrid-sync setup              One-time login to selected apps + Vellumgrid",
      "  vellumgrid-sync target             Update Vellumgrid URL and workspace ID",
      "  vellumgrid-sync apps list          List configured apps",
      "  vellumgrid-sync apps add <app>     Add app to configured sync apps",
      "  vellumgrid-sync apps remove <app>  Remove app from configured sync apps",
      "  vellumgrid-sync interval <seconds> Update sync interval in seconds",
      "  vellumgrid-sync run                Run a sync cycle for all apps",
      "  vellumgrid-sync run --app calendly  Sync a single app (calendly, chatgpt, linear)",
      "  vellumgrid-sync run --if-needed    Run only if last sync is older than the interval",
      "  vellumgrid-sync daemon             Start the daily sync daemon",
      "  vellumgrid-sync status             Show config and last sync info",
  };
  for (const char* line : kLines) common::print_line(line);
}

int run_once(const std::optional<std::string>& app_filter) {
  if (common::config().WORKSPACE_ID.empty()) {
    common::print_line(kNoWorkspace);
    return 1;
  }
  _ensure_dirs();
  return run_stoppable_cycle(app_filter);
}

int run_if_needed(const std::optional<std::string>& app_filter) {
  const auto& config = common::config();
  if (config.WORKSPACE_ID.empty()) {
    common::print_line(kNoWorkspace);
    return 1;
  }
  _ensure_dirs();
  const std::vector<std::string> keys = app_filter && !app_filter->empty()
                                            ? std::vector<std::string>{common::unicode_lower(*app_filter)}
                                            : get_configured_sync_apps();
  auto& clock = vellumgrid::common::clock();

  if (!_is_sync_overdue(keys)) {
    const auto oldest = _last_successful_sync_time(keys);
    long long age_s = 0;
    if (oldest) age_s = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *oldest).count();
    common::print_line("Sync not needed \xE2\x80\x94 oldest per-app success was " + _format_interval(age_s) +
                       " ago (interval: " + _format_interval(common::config().SYNC_INTERVAL_SECONDS) + ").");
    return 0;
  }

  const auto now = clock.now();
  const double interval = static_cast<double>(common::config().SYNC_INTERVAL_SECONDS);
  std::vector<std::string> overdue;
  for (const auto& [key, when] : _per_app_last_success(keys)) {
    if (!when || std::chrono::duration<double>(now - *when).count() > interval) overdue.push_back(key);
  }
  common::print_line("Sync is overdue for: " + (overdue.empty() ? std::string("all apps") : join(overdue)) +
                     " \xE2\x80\x94 running now.");
  return run_stoppable_cycle(app_filter);
}

void start_up() {
  use_test_clock_scale();
  // The paths keep the home and logs directories as they are before init_config.
  init_paths();
  _load_sync_env_into_environ();
  // The data sync keeps no API key: starting the keychain (a D-Bus round trip and GLib)
  // would cost every scheduled start for nothing.
  common::init_config_without_keychain();
}

int dispatch(const std::vector<std::string>& args) {
  if (args.size() <= 1) {
    print_usage();
    return 0;
  }
  const std::string& word = args[1];
  for (const auto& command : kCommands) {
    if (word == command.word) return command.handler(args);
  }
  common::print_line("Unknown command: " + word);
  return 1;
}

int main_program(int argc, char** argv) {
  // Before anything installs a handler: a signal ignored at start stays ignored.
  common::note_start_dispositions();
  // Each line reaches a log file or pipe as soon as it ends.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  try {
    start_up();
    return dispatch(std::vector<std::string>(argv, argv + argc));
  } catch (const ProgramExit& exit) {
    return exit.status;
  } catch (const common::StopRequested& stop) {
    common::die_by_signal(stop.signal);
  } catch (const std::exception& e) {
    // An error on the way out of a stopped command is the stop's doing.
    if (common::stop_requested()) common::die_by_signal(common::stop_signal());
    common::print_err_line(std::string("vellumgrid-sync: unhandled error: ") + e.what());
  } catch (...) {
    if (common::stop_requested()) common::die_by_signal(common::stop_signal());
    common::print_err_line("vellumgrid-sync: unhandled error");
  }
  return 1;
}

}  // namespace vellumgrid::syncctl
