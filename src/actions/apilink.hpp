#pragma once
// Client of the service backend's operations API: list connections and pending runs,
// claim, complete and fail a run, send its heartbeats; every request retried on
// transient failures. Plus heartbeat_loop, which keeps a claimed run alive.
//
// All operations are awaitables for the program's one event loop; the client takes the
// executor of the first coroutine that uses it and must be destroyed before that loop.
// To cancel a call or heartbeat_loop, emit asio::cancellation_type::terminal on the slot
// it was spawned with (asio::bind_cancellation_slot), or race it with awaitable operators.
// The call then ends at once with Asio's operation_aborted system_error (is_cancellation),
// wherever it is: connecting, sending, reading or pausing between attempts. Cancellation
// is never a failure here: it is not printed, retried or caught.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "actions/http_client.hpp"
#include "common/interrupt.hpp"
#include "common/json.hpp"

namespace vellumgrid::common {
class AsyncEvent;
}

namespace vellumgrid::actions {

using common::json;

class VellumgridAPILink {
public:
  // Attempts per request, the first included.
  static constexpr int MAX_RETRIES = 3;
  // Pause before the next attempt, by the number (from 0) of the attempt that failed.
  static constexpr std::array<int, 3> RETRY_BACKOFF_SECONDS{0, 1, 2};
  // Once a stop is requested (common/interrupt.hpp) the program is on its way out: a
  // request is no longer retried, and it is given up (common::StopRequested) when it has
  // no answer STOP_REPORT_SECONDS after the stop, or, when it began later (the stopped
  // run's final report), STOP_REPORT_MIN_SECONDS after its own start if that is later.
  // A second stop request gives it up at once. Seconds of the program's clock.
  static constexpr double STOP_REPORT_SECONDS = common::STOP_GRACE_SECONDS;
  static constexpr double STOP_REPORT_MIN_SECONDS = common::STOP_GRACE_MIN_SECONDS;

  // Sends nothing; a wrong URL or key shows at the first request. Every trailing "/" of
  // base_url is dropped. The key only goes into the Authorization header (none when
  // empty). `options` replaces the time limits and pool size (tests, benchmarks).
  VellumgridAPILink(std::string base_url, std::string api_key, std::string workspace_id,
                    HttpClientOptions options = {});
  ~VellumgridAPILink();
  VellumgridAPILink(const VellumgridAPILink&) = delete;
  VellumgridAPILink& operator=(const VellumgridAPILink&) = delete;

  const std::string base_url;
  const std::string workspace_id;

  // Sends `method` to the absolute `url` until an answer in 2xx, which it returns.
  // Connection failures, time-outs, protocol failures and answers of 500 or more are
  // retried (a line "  ! API ..." and a pause before each retry); anything else, and the
  // last attempt's failure, is raised unchanged: ConnectError, TimeoutError,
  // ProtocolError, HttpStatusError, NetworkError, ClientClosedError, ... After a stop
  // request: no retry (the failure is raised at once), and common::StopRequested when
  // the request is given up unanswered (see STOP_REPORT_SECONDS).
  boost::asio::awaitable<HttpResponse> _request_with_retry(std::string method, std::string url,
                                                           RequestOptions options = {});

  // The decoded answers; std::nullopt when the backend answered JSON null. A body that
  // is not JSON raises DecodeError, JSON of another kind ResultTypeError.
  boost::asio::awaitable<std::optional<json>> get_connections();          // array
  boost::asio::awaitable<std::optional<json>> get_pending_operations();   // array
  boost::asio::awaitable<std::optional<json>> claim_operation(std::string operation_run_id);  // object
  // EncodeError, before anything is sent, when `output` has no JSON form.
  boost::asio::awaitable<std::optional<json>> complete_operation(std::string operation_run_id,
                                                                 json output);  // object
  boost::asio::awaitable<std::optional<json>> fail_operation(std::string operation_run_id,
                                                             std::string error);  // object
  // The answer's body is not read.
  boost::asio::awaitable<void> send_heartbeat(std::string operation_run_id);

  // Closes the pooled connections; every later request fails with ClientClosedError.
  boost::asio::awaitable<void> aclose();

  // Connections opened so far.
  std::size_t connections_opened() const;

private:
  std::string run_url(const std::string& operation_run_id, const char* action) const;
  boost::asio::awaitable<std::optional<json>> decoded(std::string method, std::string url,
                                                      RequestOptions options, json::value_t kind);

  std::unique_ptr<HttpClient> _client;
};

// Sends a heartbeat for the run, pauses HEARTBEAT_INTERVAL_SECONDS of the configuration
// (read before every pause) and repeats, until it finds `stop_event` set before a beat,
// a stop is requested (no beat goes out after it) or it is cancelled. A failed beat prints "  ! Heartbeat failed: <text>" and the loop goes
// on. `api` and `stop_event` are borrowed and must outlive the loop.
boost::asio::awaitable<void> heartbeat_loop(VellumgridAPILink& api, std::string operation_run_id,
                                            common::AsyncEvent& stop_event);

}  // namespace vellumgrid::actions
