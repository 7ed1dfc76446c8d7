// The configuration commands: target, apps and interval.
#include "syncctl/commands.hpp"

#include <algorithm>

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/interrupt.hpp"
#include "common/printer.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "sync/csvpush.hpp"
#include "syncctl/constants.hpp"
#include "syncctl/program.hpp"
#include "syncctl/scheduler.hpp"
#include "syncctl/settings.hpp"

namespace vellumgrid::syncctl {

namespace {

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Removes slashes at both ends only: "/ws-1/" gives "ws-1", and "a/b" keeps its inner slash. Text
// made of slashes alone gives an empty string, which _prompt_sync_target treats as a missing
// workspace id.
std::string strip_slashes(std::string text) {
  const auto first = text.find_first_not_of('/');
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of('/');
  return text.substr(first, last - first + 1);
}

// An answer typed with shell habits ('ws-1') means the text inside the quotes.
std::string without_enclosing_single_quotes(const std::string& answer) {
  // The size test stops a lone quote, which is first and last character at once, from matching. A
  // pair of quotes with nothing inside gives an empty answer, so the default is used.
  if (answer.size() >= 2 && answer.front() == '\'' && answer.back() == '\'') return answer.substr(1, answer.size() - 2);
  return answer;
}

constexpr const char* kAppsUsage = "Usage: vellumgrid-sync apps [list|add|remove] [app]";

}  // namespace

std::string prompt_line(std::string_view prompt) {
  auto answer = common::input_line(prompt);
  // The stop test comes before the end-of-input test, because a read that a stop signal ended
  // would otherwise be reported as EOF.
  common::throw_if_stop_requested();
  if (!answer) throw std::runtime_error("EOF when reading a line");
  return *answer;
}

// ---- target ---------------------------------------------------------------------------

std::pair<std::string, std::string> _prompt_sync_target() {
  const std::string workspace_default = common::py_strip(common::config().WORKSPACE_ID);
  std::string workspace;
  for (;;) {
    const std::string prompt = workspace_default.empty()
                                   ? std::string("  VELLUMGRID_WORKSPACE_ID [required]: ")
                                   : "  VELLUMGRID_WORKSPACE_ID [" + workspace_default + "]: ";
    // The outer blanks go first, so that the quotes are at the ends when they are looked for.
    // Blanks inside the quotes are stripped below: ' ws-1/ ' typed with its quotes ends up as
    // ws-1.
    std::string answer = without_enclosing_single_quotes(common::py_strip(prompt_line(prompt)));
    if (answer.empty()) answer = workspace_default;
    // The default passes through the same trimming as a typed answer, so a stored value of slashes
    // alone is refused too and the question is asked again.
    workspace = strip_slashes(common::py_strip(answer));
    if (!workspace.empty()) break;
    common::print_line("  VELLUMGRID_WORKSPACE_ID is required for data sync uploads.");
  }

  // Uploads check the browser's host against this address, so it must name one.
  const std::string url_default = sync::get_sync_app_base_url();
  for (;;) {
    std::string answer =
        without_enclosing_single_quotes(common::py_strip(prompt_line("  VELLUMGRID_SYNC_APP_URL [" + url_default + "]: ")));
    if (answer.empty()) answer = url_default;
    const std::string app_url = _normalize_app_url(answer);
    // The normalised address is tested, since that is the form returned and saved. The offered
    // default is tested as well: pressing Enter on an unusable one repeats the question.
    if (sync::is_web_app_address(app_url)) return {workspace, app_url};
    common::print_line("  VELLUMGRID_SYNC_APP_URL must be an http or https address with a host name.");
  }
}

void configure_target() {
  // The directories are made before the first question, so a directory that cannot be created ends
  // the command before the user has typed anything.
  _ensure_dirs();
  common::print_line("Configure sync target (Vellumgrid URL + workspace)...");
  const auto [workspace, app_url] = _prompt_sync_target();
  // Both answers are complete here. End of input or a stop throws out of _prompt_sync_target,
  // which leaves the configuration, the environment and the env file as they were.
  common::config().WORKSPACE_ID = workspace;
  common::set_env(WORKSPACE_ENV_KEY, workspace);
  common::set_env(APP_URL_ENV_KEY, app_url);
  _persist_sync_env(workspace, app_url);
  common::print_line("\nSaved sync target configuration.");
  common::print_line("  Workspace ID:     " + workspace);
  common::print_line("  Vellumgrid URL:   " + app_url);
  common::print_line("  Sync env file:    " + paths().SYNC_ENV_FILE.string());
  common::print_line("\nRun 'vellumgrid-sync setup' to refresh logins for this target if needed.");
}

// Arguments are ignored; the values are asked for at the terminal.
int target_command(const std::vector<std::string>&) {
  configure_target();
  return 0;
}

// ---- apps -----------------------------------------------------------------------------

std::vector<std::string> _add_sync_app(const std::string& app_key) {
  const std::string key = common::unicode_lower(app_key);
  // Tested before the list is read or saved, so an unknown name changes nothing. The message shows
  // the name as passed in, which apps_command has already lower-cased.
  if (!is_registry_key(key)) throw SettingsError("Unknown app '" + app_key + "'");
  std::vector<std::string> apps = get_configured_sync_apps();
  // A configured app is not added twice, though the list is saved again in that case as well.
  if (std::find(apps.begin(), apps.end(), key) == apps.end()) apps.push_back(key);
  _set_configured_sync_apps(apps);
  // The list is read back instead of returned as built, so the caller prints what the settings
  // hold after the save.
  return get_configured_sync_apps();
}

std::vector<std::string> _remove_sync_app(const std::string& app_key) {
  // The key is compared with the configured apps and not with the registry, so an unknown name
  // behaves like an app that is not configured and raises no error.
  const std::string key = common::unicode_lower(app_key);
  std::vector<std::string> remaining;
  for (const auto& app : get_configured_sync_apps()) {
    if (app != key) remaining.push_back(app);
  }
  // Nothing removed: the file is left as it is.
  if (remaining.size() == get_configured_sync_apps().size()) return get_configured_sync_apps();
  _set_configured_sync_apps(remaining);
  return get_configured_sync_apps();
}

int apps_command(const std::vector<std::string>& args) {
  // The subcommand is args[2] and the app args[3], so three entries are enough for "list", while
  // "add" and "remove" need four.
  if (args.size() < 3) {
    common::print_line(kAppsUsage);
    return 1;
  }
  const std::string& sub = args[2];
  if (sub == "list") {
    common::print_line(join(get_configured_sync_apps(), ","));
    return 0;
  }
  if (sub != "add" && sub != "remove") {
    common::print_line(kAppsUsage);
    return 1;
  }
  if (args.size() < 4) {
    common::print_line("Usage: vellumgrid-sync apps " + sub + " <app>");
    return 1;
  }
  const std::string key = common::unicode_lower(args[3]);
  // Only SettingsError, such as an unknown app or the removal of the last one, becomes a printed
  // message and exit code 1.
  try {
    const auto apps = sub == "add" ? _add_sync_app(key) : _remove_sync_app(key);
    common::print_line(join(apps, ","));
  } catch (const SettingsError& e) {
    common::print_line(std::string("ERROR: ") + e.what());
    return 1;
  }
  return 0;
}

// ---- interval -------------------------------------------------------------------------

void _set_sync_interval_seconds(long long seconds) {
  // Checked before anything is stored: 299 is refused with the environment, configuration and env
  // file untouched, and 300 is accepted.
  if (seconds < MIN_SYNC_INTERVAL_SECONDS)
    throw SettingsError("Interval must be >= " + std::to_string(MIN_SYNC_INTERVAL_SECONDS) + " seconds.");
  common::set_env(SYNC_INTERVAL_ENV_KEY, std::to_string(seconds));
  // The background job reads the interval from the configuration when it is reinstalled.
  common::config().SYNC_INTERVAL_SECONDS = seconds;
  _persist_current_sync_state({.sync_apps = std::nullopt, .sync_interval_seconds = seconds});
}

int interval_command(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    common::print_line("Usage: vellumgrid-sync interval <seconds>");
    return 1;
  }
  const auto seconds = parse_whole_number(args[2]);
  if (!seconds) {
    const std::string digits = common::py_strip(args[2]);
    // Used only after parsing failed, to choose the wording. Signs and digits with at least one
    // digit are reported as too large, for example 99999999999999999999, which does not fit in 64
    // bits. An answer such as 5m, or an empty one, gets the other message.
    const bool too_large = !digits.empty() && digits.find_first_not_of("+-0123456789") == std::string::npos &&
                           digits.find_first_of("0123456789") != std::string::npos;
    common::print_line("ERROR: invalid interval '" + args[2] + "': " +
                       (too_large ? "too large" : "expected a whole number of seconds"));
    return 1;
  }
  try {
    _set_sync_interval_seconds(*seconds);
  } catch (const SettingsError& e) {
    common::print_line(std::string("ERROR: ") + e.what());
    return 1;
  }
  common::print_line("Updated interval: " + std::to_string(*seconds) + "s");
  // Comes after the interval is stored, so that the scheduler step finds the new value in the
  // configuration; a refused interval returns earlier.
  _auto_enable_scheduler();
  return 0;
}

}  // namespace vellumgrid::syncctl
