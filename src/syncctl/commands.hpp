#pragma once
// The configuration commands (target, apps, interval), set-up and the status report.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumgrid::syncctl {

// One answer line for `prompt`. End of input throws std::runtime_error("EOF when
// reading a line"), or common::StopRequested when a stop signal ended the read.
std::string prompt_line(std::string_view prompt);

// ---- target ----
// Asks for the workspace id (required; surrounding blanks and "/" removed) and the web
// application's address (normalised), offering the current values.
std::pair<std::string, std::string> _prompt_sync_target();
// The `target` command: the prompts, then the running process and the sync env file.
void configure_target();

// ---- apps ----
// Adds `app_key` (lower-cased) to the configured apps; SettingsError "Unknown app '<key>'"
// for a name that is no app. Returns the configured apps afterwards.
std::vector<std::string> _add_sync_app(const std::string& app_key);
// Removes `app_key` (lower-cased); an app that is not configured changes nothing.
// SettingsError when it was the last one. Returns the configured apps afterwards.
std::vector<std::string> _remove_sync_app(const std::string& app_key);

// ---- interval ----
// Sets the interval in the environment, the configuration and the sync env file.
// SettingsError "Interval must be >= 300 seconds." below the minimum.
void _set_sync_interval_seconds(long long seconds);

// ---- setup ----
// The one-time walk-through: target, apps, sync env file, browser logins, background
// job, menu-bar application (macOS), summary.
void setup();

// ---- status ----
void status();
// The last five records of one export log under `label`; never fails for the log's
// content.
void _print_export_log(const std::filesystem::path& log_path, const std::string& label);

}  // namespace vellumgrid::syncctl
