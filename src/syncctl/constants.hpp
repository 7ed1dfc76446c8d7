#pragma once
// The data-sync program's fixed vocabulary: app registry, display names, file paths and
// the names of its environment variables.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumgrid::common::browser {
class Session;
}

namespace vellumgrid::syncctl {

// Exports one app's users through the signed-in browser: the CSV path, or empty.
using ExportFn = std::function<std::string(common::browser::Session&)>;
// Removes older CSV files of the app; called after a successful upload.
using CleanupFn = std::function<void()>;

struct SyncApp {
  std::string key;
  ExportFn export_fn;
  CleanupFn cleanup_fn;
};

// "calendly", "chatgpt", "linear" with their export modules, in this order: the order
// every list of app keys follows.
const std::vector<SyncApp>& SYNC_APP_REGISTRY();
// The keys of SYNC_APP_REGISTRY, in registry order.
std::vector<std::string> registry_keys();
bool is_registry_key(std::string_view key);
// The registry entry of `key`; nullptr when there is none.
const SyncApp* registry_entry(std::string_view key);

// "Calendly", "ChatGPT", "Linear"; a key without a display name is shown as itself.
std::string display_name(const std::string& key);
// Display names of `keys` in their order, joined by ", ".
std::string display_names(const std::vector<std::string>& keys);

inline constexpr const char* SYNC_APPS_ENV_KEY = "VELLUMGRID_SYNC_APPS";
inline constexpr const char* SYNC_INTERVAL_ENV_KEY = "VELLUMGRID_SYNC_INTERVAL_SECONDS";
inline constexpr const char* WORKSPACE_ENV_KEY = "VELLUMGRID_WORKSPACE_ID";
inline constexpr const char* APP_URL_ENV_KEY = "VELLUMGRID_SYNC_APP_URL";
inline constexpr long long MIN_SYNC_INTERVAL_SECONDS = 300;
inline constexpr long long LAUNCHD_MAX_CHECK_INTERVAL_SECONDS = 14400;
inline constexpr const char* LAUNCHD_LABEL = "com.vellumgrid.data-sync";

// File paths, formed once at start from the configuration's home and logs directories
// (before init_config) and kept for the life of the process.
struct SyncPaths {
  std::filesystem::path SYNC_CONFIG_DIR;
  std::filesystem::path SYNC_ENV_FILE;
  std::filesystem::path SYNC_LOCK_PATH;
  std::filesystem::path PID_FILE_PATH;
  std::filesystem::path SYNC_LOG_PATH;
  std::filesystem::path AUDIT_LOG_PATH;
  std::filesystem::path DAEMON_LOG_PATH;
  std::filesystem::path CALENDLY_EXPORT_LOG_PATH;
  std::filesystem::path CHATGPT_EXPORT_LOG_PATH;
  std::filesystem::path LINEAR_EXPORT_LOG_PATH;
  std::filesystem::path CALENDLY_DOWNLOAD_DIR;
  std::filesystem::path CHATGPT_DOWNLOAD_DIR;
  std::filesystem::path LINEAR_DOWNLOAD_DIR;
};

// The paths as fixed at start (built on first use when init_paths was not called).
const SyncPaths& paths();
// Forms the paths from the configuration as it is now: program start, and tests that
// moved the home directory.
void init_paths();

// Creates the configuration's directories, the sync configuration directory and the
// three download directories. Errors are not caught.
void _ensure_dirs();

}  // namespace vellumgrid::syncctl
