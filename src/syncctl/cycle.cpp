/*
 * Runs one sync cycle: take the lock, check the network, then export and upload app by app through
 * a browser. run_sync splits the apps into a headless and a headed group and hands each to
 * run_session, which opens one browser and calls _sync_app for every key. Browser creation,
 * upload, network check and registry come from the shared object behind cycle_deps, which
 * CycleDepsGuard can replace for a time. Outcomes are appended to the sync log and the audit log,
 * and the collected results decide the return value.
 */
#include "syncctl/cycle.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/browser/manager.hpp"
#include "common/config.hpp"
#include "common/interrupt.hpp"
#include "common/logging.hpp"
#include "common/printer.hpp"
#include "common/text.hpp"
#include "common/timeutil.hpp"
#include "sync/csvpush.hpp"
#include "syncctl/lock.hpp"
#include "syncctl/network.hpp"
#include "syncctl/notify.hpp"
#include "syncctl/settings.hpp"

namespace vellumgrid::syncctl {

using common::json;
using common::browser::BrowserManager;
using common::browser::Session;

namespace {

std::mutex g_deps_mu;
std::unique_ptr<CycleDeps> g_deps;

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The lock is given back whatever way the cycle ends.
struct LockRelease {
  ~LockRelease() { _release_sync_lock(); }
};

const SyncApp& app_entry(const CycleDeps& deps, const std::string& key) {
  for (const auto& app : deps.registry) {
    if (app.key == key) return app;
  }
  // A key missing from the registry in use ends the cycle with an error instead of being skipped
  // silently.
  throw std::logic_error("no registry entry for " + key);
}

// One browser session shared by `keys`; shut down exactly once, also when an error ends it.
void run_session(const CycleDeps& deps, const std::vector<std::string>& keys, const std::string& label, bool headless,
                 const std::string& started_at, std::vector<bool>& results) {
  // A stopped cycle starts no browser.
  common::throw_if_stop_requested();
  // Created outside the try block: when this throws, there is no manager to shut down.
  std::unique_ptr<BrowserManager> manager = deps.make_browser();
  try {
    // The session gets one download directory, Calendly's, whichever apps are in keys. The shared
    // export code writes its CSV files to the target's own directory.
    Session& driver =
        manager->initialize(label, common::config().BROWSER_PROFILE_DIR, headless, paths().CALENDLY_DOWNLOAD_DIR);
    for (const auto& key : keys) {
      const SyncApp& app = app_entry(deps, key);
      // A false result does not stop the loop, so the next app still runs in the same browser. An
      // exception does stop it, and the remaining keys get no result.
      results.push_back(_sync_app(display_name(key), app.export_fn, app.cleanup_fn, started_at, driver, true));
    }
  } catch (...) {
    try {
      manager->shutdown();
    } catch (...) {
      // The first error is the one to report.
    }
    throw;
  }
  // Kept outside the try block, so a failing shutdown is not repeated by the handler and its error
  // reaches the caller.
  manager->shutdown();
}

}  // namespace

CycleDeps real_cycle_deps() {
  CycleDeps deps;
  deps.make_browser = [] { return std::make_unique<BrowserManager>(); };
  deps.upload = [](Session& driver, const std::string& csv_path, const std::string& app_name) {
    return sync::upload_csv_to_vellumgrid(driver, csv_path, app_name);
  };
  deps.check_network = [] { return _check_network(); };
  deps.registry = SYNC_APP_REGISTRY();
  return deps;
}

CycleDeps& cycle_deps() {
  std::lock_guard lk(g_deps_mu);
  // The mutex covers only the creation. The returned reference is used without it, and run_sync
  // keeps one for the whole cycle, so the object must not be swapped while a cycle runs.
  if (!g_deps) g_deps = std::make_unique<CycleDeps>(real_cycle_deps());
  return *g_deps;
}

// The contents are swapped, not the object, so its address stays the same. Guards must end in
// reverse order of creation, as nested scopes do, or an older set would come back too early.
CycleDepsGuard::CycleDepsGuard(CycleDeps deps) : saved_(std::move(cycle_deps())) { cycle_deps() = std::move(deps); }
CycleDepsGuard::~CycleDepsGuard() { cycle_deps() = std::move(saved_); }

// One record of the upload history: timestamp, app, status, then the outcome's own key.
static void append_upload_record(const SyncPaths& p, const std::string& ended_at, const std::string& app,
                                 const char* status, const char* key, const std::string& value) {
  json audit = json::object();
  audit["timestamp"] = ended_at;
  audit["app"] = app;
  audit["status"] = status;
  audit[key] = value;
  common::append_jsonl(p.AUDIT_LOG_PATH, audit);
}

bool _sync_app(const std::string& app_name, const ExportFn& export_fn, const CleanupFn& cleanup_fn,
               const std::string& started_at, Session& driver, bool notify_failure) {
  const SyncPaths& p = paths();
  // Logs carry the lower-cased display name, and ChatGPT becomes chatgpt. A display name must
  // therefore differ from its registry key in letter case only, or these records and those
  // run_sync writes under the key would not match.
  const std::string app = common::unicode_lower(app_name);
  const std::string csv_path = export_fn(driver);

  // An empty path is how an export reports failure. The upload and the clean-up are both skipped,
  // so earlier CSV files stay.
  if (csv_path.empty()) {
    const std::string ended_at = common::utc_now_iso();
    const std::string error = "Failed to export CSV from " + app_name;
    json log = json::object();
    log["started_at"] = started_at;
    log["ended_at"] = ended_at;
    log["status"] = "failed";
    // The step tells the two failure kinds apart: "linear_export" when no file was made, "csvpush"
    // when the upload of a file failed.
    log["step"] = app + "_export";
    log["app"] = app;
    log["error"] = error;
    common::append_jsonl(p.SYNC_LOG_PATH, log);
    append_upload_record(p, ended_at, app, "failed", "error", error);
    if (notify_failure) _notify_sync_failure(app_name, "export failed");
    return false;
  }

  const json result = cycle_deps().upload(driver, csv_path, app_name);
  const std::string ended_at = common::utc_now_iso();
  // A reply that is not an object, or has no text under "status", counts as not connected instead
  // of throwing. Only the exact value "connected" means success.
  const auto status = result.is_object() ? result.find("status") : result.end();
  const bool connected = result.is_object() && status != result.end() && status->is_string() &&
                         status->get<std::string>() == "connected";

  if (connected) {
    // The records come before the clean-up: an upload that happened is never left
    // unrecorded because old files could not be removed.
    json log = json::object();
    log["started_at"] = started_at;
    log["ended_at"] = ended_at;
    log["status"] = "success";
    log["csv_path"] = csv_path;
    log["app"] = app;
    common::append_jsonl(p.SYNC_LOG_PATH, log);
    append_upload_record(p, ended_at, app, "success", "csv_uploaded", csv_path);
    cleanup_fn();
    common::print_line("\n" + app_name + " sync completed successfully");
    _notify_sync_success(app_name);
    return true;
  }

  std::string error = "Unknown upload failure";
  if (result.is_object()) {
    // A missing or null error keeps the default text. A string is used as it is, and any other
    // value is shown as JSON.
    if (const auto e = result.find("error"); e != result.end() && !e->is_null()) error = text_of(*e);
  }
  json log = json::object();
  log["started_at"] = started_at;
  log["ended_at"] = ended_at;
  log["status"] = "failed";
  log["step"] = "csvpush";
  log["csv_path"] = csv_path;
  log["app"] = app;
  log["error"] = error;
  common::append_jsonl(p.SYNC_LOG_PATH, log);
  append_upload_record(p, ended_at, app, "failed", "error", error);
  if (notify_failure) _notify_sync_failure(app_name, error);
  common::print_line("\n" + app_name + " sync failed: " + error);
  return false;
}

bool run_sync(const std::optional<std::string>& app_filter) {
  const CycleDeps& deps = cycle_deps();
  std::vector<std::string> apps_to_sync;
  // An empty filter means the same as none. A named app is looked up in the registry, not in the
  // configured list, so it can be synced without being configured. The test comes before the lock,
  // so a wrong name neither waits for it nor leaves a record.
  if (app_filter && !app_filter->empty()) {
    const std::string key = common::unicode_lower(*app_filter);
    const bool known = std::any_of(deps.registry.begin(), deps.registry.end(), [&](const auto& a) { return a.key == key; });
    if (!known) {
      std::string available;
      for (const auto& a : deps.registry) available += (available.empty() ? "" : ", ") + a.key;
      common::print_line("ERROR: Unknown app '" + *app_filter + "'. Available: " + available);
      return false;
    }
    apps_to_sync = {key};
  } else {
    apps_to_sync = get_configured_sync_apps();
  }

  // Not getting the lock counts as nothing to report: the cycle is skipped with no record, and
  // true keeps the caller from seeing a failure.
  if (!_acquire_sync_lock()) return true;
  // Must follow a successful acquire; created earlier, it would release a lock this cycle does not
  // hold.
  LockRelease release;

  const bool network_up = deps.check_network();
  // A stop ends the check without an answer: nothing is recorded about the network.
  common::throw_if_stop_requested();
  if (!network_up) {
    common::print_line("Network is not available \xE2\x80\x94 sync skipped.");
    // The skipped apps share one timestamp and go to the audit log only, as no sync was started.
    const std::string now = common::utc_now_iso();
    for (const auto& key : apps_to_sync) {
      json audit = json::object();
      audit["timestamp"] = now;
      audit["app"] = key;
      audit["status"] = "failed";
      audit["error"] = "Network unavailable";
      common::append_jsonl(paths().AUDIT_LOG_PATH, audit);
    }
    return false;
  }

  const std::string started_at = common::utc_now_iso();
  const std::string label = apps_to_sync.size() == 1 ? display_name(apps_to_sync.front()) : "all apps";
  const std::string rule(60, '=');
  common::print_line("\n" + rule);
  common::print_line("Data sync started at " + started_at + " (" + label + ")");
  common::print_line(rule);

  std::vector<std::string> headless_apps;
  std::vector<std::string> headed_apps;
  // The headed group is chosen by key. For calendly, chatgpt and linear the headless session runs
  // calendly and linear, and chatgpt comes last in a browser of its own, because the mode is fixed
  // when a session is initialised.
  for (const auto& key : apps_to_sync) (key == "chatgpt" ? headed_apps : headless_apps).push_back(key);
  std::vector<bool> results;

  if (!headless_apps.empty()) {
    const std::string names = display_names(headless_apps);
    common::print_line("Running in headless mode: " + names);
    _send_system_notification("Vellumgrid", "Sync started in background for " + names + ".");
    // Both sessions add to the same results. An exception from this one leaves run_sync, so the
    // headed session does not start.
    run_session(deps, headless_apps, "sync-headless", true, started_at, results);
  }
  if (!headed_apps.empty()) {
    common::print_line("Running ChatGPT in headed mode for stability.");
    run_session(deps, headed_apps, "sync-chatgpt", false, started_at, results);
  }

  const auto succeeded = std::count(results.begin(), results.end(), true);
  common::print_line("\nSync cycle finished \xE2\x80\x94 " + std::to_string(succeeded) + "/" +
                     std::to_string(results.size()) + " succeeded");
  // Two successes out of three give false. With no apps at all the counts are 0 and 0, which gives
  // true.
  return succeeded == static_cast<long>(results.size());
}

}  // namespace vellumgrid::syncctl
