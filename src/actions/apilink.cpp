/*
 * Turns operations on agent runs into JSON-over-HTTP calls and decides what happens when one
 * fails. A call builds its URL and body, passes through _request_with_retry, and its answer is
 * checked in decoded; heartbeats skip that last step. Each attempt races the send against a stop
 * deadline, so a program on its way out does not hang on a silent backend. heartbeat_loop sits on
 * top and turns a failed beat into a printed line. The calls share one HttpClient, which carries
 * the headers and the connections.
 */
#include "actions/apilink.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <exception>

#include "common/async.hpp"
#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/interrupt.hpp"
#include "common/printer.hpp"

namespace vellumgrid::actions {

namespace asio = boost::asio;

namespace {

constexpr const char* kOperationsPath = "/agent-browser/operations/";

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Headers default_headers(const std::string& api_key) {
  Headers headers{{"Content-Type", "application/json"}};
  if (!api_key.empty()) headers.emplace_back("Authorization", "Bearer " + api_key);
  return headers;
}

// A run id as exactly one path segment: everything outside the unreserved characters is
// escaped, and "." or ".." (which a server would resolve as a relative step) as well.
std::string encode_segment(const std::string& text) {
  // Dots belong to the unreserved characters, so encode would leave these two ids as they are.
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// Wording for the ResultTypeError text. The three number kinds read alike; null and discarded
// values are dealt with in decoded before this is called.
const char* kind_name(json::value_t kind) {
  switch (kind) {
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    default:
      return "another value";
  }
}

// Text that is certain to have a JSON form: invalid UTF-8 sequences become U+FFFD.
std::string valid_utf8(const std::string& text) {
  // A plain dump throws on invalid UTF-8. Dumping with replacement and parsing back gives a string
  // that later dumps accept: the bytes 61 FF 62 come back as "a", U+FFFD, "b".
  const std::string literal = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  return json::parse(literal).get<std::string>();
}

int backoff_for(int attempt) {
  // Attempts past the end of the table reuse its last entry, so the index stays in range if
  // MAX_RETRIES grows. With three attempts, the pauses are 0 s after attempt 0 and 1 s after
  // attempt 1.
  const int last = static_cast<int>(VellumgridAPILink::RETRY_BACKOFF_SECONDS.size()) - 1;
  return VellumgridAPILink::RETRY_BACKOFF_SECONDS[std::min(attempt, last)];
}

using SteadyClock = std::chrono::steady_clock;

// Converts seconds of the program's clock into steady clock ticks, so the deadlines can be
// compared with SteadyClock time points.
SteadyClock::duration clock_seconds(double seconds) {
  return std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(common::clock().timer_seconds(seconds)));
}

// Ends when a request that began at `started` is to be given up because of a stop
// request (see STOP_REPORT_SECONDS); never while no stop is requested.
asio::awaitable<void> stop_bound(SteadyClock::time_point started) {
  co_await common::async_wait_for_stop();
  // The later bound wins: a request already under way at the stop is normally held to the first,
  // while one begun long after the stop still gets its minimum time from its own start.
  const auto deadline = std::max(common::stop_time() + clock_seconds(VellumgridAPILink::STOP_REPORT_SECONDS),
                                 started + clock_seconds(VellumgridAPILink::STOP_REPORT_MIN_SECONDS));
  co_await common::async_wait_until_or_second_stop(deadline);
}

// One attempt, unless a stop request gives it up first (which cancels it): then
// common::StopRequested.
asio::awaitable<HttpResponse> send_unless_given_up(HttpClient& client, const PreparedRequest& request) {
  const auto started = SteadyClock::now();
  const auto ex = co_await asio::this_coro::executor;
  // wait_for_one cancels the loser but resumes only when both coroutines have ended, so the
  // references to client and request stay valid for the send.
  auto [order, send_error, answer, bound_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, client.send(request), asio::deferred),
                                                       asio::co_spawn(ex, stop_bound(started), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  // Index 1 is stop_bound. If it ended with an error it was cancelled or failed rather than
  // reaching its deadline, and the outcome of the send decides instead.
  if (order[0] == 1 && !bound_error) throw common::StopRequested{common::stop_signal()};
  if (send_error) std::rethrow_exception(send_error);
  co_return std::move(answer);
}

}  // namespace

VellumgridAPILink::VellumgridAPILink(std::string base_url, std::string api_key, std::string workspace_id,
                                     HttpClientOptions options)
    : base_url(strip_trailing_slashes(std::move(base_url))),
      workspace_id(std::move(workspace_id)),
      _client(std::make_unique<HttpClient>(default_headers(api_key), options)) {}

VellumgridAPILink::~VellumgridAPILink() = default;

asio::awaitable<HttpResponse> VellumgridAPILink::_request_with_retry(std::string method, std::string url,
                                                                     RequestOptions options) {
  // Built once and outside the try block: attempts send the same request, and a failure to build
  // it is raised without a retry.
  const PreparedRequest request = prepare_request(std::move(method), std::move(url), options);
  // Set before every break below, so the rethrow after the loop always has an exception to raise.
  std::exception_ptr last_failure;
  for (int attempt = 0; attempt < MAX_RETRIES; ++attempt) {
    const bool last_attempt = attempt == MAX_RETRIES - 1;
    std::optional<HttpResponse> response;
    std::string transport_failure;
    // C++ forbids co_await inside a catch handler, so the handler only records the failure and the
    // pause happens after it.
    bool transport_failed = false;
    try {
      response = co_await send_unless_given_up(*_client, request);
    } catch (const NetworkError&) {
      throw;  // an established connection broke: not one of the transient kinds
    } catch (const TransportError& e) {
      transport_failed = true;
      transport_failure = e.what();
      last_failure = std::current_exception();
    }

    // After a stop nothing is retried.
    if (transport_failed) {
      if (last_attempt || common::stop_requested()) break;
      const int delay = backoff_for(attempt);
      common::print_line("  ! API request failed (attempt " + std::to_string(attempt + 1) + "): " +
                         transport_failure + ", retrying in " + std::to_string(delay) + "s");
      // A stop during the pause ends it, and the request with the failure.
      if (co_await common::async_sleep_or_stop(delay)) break;
      continue;
    }

    if (response->status_code >= 200 && response->status_code <= 299) co_return std::move(*response);
    HttpStatusError failure(std::move(*response));
    // A 404 is raised on the first attempt, as is a redirect status that gets this far; a 503 is
    // retried after attempts 0 and 1 and raised after attempt 2.
    if (failure.status_code() < 500 || last_attempt || common::stop_requested()) throw failure;
    const int delay = backoff_for(attempt);
    common::print_line("  ! API " + std::to_string(failure.status_code()) + " (attempt " +
                       std::to_string(attempt + 1) + "), retrying in " + std::to_string(delay) + "s");
    // Moved from only after the message above has read its status code.
    last_failure = std::make_exception_ptr(std::move(failure));
    if (co_await common::async_sleep_or_stop(delay)) break;
  }
  std::rethrow_exception(last_failure);
}

// The id "a/b" with the action "claim" gives base_url followed by
// "/agent-browser/operations/a%2Fb/claim".
std::string VellumgridAPILink::run_url(const std::string& operation_run_id, const char* action) const {
  return base_url + kOperationsPath + encode_segment(operation_run_id) + "/" + action;
}

asio::awaitable<std::optional<json>> VellumgridAPILink::decoded(std::string method, std::string url,
                                                                RequestOptions options, json::value_t kind) {
  const HttpResponse response = co_await _request_with_retry(std::move(method), std::move(url), std::move(options));
  // With exceptions off, malformed text, an empty body included, yields a discarded value instead
  // of throwing.
  json value = json::parse(response.body, nullptr, false);
  if (value.is_discarded()) {
    throw DecodeError("Response for " + response.url + " is not valid JSON");
  }
  // Must come before the kind check, which would otherwise report null as a wrong type.
  if (value.is_null()) co_return std::nullopt;
  if (value.type() != kind) {
    throw ResultTypeError("Response for " + response.url + " is " + kind_name(value.type()) + ", expected " +
                          kind_name(kind));
  }
  co_return std::optional<json>(std::move(value));
}

asio::awaitable<std::optional<json>> VellumgridAPILink::get_connections() {
  RequestOptions options;
  options.params = {{"workspace_id", workspace_id}};
  co_return co_await decoded("GET", base_url + kOperationsPath + "connections", std::move(options),
                             json::value_t::array);
}

asio::awaitable<std::optional<json>> VellumgridAPILink::get_pending_operations() {
  RequestOptions options;
  options.params = {{"workspace_id", workspace_id}};
  co_return co_await decoded("GET", base_url + kOperationsPath + "pending", std::move(options),
                             json::value_t::array);
}

// The id is taken by value because an awaitable starts only when awaited; the coroutine frame then
// owns the text.
asio::awaitable<std::optional<json>> VellumgridAPILink::claim_operation(std::string operation_run_id) {
  RequestOptions options;
  options.json = json{{"worker_id", common::config().MACHINE_ID}};
  co_return co_await decoded("POST", run_url(operation_run_id, "claim"), std::move(options), json::value_t::object);
}

asio::awaitable<std::optional<json>> VellumgridAPILink::complete_operation(std::string operation_run_id,
                                                                           json output) {
  RequestOptions options;
  options.json = json{{"output", std::move(output)}};
  co_return co_await decoded("POST", run_url(operation_run_id, "complete"), std::move(options),
                             json::value_t::object);
}

asio::awaitable<std::optional<json>> VellumgridAPILink::fail_operation(std::string operation_run_id,
                                                                       std::string error) {
  // Failure texts come from pages and exceptions; a stray byte must not cost the report.
  RequestOptions options;
  options.json = json{{"error", valid_utf8(error)}};
  co_return co_await decoded("POST", run_url(operation_run_id, "fail"), std::move(options), json::value_t::object);
}

asio::awaitable<void> VellumgridAPILink::send_heartbeat(std::string operation_run_id) {
  // A beat gets the same retries and pauses as other requests, so it can take several attempts
  // before it counts as failed.
  co_await _request_with_retry("POST", run_url(operation_run_id, "heartbeat"));
}

asio::awaitable<void> VellumgridAPILink::aclose() { co_await _client->aclose(); }

std::size_t VellumgridAPILink::connections_opened() const { return _client->connections_opened(); }

asio::awaitable<void> heartbeat_loop(VellumgridAPILink& api, std::string operation_run_id,
                                     common::AsyncEvent& stop_event) {
  for (;;) {
    // Tested only between beats: an event set during the pause is noticed once the pause is over.
    if (stop_event.is_set() || common::stop_requested()) co_return;
    std::optional<std::string> failure;
    try {
      co_await api.send_heartbeat(operation_run_id);
    } catch (const std::exception& e) {
      // Swallowing a cancellation here would keep the loop running after its owner ended it.
      if (is_cancellation(e)) throw;
      failure = e.what();
    }
    if (failure) common::print_line("  ! Heartbeat failed: " + *failure);
    // Pausing after the beat sends the first one at once and spaces beats by the interval plus the
    // time the request took.
    co_await common::async_sleep(common::config().HEARTBEAT_INTERVAL_SECONDS);
  }
}

}  // namespace vellumgrid::actions
