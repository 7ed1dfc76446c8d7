#pragma once
// One sync cycle: choose the apps, take the lock, probe the network, then export and
// upload each app in a headless browser session (ChatGPT in a windowed one of its own).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "syncctl/constants.hpp"

namespace vellumgrid::common::browser {
class BrowserManager;
class Session;
}  // namespace vellumgrid::common::browser

namespace vellumgrid::syncctl {

// What the cycle reaches outside the process. Tests replace parts with fakes.
struct CycleDeps {
  std::function<std::unique_ptr<common::browser::BrowserManager>()> make_browser;
  // upload_csv_to_vellumgrid(driver, csv_path, app_name)
  std::function<common::json(common::browser::Session&, const std::string&, const std::string&)> upload;
  std::function<bool()> check_network;
  // Export and clean-up per app key, in registry order.
  std::vector<SyncApp> registry;
};

// The dependencies in use (the real ones unless a test installed others).
CycleDeps& cycle_deps();
// Installs `deps` for the guard's lifetime.
class CycleDepsGuard {
public:
  explicit CycleDepsGuard(CycleDeps deps);
  ~CycleDepsGuard();
  CycleDepsGuard(const CycleDepsGuard&) = delete;
  CycleDepsGuard& operator=(const CycleDepsGuard&) = delete;

private:
  CycleDeps saved_;
};
// The real dependencies.
CycleDeps real_cycle_deps();

// One app through export, upload and records. True on success. Errors of the functions
// it calls are not caught.
bool _sync_app(const std::string& app_name, const ExportFn& export_fn, const CleanupFn& cleanup_fn,
               const std::string& started_at, common::browser::Session& driver, bool notify_failure = true);

// One cycle. True when every processed app succeeded or another process holds the lock;
// false for an unknown filter, no network, or a failed app. Errors reach the caller after
// the browser session is shut down and the lock released. Once a stop is requested
// (common/interrupt.hpp) the cycle ends at its next step with common::StopRequested;
// the records of the apps it finished stay as they are.
bool run_sync(const std::optional<std::string>& app_filter = std::nullopt);

}  // namespace vellumgrid::syncctl
