/*
 * Holds the lookup data the data-sync program shares: the app registry, the display names and the
 * file paths. The registry is built once and the key lookups walk it in order. The paths sit in
 * one optional behind a mutex, filled by init_paths or by the first call of paths, and later calls
 * hand out the same object.
 */
#include "syncctl/constants.hpp"

#include <mutex>
#include <optional>

#include "common/config.hpp"
#include "sync/calendly/export.hpp"
#include "sync/chatgpt/export.hpp"
#include "sync/linear/export.hpp"

namespace vellumgrid::syncctl {
namespace fs = std::filesystem;

namespace {

struct DisplayName {
  const char* key;
  const char* name;
};
// This table is separate from the registry: an app added only there is shown by its key until it
// gets an entry here.
constexpr DisplayName kDisplayNames[] = {{"calendly", "Calendly"}, {"chatgpt", "ChatGPT"}, {"linear", "Linear"}};

std::mutex g_paths_mu;
std::optional<SyncPaths> g_paths;

// Only joins paths and creates nothing. The export logs and download directories are asked of the
// export modules, so each location is defined in one place.
SyncPaths form_paths() {
  const auto& c = common::config();
  const fs::path home = c.VELLUMGRID_HOME_DIR;
  const fs::path logs = c.LOGS_DIR;
  SyncPaths p;
  p.SYNC_CONFIG_DIR = home / "sync";
  p.SYNC_ENV_FILE = p.SYNC_CONFIG_DIR / "sync.env";
  p.SYNC_LOCK_PATH = home / "data-sync.lock";
  p.PID_FILE_PATH = home / "data-sync-daemon.pid";
  p.SYNC_LOG_PATH = logs / "data-sync.log";
  p.AUDIT_LOG_PATH = logs / "data-sync-audit.jsonl";
  p.DAEMON_LOG_PATH = logs / "data-sync-daemon.log";
  p.CALENDLY_EXPORT_LOG_PATH = sync::calendly::EXPORT_LOG_PATH();
  p.CHATGPT_EXPORT_LOG_PATH = sync::chatgpt::EXPORT_LOG_PATH();
  p.LINEAR_EXPORT_LOG_PATH = sync::linear::EXPORT_LOG_PATH();
  p.CALENDLY_DOWNLOAD_DIR = sync::calendly::CALENDLY_DOWNLOAD_DIR();
  p.CHATGPT_DOWNLOAD_DIR = sync::chatgpt::CHATGPT_DOWNLOAD_DIR();
  p.LINEAR_DOWNLOAD_DIR = sync::linear::LINEAR_DOWNLOAD_DIR();
  return p;
}

}  // namespace

const std::vector<SyncApp>& SYNC_APP_REGISTRY() {
  // Initialised on the first call and not changed afterwards, so the pointers from registry_entry
  // stay valid while the program runs.
  static const std::vector<SyncApp> registry = {
      {"calendly", &sync::calendly::export_calendly_users, &sync::calendly::cleanup_old_csvs},
      {"chatgpt", &sync::chatgpt::export_chatgpt_users, &sync::chatgpt::cleanup_old_csvs},
      {"linear", &sync::linear::export_linear_users, &sync::linear::cleanup_old_csvs},
  };
  return registry;
}

std::vector<std::string> registry_keys() {
  std::vector<std::string> keys;
  for (const auto& app : SYNC_APP_REGISTRY()) keys.push_back(app.key);
  return keys;
}

bool is_registry_key(std::string_view key) { return registry_entry(key) != nullptr; }

const SyncApp* registry_entry(std::string_view key) {
  for (const auto& app : SYNC_APP_REGISTRY()) {
    if (app.key == key) return &app;
  }
  return nullptr;
}

std::string display_name(const std::string& key) {
  for (const auto& d : kDisplayNames) {
    if (key == d.key) return d.name;
  }
  return key;
}

std::string display_names(const std::vector<std::string>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += display_name(keys[i]);
  }
  return out;
}

const SyncPaths& paths() {
  std::lock_guard lk(g_paths_mu);
  // Formed only when still empty, so a later change of the configured directories has no effect
  // until init_paths runs.
  if (!g_paths) g_paths = form_paths();
  return *g_paths;
}

void init_paths() {
  std::lock_guard lk(g_paths_mu);
  // Assigning overwrites the stored object in place, so references obtained from paths() earlier
  // show the new values. The lock does not cover code reading through such a reference, so call
  // this while no other thread uses the paths.
  g_paths = form_paths();
}

void _ensure_dirs() {
  common::ensure_dirs();
  const SyncPaths& p = paths();
  for (const fs::path& dir : {p.SYNC_CONFIG_DIR, p.CALENDLY_DOWNLOAD_DIR, p.CHATGPT_DOWNLOAD_DIR, p.LINEAR_DOWNLOAD_DIR}) {
    // An existing directory is accepted and missing parents are created, so this can run before
    // every command.
    fs::create_directories(dir);
  }
}

}  // namespace vellumgrid::syncctl
