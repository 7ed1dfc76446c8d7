#pragma once
// The shared configuration of both programs: one per process, read at each use.
//
// Values come from built-in defaults, then the settings file "settings.json" in the home
// directory, then the environment: every attribute can be set by a variable named
// VELLUMGRID_ + the attribute name (an attribute already named VELLUMGRID_... keeps its
// name), maps as JSON. The environment wins; an empty variable counts as unset. The home
// directory and the settings file's own path come from the environment only.
// Files written here (settings, connections) are written atomically with mode 0600.
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "common/json.hpp"

namespace vellumgrid::common {

struct Config {
  // Directories. Home, logs and artifacts hold their values already before init_config.
  std::filesystem::path VELLUMGRID_HOME_DIR;
  std::filesystem::path LOGS_DIR;
  std::filesystem::path ARTIFACTS_DIR;
  std::filesystem::path BROWSER_PROFILE_DIR;
  std::filesystem::path CONNECTIONS_FILE;  // "connections.json" in the home directory
  std::filesystem::path SETTINGS_FILE;     // "settings.json" in the home directory

  // Texts.
  std::string WORKSPACE_ID;  // empty when unset
  std::string API_URL;
  std::string API_KEY;  // empty: no key
  std::string MACHINE_ID;
  std::optional<std::string> CHATGPT_ACCOUNT_ID;

  // Seconds.
  double HEARTBEAT_INTERVAL_SECONDS = 30;
  double POLL_INTERVAL_SECONDS = 10;
  double POLL_MAX_ERROR_SECONDS = 300;
  double POLL_MAX_IDLE_SECONDS = 60;
  long long SYNC_INTERVAL_SECONDS = 86400;
  double SYNC_RETRY_INTERVAL_SECONDS = 900;

  // Integration key -> login or start page; missing or empty: no page.
  std::map<std::string, std::string> INTEGRATION_LOGIN_URLS;

  // True when the operating system's keychain can be used: decided by init_config (false
  // before it); setting it false keeps the keychain out altogether, true cannot force it.
  bool KEYRING_AVAILABLE = false;

  // INTEGRATION_LOGIN_URLS lookup with default empty text.
  std::string login_url_for(const std::string& integration_key) const;
};

// The process-wide configuration (built from defaults, the settings file and the
// environment on first use; a bad file or value is skipped until init_config reports it).
Config& config();

// Once at program start: loads the settings file and the environment overrides; takes
// WORKSPACE_ID from VELLUMGRID_WORKSPACE_ID and SYNC_INTERVAL_SECONDS from
// VELLUMGRID_SYNC_INTERVAL_SECONDS when set; fills API_KEY from the keychain when the
// settings hold none. A corrupt settings file or a bad value: ConfigError naming the file
// or the variable (never quoting a value).
void init_config();
// The same for a program that keeps no API key (the data sync): the keychain is neither
// asked nor loaded, and KEYRING_AVAILABLE stays false.
void init_config_without_keychain();
// Tests: forget everything and rebuild as on first use from the current environment.
void reset_config_for_tests();

// Creates the home, logs, artifacts and browser-profile directories when missing.
void ensure_dirs();

// Stored connection records, in stored order (empty when none). A corrupt file:
// ConfigError naming the file.
json load_connections();
// Replaces the stored list, records kept whole, in order, repeats kept (atomic write).
// Anything but a list of JSON objects: std::invalid_argument.
void save_connections(const json& connections);

// Connection id ("connection_id", else "id") -> {"default_url": ...} from the stored
// connections; the first record of an id counts, a missing URL is empty text.
json get_connection_metadata();

// The INTEGRATION_LOGIN_URLS key for a connection record's integration_key: trimmed,
// lower-cased, "-" and blanks as "_", "chatgpt" as "openai".
std::string normalize_integration_key(const std::string& raw);

// Asks for the backend URL, API key (no echo on a terminal) and workspace id (an empty
// answer keeps the current value), stores them (the key in the keychain when usable, else
// in the 0600 settings file) and returns the three texts in that order. A corrupt settings
// file is reported before anything is asked; end of input at a prompt: ConfigError, and
// nothing is written.
std::tuple<std::string, std::string, std::string> configure_agent_env_interactive();

// The API key the keychain holds for this workspace id, or empty.
std::string _get_api_key_from_keyring(const std::string& workspace_id);

class ConfigError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

}  // namespace vellumgrid::common
