// The dispatch pass: one poll cycle over the backend's pending operation runs.
#include "actions/dispatcher.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <boost/system/system_error.hpp>
#include <system_error>

#include "automation/operation.hpp"
#include "common/browser/manager.hpp"
#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/interrupt.hpp"
#include "common/printer.hpp"
#include "common/timeutil.hpp"

namespace vellumgrid::actions {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::print_line;
using common::browser::BrowserManager;
using common::browser::Session;

// ---- browser manager factory --------------------------------------------------------

namespace {

std::mutex factory_mu;
BrowserManagerFactory installed_factory;

std::unique_ptr<BrowserManager> make_browser_manager() {
  BrowserManagerFactory f;
  {
    std::lock_guard lock(factory_mu);
    f = installed_factory;
  }
  if (f) return f();
  return std::make_unique<BrowserManager>();
}

}  // namespace

void set_browser_manager_factory(BrowserManagerFactory factory) {
  std::lock_guard lock(factory_mu);
  installed_factory = std::move(factory);
}

// ---- small helpers --------------------------------------------------------------------

namespace {

// A cancellation (or an interrupt delivered as one) is never handled as a failure.
bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (const std::system_error& se) {
    return se.code() == std::errc::operation_canceled;
  } catch (...) {
    return false;
  }
}

std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const common::StopRequested& stop) {
    return "Interrupted by " + stop.name();
  } catch (...) {
    return "unknown error";
  }
}

// The text form of a record value that is used as text (run id, connection id).
std::string value_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return common::py_dumps(v);
}

// Whether a value counts as present and non-empty (an empty map, list or text, zero,
// false and null do not).
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();  // object, array, binary
}

json counts(std::int64_t total, std::int64_t completed, std::int64_t failed) {
  json c = json::object();
  c["total"] = total;
  c["completed"] = completed;
  c["failed"] = failed;
  return c;
}

// What the pass reads and derives from one run record, in the order it derives it.
struct RunRecord {
  json id;                 // as received, for the audit line
  std::string run_id;      // its text: path argument of every backend call
  std::string operation_key;
  json params;             // as received
  json connection_id;      // as received ("" when missing)
  std::string connection_text;
  std::string integration;
  std::string default_url;
  bool destructive = false;
  std::optional<fs::path> artifact_dir;
  common::TimePoint started_at;
};

// The operation key a record names: "operation_type", else "operation_key", else "unknown".
json record_operation_key(const json& op) {
  if (op.contains("operation_type")) return op["operation_type"];
  if (op.contains("operation_key")) return op["operation_key"];
  return "unknown";
}

// The run id of a record as text, or nullopt when it has no usable one: not a map, no
// "id", or an id that is null, empty, or neither text nor a whole number.
std::optional<std::string> usable_run_id(const json& op) {
  if (!op.is_object()) return std::nullopt;
  auto id = op.find("id");
  if (id == op.end()) return std::nullopt;
  if (id->is_string() && !id->get_ref<const std::string&>().empty()) return id->get<std::string>();
  if (id->is_number_integer()) return common::py_dumps(*id);
  return std::nullopt;
}

// Why the pass cannot handle a run record, or nullopt when it can.
std::optional<std::string> unreadable_reason(const json& op) {
  if (!op.is_object()) return std::string("not a map");
  if (!usable_run_id(op)) {
    auto id = op.find("id");
    if (id == op.end()) return std::string("no \"id\"");
    if (id->is_null()) return std::string("\"id\" is null");
    if (id->is_string()) return std::string("\"id\" is empty");
    return "\"id\" is neither text nor a whole number: " + common::py_dumps(*id);
  }
  const json key = record_operation_key(op);
  if (!key.is_string()) return "operation key is not text: " + common::py_dumps(key);
  return std::nullopt;
}

// Reads a record that unreadable_reason passed and derives the run's values.
RunRecord read_run_record(const json& op, const json& connection_metadata) {
  RunRecord r;
  r.id = op.at("id");
  r.run_id = *usable_run_id(op);
  r.operation_key = record_operation_key(op).get<std::string>();
  r.params = op.contains("params") ? op["params"] : json::object();
  r.connection_id = op.contains("connection_id") ? op["connection_id"] : json("");
  r.connection_text = value_text(r.connection_id);

  r.integration = _integration_from_operation_key(r.operation_key);

  std::string url;
  if (r.connection_id.is_string() && connection_metadata.is_object()) {
    auto entry = connection_metadata.find(r.connection_id.get<std::string>());
    if (entry != connection_metadata.end() && entry->is_object()) {
      auto du = entry->find("default_url");
      if (du != entry->end() && du->is_string()) url = du->get<std::string>();
    }
  }
  if (url.empty()) url = common::config().login_url_for(r.integration);
  r.default_url = url;

  r.destructive = DESTRUCTIVE_OPERATIONS.count(r.operation_key) > 0;
  if (r.destructive) r.artifact_dir = _artifact_dir_for_operation(r.run_id);
  r.started_at = common::clock().now();
  return r;
}

// ---- heartbeat task ---------------------------------------------------------------

struct HeartbeatState {
  common::AsyncEvent stop;
  common::AsyncEvent done;
  asio::cancellation_signal cancel;
  std::exception_ptr error;
};

asio::awaitable<void> heartbeat_task(OperationsBackend& api, std::string run_id,
                                     std::shared_ptr<HeartbeatState> st) {
  co_await api.heartbeat_loop(run_id, st->stop);
}

std::shared_ptr<HeartbeatState> start_heartbeat(const asio::any_io_executor& ex, OperationsBackend& api,
                                                const std::string& run_id) {
  auto st = std::make_shared<HeartbeatState>();
  asio::co_spawn(ex, heartbeat_task(api, run_id, st),
                 asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr e) {
                   st->error = e;
                   st->done.set();
                 }));
  return st;
}

// Sets the stop event, cancels the task and waits for it; its cancellation is not a
// failure, any other end of it is raised.
asio::awaitable<void> stop_heartbeat(std::shared_ptr<HeartbeatState> st) {
  st->stop.set();
  st->cancel.emit(asio::cancellation_type::terminal);
  if (!st->done.is_set()) co_await st->done.wait();
  if (st->error && !is_cancellation(st->error)) std::rethrow_exception(st->error);
}

// ---- one run ------------------------------------------------------------------------

struct Counters {
  std::int64_t completed = 0;
  std::int64_t failed = 0;
};

// Best-effort report of a failure on the run's behalf: ordinary failures are ignored,
// a cancellation is returned so the caller can let it through.
asio::awaitable<std::exception_ptr> report_failure(OperationsBackend& api, const std::string& run_id,
                                                   const std::string& text) {
  std::exception_ptr err;
  try {
    co_await api.fail_operation(run_id, text);
  } catch (...) {
    err = std::current_exception();
  }
  co_return is_cancellation(err) ? err : nullptr;
}

// The "error" picture of a failed run, taken on the browser worker. It is evidence, not
// part of the run: a failure of it (a browser that never started included) is printed
// and the run's own failure goes on to be told. A stop request is not a failure and passes.
asio::awaitable<void> error_screenshot(BrowserManager& browser, const std::string& path) {
  const std::optional<std::string> shot_error =
      co_await common::run_blocking([&]() -> std::optional<std::string> {
        try {
          browser.capture_screenshot(path);
          return std::nullopt;
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
      });
  if (shot_error) print_line("  ! Screenshot failed: " + path + ": " + *shot_error);
}

asio::awaitable<void> handle_run(OperationsBackend& api, BrowserManager& browser, const json& op,
                                 std::size_t position, std::size_t total, const json& connection_metadata,
                                 Counters& counters) {
  if (const auto reason = unreadable_reason(op)) {
    // Skipped like an unknown operation: never claimed or audited, reported failed when
    // the record names a run, so that it leaves the queue.
    print_line("  x Skipped run record " + std::to_string(position) + "/" + std::to_string(total) + ": " + *reason);
    if (const auto run_id = usable_run_id(op)) {
      const std::exception_ptr cancel = co_await report_failure(api, *run_id, "Unreadable run record: " + *reason);
      if (cancel) std::rethrow_exception(cancel);
    }
    ++counters.failed;
    co_return;
  }
  const RunRecord r = read_run_record(op, connection_metadata);
  const std::string& key = r.operation_key;
  print_line("--- Operation " + std::to_string(position) + "/" + std::to_string(total) + ": " + key +
             " (connection: " + r.connection_text + ") ---");

  const automation::Operation* operation = nullptr;
  try {
    operation = &automation::get_operation(key);
  } catch (const automation::OperationNotFound&) {
    operation = nullptr;
  }
  if (!operation) {
    print_line("  x Unknown operation: " + key);
    const std::string text = "Unknown operation: " + key;
    const std::exception_ptr cancel = co_await report_failure(api, r.run_id, text);
    if (cancel) std::rethrow_exception(cancel);
    ++counters.failed;
    co_return;
  }

  {
    // After a stop no run is claimed (those left stay pending).
    common::throw_if_stop_requested();
    std::exception_ptr claim_error;
    bool abandoned = false;  // a stop gave up the claim before it was answered
    try {
      co_await api.claim_operation(r.run_id);
    } catch (const common::StopRequested&) {
      abandoned = true;
      claim_error = std::current_exception();
    } catch (...) {
      claim_error = std::current_exception();
    }
    if (claim_error) {
      if (is_cancellation(claim_error)) std::rethrow_exception(claim_error);
      ++counters.failed;
      if (abandoned) {
        // Whether the backend took the claim is unknown: nothing is reported for a run
        // that may be another worker's, and it is not audited as claimed.
        print_line("  x Claim abandoned: " + error_text(claim_error) + " before the backend answered");
        std::rethrow_exception(claim_error);
      }
      print_line("  x Claim failed: " + error_text(claim_error));
      co_return;
    }
  }

  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  auto heartbeat = start_heartbeat(loop, api, r.run_id);

  std::string result_status = "FAILED";
  std::optional<std::string> result_error;
  // True while the failure of an unsuccessful workflow is being reported: if that report
  // fails, the run keeps the workflow's own error as its reason.
  bool reporting_workflow_error = false;
  std::exception_ptr failure;  // an ordinary failure of the run's steps
  std::exception_ptr escaped;  // what ends the pass after the final steps
  // A stop request that ended the run's steps before its workflow returned, and what the
  // run was doing then (the workflow names its own step).
  std::optional<common::StopRequested> stopped;
  std::string step = "preparing the browser";
  // True while the run's result is being reported: a stop that gives that report up
  // leaves the run without a further report (nothing is sent twice after a stop).
  bool reporting = false;
  bool report_abandoned = false;

  try {
    // Browser preparation, on the browser worker so the loop keeps sending heartbeats.
    Session* driver = co_await common::run_blocking([&]() -> Session* {
      common::throw_if_stop_requested();  // no browser is started after a stop
      Session& d = browser.initialize(r.integration, common::config().BROWSER_PROFILE_DIR);
      browser.cleanup_stale_overlay();
      if (!r.default_url.empty()) {
        browser.navigate_and_wait(r.default_url);
        if (auto message = _check_auth(d, r.integration)) throw std::runtime_error(*message);
      }
      browser.set_interaction_lock(true);
      if (r.artifact_dir && r.destructive) {
        const std::string before = (*r.artifact_dir / "before.png").string();
        browser.capture_screenshot(before);
        print_line("  Screenshot saved: " + before);
      }
      return &d;
    });

    automation::WorkflowContext context{automation::ConnectionInfo{r.default_url, r.integration}, driver,
                                        &browser, r.artifact_dir};
    std::optional<json> validated;
    if (operation->input_params_schema && truthy(r.params))
      validated = operation->input_params_schema->validate(r.params);

    // The workflow runs on the browser worker too: a workflow that blocks holds that
    // thread, never the loop.
    step = "running the workflow";
    automation::WorkflowResult result = co_await asio::co_spawn(
        common::browser_worker(),
        [&]() -> asio::awaitable<automation::WorkflowResult> {
          co_return co_await operation->workflow(context, validated);
        },
        asio::use_awaitable);

    if (result.success) {
      if (r.artifact_dir && r.destructive) {
        // The work is done: a missing "after" picture must not turn it into a failure.
        const std::string after = (*r.artifact_dir / "after.png").string();
        std::optional<std::string> shot_error = co_await common::run_blocking([&]() -> std::optional<std::string> {
          common::clock().sleep(2);
          try {
            browser.capture_screenshot(after);
            return std::nullopt;
          } catch (...) {
            return error_text(std::current_exception());
          }
        });
        if (shot_error)
          print_line("  ! Screenshot failed: " + after + ": " + *shot_error);
        else
          print_line("  Screenshot saved: " + after);
      }
      step = "reporting the result";
      reporting = true;
      co_await api.complete_operation(r.run_id, result.output);
      reporting = false;
      ++counters.completed;
      result_status = "COMPLETED";
      print_line("  OK: " + key + " completed successfully");
    } else {
      result_error = (result.error && !result.error->empty()) ? *result.error
                                                              : std::string("Workflow returned success=False");
      reporting_workflow_error = true;
      step = "reporting the result";
      reporting = true;
      co_await api.fail_operation(r.run_id, *result_error);
      reporting = false;
      reporting_workflow_error = false;
      ++counters.failed;
      print_line("  x " + key + ": " + *result_error);
    }
  } catch (const common::StopRequested& stop) {
    stopped = stop;
    report_abandoned = reporting;
  } catch (...) {
    failure = std::current_exception();
  }

  if (stopped) {
    // Reported failed like any failure, but only once its audit line is written (below);
    // the pass then ends without claiming more.
    ++counters.failed;
    // A workflow's own error whose report was given up stays the run's reason.
    if (!(report_abandoned && reporting_workflow_error))
      result_error = "Interrupted by " + stopped->name() + " while " + (stopped->step.empty() ? step : stopped->step);
    escaped = std::make_exception_ptr(*stopped);
  } else if (failure && is_cancellation(failure)) {
    escaped = failure;
  } else if (failure) {
    ++counters.failed;
    const std::string text = error_text(failure);
    if (!reporting_workflow_error) result_error = text;
    try {
      const std::exception_ptr cancel = co_await report_failure(api, r.run_id, *result_error);
      if (cancel) std::rethrow_exception(cancel);
      // A stop while the picture is taken still lets the run's line out first.
      std::exception_ptr stop_during_picture;
      if (r.artifact_dir) {
        try {
          co_await error_screenshot(browser, (*r.artifact_dir / "error.png").string());
        } catch (const common::StopRequested&) {
          stop_during_picture = std::current_exception();
        }
      }
      print_line("  x " + key + ": exception " + text);
      if (stop_during_picture) std::rethrow_exception(stop_during_picture);
    } catch (...) {
      escaped = std::current_exception();
    }
  }

  // Final steps: each one runs whatever happened before it, so the lock is always
  // released, the heartbeat always stopped and every claimed run audited once.
  if (escaped && is_cancellation(escaped)) co_await asio::this_coro::reset_cancellation_state();
  std::exception_ptr final_error;
  try {
    co_await common::run_blocking([&] { browser.set_interaction_lock(false); });
  } catch (...) {
    final_error = std::current_exception();
  }
  try {
    co_await stop_heartbeat(heartbeat);
  } catch (...) {
    if (!final_error) final_error = std::current_exception();
  }
  try {
    const auto now = common::clock().now();
    const double seconds = std::chrono::duration<double>(now - r.started_at).count();
    json entry = json::object();
    entry["timestamp"] = common::iso_utc(now);
    entry["operation_run_id"] = r.id;
    entry["operation_key"] = key;
    entry["connection_id"] = r.connection_id;
    entry["integration"] = r.integration;
    entry["params"] = r.params;
    entry["status"] = result_status;
    entry["error"] = result_error ? json(*result_error) : json(nullptr);
    entry["duration_seconds"] = common::py_round(seconds, 1);
    entry["artifacts"] = r.artifact_dir ? json(r.artifact_dir->string()) : json(nullptr);
    _write_audit_entry(entry);
  } catch (...) {
    if (!final_error) final_error = std::current_exception();
  }

  if (stopped) {
    // The audit line is there whatever the backend does now: one attempt, which the
    // backend client gives up a few seconds after the stop (a second stop: at once).
    // A report that the stop already gave up is not sent again.
    try {
      if (!report_abandoned) {
        const std::exception_ptr cancel = co_await report_failure(api, r.run_id, *result_error);
        if (cancel) std::rethrow_exception(cancel);
      }
      print_line("  x " + key + ": " + *result_error);
    } catch (...) {
      escaped = std::current_exception();
    }
  }

  if (escaped) std::rethrow_exception(escaped);
  if (final_error) std::rethrow_exception(final_error);
}

}  // namespace

// ---- the pass -------------------------------------------------------------------------

asio::awaitable<json> process_pending_operations(OperationsBackend& api, json connection_metadata) {
  print_line("Fetching pending operations...");
  json operations;
  {
    std::exception_ptr fetch_error;
    bool stopped = false;  // a stop request abandons the listing
    try {
      auto listing = co_await common::unless_stopped(api.get_pending_operations());
      stopped = !listing;
      if (listing) operations = std::move(*listing);
      if (!operations.is_null() && !operations.is_array())
        throw std::runtime_error("pending operations are not a list");
    } catch (...) {
      fetch_error = std::current_exception();
    }
    if (stopped) throw common::StopRequested{common::stop_signal()};
    if (fetch_error) {
      if (is_cancellation(fetch_error)) std::rethrow_exception(fetch_error);
      print_line("ERROR: Failed to fetch operations: " + error_text(fetch_error));
      co_return counts(0, 0, 1);
    }
  }
  if (operations.is_null() || operations.empty()) {
    print_line("No pending operations.");
    co_return counts(0, 0, 0);
  }

  const std::size_t total = operations.size();
  print_line("Found " + std::to_string(total) + " operation(s)");
  Counters counters;

  _cleanup_old_artifacts();

  std::unique_ptr<BrowserManager> browser = make_browser_manager();
  std::exception_ptr loop_error;
  try {
    for (std::size_t i = 0; i < total; ++i) {
      common::throw_if_stop_requested();  // after a stop no further run is claimed
      co_await handle_run(api, *browser, operations[i], i + 1, total, connection_metadata, counters);
    }
  } catch (...) {
    loop_error = std::current_exception();
  }

  if (loop_error && is_cancellation(loop_error)) co_await asio::this_coro::reset_cancellation_state();
  std::exception_ptr shutdown_error;
  try {
    co_await common::run_blocking([&] {
      // Shut down and destroyed on the browser worker, the one thread that drives it.
      std::unique_ptr<BrowserManager> owned = std::move(browser);
      owned->shutdown();
    });
  } catch (...) {
    shutdown_error = std::current_exception();
  }
  if (loop_error) std::rethrow_exception(loop_error);
  if (shutdown_error) std::rethrow_exception(shutdown_error);

  print_line("Summary: " + std::to_string(counters.completed) + " completed, " +
             std::to_string(counters.failed) + " failed");
  co_return counts(static_cast<std::int64_t>(total), counters.completed, counters.failed);
}

}  // namespace vellumgrid::actions
