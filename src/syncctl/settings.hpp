#pragma once
// The data-sync settings: configured apps, interval and web-application address, kept in
// the process environment during a run and in the sync env file between runs.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellumgrid::syncctl {

// A setting refused with a one-line message; the command prints "ERROR: " + message.
class SettingsError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The configured app keys (VELLUMGRID_SYNC_APPS), registry order, never empty.
std::vector<std::string> get_configured_sync_apps();
// nullopt or "" gives every app; unknown pieces are dropped; nothing left gives every app.
std::vector<std::string> _parse_sync_apps_env(const std::optional<std::string>& raw_value);
// Stores the registry keys named in `sync_apps` (exact match) in the environment and the
// sync env file. None named: SettingsError "At least one sync app must be configured."
void _set_configured_sync_apps(const std::vector<std::string>& sync_apps);
// A typed set-up answer: every app for blank or "all"; nullopt when any piece is unknown.
std::optional<std::vector<std::string>> _parse_setup_app_selection(const std::string& raw_value);
// VELLUMGRID_SYNC_INTERVAL_SECONDS when it holds a positive whole number, else the
// configuration's SYNC_INTERVAL_SECONDS.
long long _current_interval_seconds();
// Trimmed; "https://" added without a scheme; trailing "/" removed; blank gives
// get_sync_app_base_url().
std::string _normalize_app_url(const std::string& url_value);

struct PersistOptions {
  std::optional<std::vector<std::string>> sync_apps;  // none or empty: the configured apps
  std::optional<long long> sync_interval_seconds;     // none: _current_interval_seconds()
};

// Rewrites the sync env file whole (atomically, mode 0600 from the start) with the four
// export lines. A value holding a line break or NUL is refused with SettingsError: the
// file is read line by line, by the shell and by the loader alike.
void _persist_sync_env(const std::string& workspace_id, const std::string& app_url, const PersistOptions& options = {});
// _persist_sync_env with the running process's workspace id and address.
void _persist_current_sync_state(const PersistOptions& options = {});
// Puts the sync env file's variables into the environment; variables already set win.
// Never fails: a read error prints a warning and ends the loading.
void _load_sync_env_into_environ();

// Blanks around it, an optional sign, decimal digits; nullopt otherwise or when it does
// not fit a long long.
std::optional<long long> parse_whole_number(const std::string& text);

// The loader's reading of one value as it stands after "=" (quotes and escapes undone),
// the way zsh reads it: single quotes inside double quotes stay.
std::string _unquote_env_value(const std::string& raw);

}  // namespace vellumgrid::syncctl
