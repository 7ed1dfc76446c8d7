#pragma once
// Task dispatcher: poll, claim, and route operations via the operation registry.
//
// One pass (process_pending_operations) lists the backend's pending runs and handles
// them one after the other: look the operation up, claim the run, keep it alive with
// heartbeats, prepare the browser and refuse a login page, run the workflow, report
// the outcome, take screenshots of destructive operations and append one audit line
// per claimed run. Browser work and workflows run on the browser worker thread, so
// the event loop keeps sending heartbeats while they work.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/json.hpp"

namespace vellumgrid::common::browser {
class BrowserManager;
class Session;
}  // namespace vellumgrid::common::browser

namespace vellumgrid::actions {

using common::json;
class VellumgridAPILink;

// ---- settings ---------------------------------------------------------------------

// Runs of these operations get an artifact directory with before/after screenshots.
extern const std::set<std::string> DESTRUCTIVE_OPERATIONS;

// Texts by which an integration's login page is recognised, in the order they are
// tried (case-insensitive, anywhere in the current URL or the page source). The host
// names are the hosts that serve only sign-in pages:
//   "auth0.openai.com"  OpenAI's account-login service,
//   "auth.openai.com"   where ChatGPT's login page is served,
//   "auth.calendly.com" Calendly's login service.
extern const std::map<std::string, std::vector<std::string>> AUTH_PAGE_MARKERS;

inline constexpr int ARTIFACT_RETENTION_DAYS = 30;

// The audit log ("audit.log" in the configuration's logs directory) and the artifacts
// directory, bound from the configuration on first use and kept from then on.
const std::filesystem::path& AUDIT_LOG_PATH();
const std::filesystem::path& ARTIFACTS_DIR();
// Tests: bind both again from the current configuration.
void rebind_paths_from_config();

// ---- helpers of the pass ----------------------------------------------------------

// The text before the first "_" ("calendly_remove_user" -> "calendly").
std::string _integration_from_operation_key(const std::string& operation_key);

// The run's failure message when the browser shows a login page of `integration`,
// else nullopt. Reads only the current URL and the page source; a session that cannot
// be read passes.
std::optional<std::string> _check_auth(common::browser::Session& driver, const std::string& integration);

// Appends `entry` as one JSON line to AUDIT_LOG_PATH(). Throws on failure.
void _write_audit_entry(const json& entry);

// Creates (or reuses) ARTIFACTS_DIR()/<UTC YYYYMMDD_HHMMSS>_<run id> and returns it.
// Every character of the id other than an ASCII letter, digit, "-", "_" or "." becomes
// "_", so the name is always one component directly inside ARTIFACTS_DIR().
std::filesystem::path _artifact_dir_for_operation(const std::string& op_run_id);
// The directory name part made from a run id (see above).
std::string sanitize_run_id(const std::string& op_run_id);

// Removes the subdirectories of ARTIFACTS_DIR() that the programs made, a run's
// "YYYYMMDD_HHMMSS_<sanitised run id>" or a Calendly script's "calendly_<task>_<address>",
// last modified more than ARTIFACT_RETENTION_DAYS ago; anything else in that directory
// is left alone. Per-directory removal failures are ignored; failing to list
// the directory or to read an entry's type or time is raised.
void _cleanup_old_artifacts();

// ---- seams ------------------------------------------------------------------------

// What the pass needs of the backend. The production form wraps VellumgridAPILink and
// its heartbeat_loop; tests stand in a fake without a server.
class OperationsBackend {
public:
  virtual ~OperationsBackend() = default;
  virtual boost::asio::awaitable<json> get_pending_operations() = 0;
  virtual boost::asio::awaitable<void> claim_operation(const std::string& operation_run_id) = 0;
  virtual boost::asio::awaitable<void> complete_operation(const std::string& operation_run_id,
                                                          const json& output) = 0;
  virtual boost::asio::awaitable<void> fail_operation(const std::string& operation_run_id,
                                                      const std::string& error) = 0;
  // Sends heartbeats for the run until `stop_event` is set or the task is cancelled.
  virtual boost::asio::awaitable<void> heartbeat_loop(const std::string& operation_run_id,
                                                      common::AsyncEvent& stop_event) = 0;
};

// Builds the pass's browser manager. Default: a real common::browser::BrowserManager.
using BrowserManagerFactory = std::function<std::unique_ptr<common::browser::BrowserManager>()>;
// Installs `factory` for the passes that follow; an empty function restores the default.
void set_browser_manager_factory(BrowserManagerFactory factory);

class BrowserManagerFactoryGuard {
public:
  explicit BrowserManagerFactoryGuard(BrowserManagerFactory factory) {
    set_browser_manager_factory(std::move(factory));
  }
  ~BrowserManagerFactoryGuard() { set_browser_manager_factory({}); }
  BrowserManagerFactoryGuard(const BrowserManagerFactoryGuard&) = delete;
  BrowserManagerFactoryGuard& operator=(const BrowserManagerFactoryGuard&) = delete;
};

// ---- the pass ---------------------------------------------------------------------

// One pass over the pending runs. `connection_metadata` maps connection id to a map
// whose "default_url" is that connection's start page. Returns
// {"total": n, "completed": c, "failed": f}. A run record the pass cannot read (not a
// map, no usable "id", an operation key that is not text) is skipped and counted as
// failed, and reported failed when it names a run. A failure outside a run's own handling
// ends the pass (after the browser manager was shut down) and reaches the caller.
// `api` is borrowed and must outlive the pass; the metadata is copied into it.
//
// A stop request (common/interrupt.hpp) ends the pass with common::StopRequested: no
// further run is claimed; a run whose steps it stopped gets its audit line first and is
// then reported failed ("Interrupted by SIGTERM while <step>") once, a report the stop
// already gave up is not sent again, and a claim it gave up unanswered is neither
// reported nor audited. How long a backend call may take after a stop is the backend
// client's (VellumgridAPILink::STOP_REPORT_SECONDS).
boost::asio::awaitable<json> process_pending_operations(VellumgridAPILink& api, json connection_metadata);
boost::asio::awaitable<json> process_pending_operations(OperationsBackend& api, json connection_metadata);

}  // namespace vellumgrid::actions
