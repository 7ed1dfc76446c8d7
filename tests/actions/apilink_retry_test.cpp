// The retry policy and the transport underneath it, against a real loopback server.
#include <gmock/gmock.h>

#include "apilink_fixture.hpp"
#include "common/interrupt.hpp"

#include <csignal>

namespace vellumgrid::actions::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Without the query, which the backend records apart from the path.
const std::string kPending = "/agent-browser/operations/pending";

// The responses are given in order and the last one repeats: a list with a single 502 answers all
// three attempts.
json pending_route(json responses) {
  return json{{"routes", json::array({json{{"method", "GET"}, {"path", kPending}, {"responses", responses}}})}};
}

// Runs the pending listing and hands back what it raised.
template <class E>
E expect_failure(ApiLinkTest& t, std::function<std::optional<json>()> call) {
  // Drops a returned value and catches just the expected type; any other exception passes through
  // and fails the test with its own text.
  try {
    call();
  } catch (const E& e) {
    return e;
  }
  // This records the failure but does not leave the function, and there is no E to return, so the
  // throw has to end the test.
  ADD_FAILURE() << "nothing of the expected type was raised";
  throw std::runtime_error("no failure");
}

// Starts no backend of its own, as each test scripts different answers. pending() needs a client
// from make_api first.
class ApiLinkRetryTest : public ApiLinkTest {
protected:
  std::optional<json> pending() { return run(api->get_pending_operations()); }
};

// The pause at position n follows attempt n + 1: 0 seconds after the first, 1 after the second. A
// third failed attempt is raised without a pause, as the tests below show.
TEST_F(ApiLinkRetryTest, ConstantsAreThreeAttemptsWithPausesZeroOneTwo) {
  EXPECT_EQ(VellumgridAPILink::MAX_RETRIES, 3);
  EXPECT_THAT(VellumgridAPILink::RETRY_BACKOFF_SECONDS, ElementsAre(0, 1, 2));
}

// All slashes at the end go, not just one: "/api//" is stored as "/api", and joining it with a
// path that starts with a slash gives exactly one between them.
TEST_F(ApiLinkRetryTest, TrailingSlashesOfTheBaseUrlAreDroppedAndPathsJoinWithOneSlash) {
  // Two routes, with and without the prefix, so that a wrongly joined path such as one with a
  // double slash matches neither.
  start_backend(json{{"routes", json::array({json{{"path", "/api/agent-browser/operations/pending"}, {"json", json::array()}},
                                             json{{"path", kPending}, {"json", json::array()}}})}});
  struct Case {
    std::string suffix, stored_suffix, path;
  };
  for (const Case& c : {Case{"/", "", kPending}, Case{"//", "", kPending}, Case{"/api//", "/api", "/api" + kPending},
                        Case{"/api", "/api", "/api" + kPending}}) {
    VellumgridAPILink link(backend->base_url() + c.suffix, "k", "ws");
    // The client exposes the URL in its shortened form, not as it was passed in.
    EXPECT_EQ(link.base_url, backend->base_url() + c.stored_suffix);
    EXPECT_EQ(run(link.get_pending_operations()), json::array());
    EXPECT_EQ(backend->requests().back().path, c.path) << c.suffix;
    run(link.aclose());
  }
}

// Two 503 answers use up two attempts and the third succeeds, so the caller gets the value and
// sees no error.
TEST_F(ApiLinkRetryTest, ServerErrorsAreRetriedWithTheirLinesAndPauses) {
  start_backend(pending_route(json::parse(R"([{"status": 503}, {"status": 503}, {"json": [{"id": "r1"}]}])")));
  make_api();
  EXPECT_EQ(pending(), json::parse(R"([{"id": "r1"}])"));
  EXPECT_THAT(lines(), ElementsAre("  ! API 503 (attempt 1), retrying in 0s", "  ! API 503 (attempt 2), retrying in 1s"));
  // The clock notes the seconds asked for, while the timer really waits real_seconds, which is 0
  // unless a test sets it. That is why the pause of 1 second does not slow the test.
  EXPECT_THAT(clock.pauses(), ElementsAre(0, 1));
  EXPECT_EQ(backend->request_count(), 3u);
}

// The list holds one answer, so all attempts get the 502 and the last one reaches the caller.
TEST_F(ApiLinkRetryTest, ThirdServerErrorIsRaisedWithCodeAndUrl) {
  start_backend(pending_route(json::parse(R"([{"status": 502}])")));
  make_api();
  const auto e = expect_failure<HttpStatusError>(*this, [&] { return pending(); });
  EXPECT_EQ(e.status_code(), 502);
  // The URL in the error is the full one that was requested, with its query.
  EXPECT_EQ(e.url(), backend->base_url() + kPending + "?workspace_id=ws-1");
  EXPECT_EQ(std::string(e.what()), "HTTP 502 Bad Gateway for url '" + e.url() + "'");
  // The attempt number counts from 1 and the seconds are those of the pause that follows it. The
  // third attempt has no line because it is raised.
  EXPECT_THAT(lines(), ElementsAre("  ! API 502 (attempt 1), retrying in 0s", "  ! API 502 (attempt 2), retrying in 1s"));
  EXPECT_THAT(clock.pauses(), ElementsAre(0, 1));
  EXPECT_EQ(backend->request_count(), 3u);
}

// Sending these again would bring the same answer, so they are raised at once. The Location header
// gives a client that follows redirects somewhere to go, which would show up as a second request.
TEST_F(ApiLinkRetryTest, ClientErrorsAndRedirectsAreRaisedAfterOneAttempt) {
  for (int status : {400, 401, 404, 409, 301, 302, 307}) {
    // A new backend for each status, so that its request count starts at zero.
    start_backend(json{{"routes", json::array({json{{"path", kPending},
                                                    {"status", status},
                                                    {"headers", {{"Location", "/elsewhere"}}},
                                                    {"json", {{"detail", "no"}}}}})}});
    make_api("secret-key-123");
    // Printer and clock live as long as the test, so they are emptied here to keep each status
    // from seeing what an earlier one left.
    printer.clear();
    clock.clear_pauses();
    const auto e = expect_failure<HttpStatusError>(*this, [&] { return pending(); });
    EXPECT_EQ(e.status_code(), status);
    EXPECT_EQ(e.response().body, R"({"detail":"no"})");
    EXPECT_THAT(std::string(e.what()), Not(HasSubstr("secret-key-123")));
    EXPECT_TRUE(lines().empty()) << status;
    EXPECT_TRUE(clock.pauses().empty()) << status;
    ASSERT_EQ(backend->request_count(), 1u) << "redirects are not followed: " << status;
    run(api->aclose());
  }
}

// No backend runs here, so the client is built directly: make_api would need backend->base_url().
TEST_F(ApiLinkRetryTest, RefusedConnectionsAreRetriedThenRaised) {
  testing::ClosedPort closed;
  VellumgridAPILink link(closed.base_url(), "k", "ws");
  try {
    run(link.get_pending_operations());
    FAIL() << "no failure";
  } catch (const ConnectError& e) {
    // The exception and both retry lines must carry this same text.
    const std::string text = "Could not connect to 127.0.0.1:" + std::to_string(closed.port()) + ": Connection refused";
    EXPECT_EQ(std::string(e.what()), text);
    EXPECT_THAT(lines(), ElementsAre("  ! API request failed (attempt 1): " + text + ", retrying in 0s",
                                     "  ! API request failed (attempt 2): " + text + ", retrying in 1s"));
  }
  EXPECT_THAT(clock.pauses(), ElementsAre(0, 1));
}

// All kinds of failure share one attempt counter. The dropped connection is attempt 1, so the 503
// is attempt 2 and gets the pause of 1 second; separate counters would print attempt 1 twice.
TEST_F(ApiLinkRetryTest, ProtocolFailureThenServerErrorThenSuccess) {
  start_backend(pending_route(json::parse(R"([{"action": "close"}, {"status": 503}, {"json": []}])")));
  make_api();
  EXPECT_EQ(pending(), json::array());
  EXPECT_THAT(lines(), ElementsAre("  ! API request failed (attempt 1): Server disconnected without sending a response (" +
                                       host_port(*backend) + "), retrying in 0s",
                                   "  ! API 503 (attempt 2), retrying in 1s"));
  EXPECT_EQ(backend->request_count(), 3u);
}

// make_api uses the quick limits, with 0.3 seconds for reading, so three stalled attempts take
// about 0.9 seconds.
TEST_F(ApiLinkRetryTest, ReadTimeoutIsRetriedThenRaised) {
  start_backend(pending_route(json::parse(R"([{"action": "stall"}])")));
  make_api();
  const auto e = expect_failure<TimeoutError>(*this, [&] { return pending(); });
  const std::string text = "Timed out reading the response from " + host_port(*backend);
  EXPECT_EQ(std::string(e.what()), text);
  EXPECT_THAT(lines(), ElementsAre("  ! API request failed (attempt 1): " + text + ", retrying in 0s",
                                   "  ! API request failed (attempt 2): " + text + ", retrying in 1s"));
  EXPECT_EQ(backend->request_count(), 3u);
}

// On a fresh connection a reset is raised at once. The second scripted answer would let a retry
// succeed, so a wrong retry would show up as a missing failure.
TEST_F(ApiLinkRetryTest, ConnectionResetOnAnEstablishedConnectionIsNotRetried) {
  start_backend(pending_route(json::parse(R"([{"action": "reset"}, {"json": []}])")));
  make_api();
  expect_failure<NetworkError>(*this, [&] { return pending(); });
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(backend->request_count(), 1u);
}

// A request written on a kept-alive connection may have been acted on when the server
// drops it unanswered: it is sent again only as a counted attempt, with its line.
TEST_F(ApiLinkRetryTest, UnansweredRequestOnAReusedConnectionIsACountedAttempt) {
  const std::string claim = "/agent-browser/operations/r1/claim";
  for (const char* action : {"close", "reset"}) {
    SCOPED_TRACE(action);
    // The listing is answered so that its connection is kept. The claim is then dropped once and
    // answered with an empty object the second time.
    start_backend(json{{"routes", json::array({json{{"path", kPending}, {"json", json::array()}},
                                               json{{"path", claim},
                                                    {"responses", json::array({json{{"action", action}},
                                                                               json{{"json", json::object()}}})}}})}});
    make_api();
    printer.clear();
    clock.clear_pauses();
    // Has to come before the claim: it opens the connection that the claim then reuses.
    EXPECT_EQ(pending(), json::array());
    EXPECT_EQ(run(api->claim_operation("r1")), json::object());
    // Both actions give the same text here, while a reset on a fresh connection is a NetworkError
    // without a retry.
    EXPECT_THAT(lines(), ElementsAre("  ! API request failed (attempt 1): Server disconnected without sending a "
                                     "response (" + host_port(*backend) + "), retrying in 0s"));
    EXPECT_THAT(clock.pauses(), ElementsAre(0));
    const auto requests = backend->requests();
    // In order: the listing, the claim without an answer, and the claim sent again. The check also
    // guards the indexes below.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].connection, requests[0].connection) << "the claim went out on the kept-alive connection";
    EXPECT_EQ(requests[2].path, claim);
    run(api->aclose());
  }
}

// The answer takes 0.15 seconds, half of the 0.3 second read limit.
TEST_F(ApiLinkRetryTest, SlowAnswerWithinTheReadLimitIsNotAFailure) {
  start_backend(pending_route(json::parse(R"([{"delay": 0.15, "json": []}])")));
  make_api();
  EXPECT_EQ(pending(), json::array());
  EXPECT_TRUE(lines().empty());
}

TEST_F(ApiLinkRetryTest, WaitingForAPooledConnectionHasItsOwnLimit) {
  start_backend(json::parse(R"({"routes": [{"path": "/stall", "action": "stall"}, {"path": "/ok", "json": {}}]})"));
  HttpClientOptions options;
  // The last value, 0.2, limits the wait for a free connection; the second, 10, limits reading.
  // Three waits take about 0.6 seconds, so the stalled request still holds the connection when the
  // other one gives up.
  options.limits = {2, 10, 2, 0.2};
  // With a single connection allowed, the second request has to wait and cannot open its own.
  options.max_connections = 1;
  make_api("k", "ws", options);
  // One request holds the only connection; another one cannot get it in time.
  asio::cancellation_signal stop_stalled;
  // Spawned first so that it takes the connection. Its completion is ignored, and the slot lets
  // the other request's handler end it.
  asio::co_spawn(io, api->_request_with_retry("GET", backend->base_url() + "/stall"),
                 asio::bind_cancellation_slot(stop_stalled.slot(), [](std::exception_ptr, auto&&...) {}));
  std::exception_ptr waited;
  asio::co_spawn(io, api->_request_with_retry("GET", backend->base_url() + "/ok"),
                 [&](std::exception_ptr e, auto&&...) {
                   // Keeps the error for the checks below, then cancels the stalled request;
                   // otherwise that one would hold the loop until its own limits ran out.
                   waited = e;
                   stop_stalled.emit(asio::cancellation_type::terminal);
                 });
  // No restart is needed, as the loop has not run before in this test. It returns as soon as both
  // requests have ended.
  io.run_for(10s);
  // Rethrowing an empty exception_ptr is undefined, so the test has to stop here if there was no
  // error.
  ASSERT_TRUE(waited);
  try {
    std::rethrow_exception(waited);
  } catch (const TimeoutError& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("Timed out waiting for a free connection"));
  }
  // Waiting in vain for a connection is retried like other timeouts: two lines for three attempts.
  // The cancelled request adds none.
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_EQ(backend->connections(), 1u);
  // The cancelled request gave its slot back.
  EXPECT_EQ(run(api->_request_with_retry("GET", backend->base_url() + "/ok")).status_code, 200);
}

// Sorts odd answers by where they fail: broken HTTP framing is "protocol", an error status is
// "status", a body that is not valid JSON is "decode", and valid JSON of the wrong kind is "type".
TEST_F(ApiLinkRetryTest, GarbageAnswersGiveTypedFailures) {
  const std::string big_header = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n";
  // Valid JSON, but 100000 levels deep: a reader that calls itself for each level could run out of
  // stack. Here it has to come back as an ordinary value.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    json answer;
    const char* expected;  // type of failure, or "value"
  };
  // The binary case passes its length of 4 because the text starts with a zero byte and would
  // otherwise be empty. In "short body" two bytes arrive where ten were announced. In "until
  // close" no length is given, so the end of the connection ends the body and [7] is complete. The
  // 100 answer is provisional and is skipped in favour of the 200 after it.
  const std::vector<Case> cases = {
      {"not HTTP", {{"action", "raw"}, {"raw", "hello there\r\n\r\n"}}, "protocol"},
      {"binary", {{"action", "raw"}, {"raw", std::string("\x00\xff\x13\x37", 4)}}, "protocol"},
      {"short body", {{"action", "raw"}, {"raw", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[]"}}, "protocol"},
      {"truncated", {{"action", "truncate"}, {"json", json::array({1, 2, 3, 4})}}, "protocol"},
      {"bad length", {{"action", "raw"}, {"raw", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n[]"}}, "protocol"},
      {"bad chunk", {{"action", "raw"}, {"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}}, "protocol"},
      {"huge header", {{"action", "raw"}, {"raw", big_header}}, "protocol"},
      // The server closes after a raw answer; saying so keeps the retries off that connection.
      {"odd status",
       {{"action", "raw"}, {"raw", "HTTP/1.1 999 Odd\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]"}},
       "status"},
      {"html", {{"body", "<html>oops</html>"}}, "decode"},
      {"empty", {{"body", ""}}, "decode"},
      {"bad UTF-8", {{"body", "[\"\xff\"]"}}, "decode"},
      {"object", {{"json", json::object()}}, "type"},
      {"number", {{"json", 5}}, "type"},
      {"null", {{"json", nullptr}}, "null"},
      {"deep nesting", {{"body", deep}}, "value"},
      {"until close", {{"action", "raw"}, {"raw", "HTTP/1.1 200 OK\r\n\r\n[7]"}}, "value"},
      {"informational first", {{"action", "raw"}, {"raw", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]"}}, "value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single answer repeats, so each retry meets the same garbage and the final failure has the
    // same type as the first.
    start_backend(pending_route(json::array({c.answer})));
    make_api();
    std::string got = "value";
    try {
      const auto value = pending();
      if (!value) got = "null";
    } catch (const ProtocolError&) {
      got = "protocol";
    } catch (const HttpStatusError&) {
      got = "status";
    } catch (const DecodeError&) {
      got = "decode";
    } catch (const ResultTypeError&) {
      got = "type";
    }
    EXPECT_EQ(got, c.expected);
    // Only transport failures and 5xx are sent again; a body is never the reason.
    const std::size_t expected_requests = (got == "protocol" || got == "status") ? 3 : 1;
    EXPECT_EQ(backend->request_count(), expected_requests);
    run(api->aclose());
  }
}

// The retry line appears before the pause, so waiting for it and then a little longer places the
// cancellation inside the pause.
TEST_F(ApiLinkRetryTest, CancelDuringARetryPauseEndsAtOnce) {
  start_backend(pending_route(json::parse(R"([{"status": 503}])")));
  make_api();
  // The line still says 0s, because it shows the seconds asked for and not what the timer waits. A
  // pause that ignored the cancellation would outlast the 20 seconds of run_and_cancel and leave
  // the outcome unfinished.
  clock.real_seconds = 30;  // the pause would really last
  const auto out = run_and_cancel(api->get_pending_operations(), [&] { return !lines().empty(); });
  ASSERT_TRUE(is_cancelled(out));
  EXPECT_LT(out.took, 5s);
  EXPECT_THAT(lines(), ElementsAre("  ! API 503 (attempt 1), retrying in 0s"));
  EXPECT_EQ(backend->request_count(), 1u);
}

// Cancelling must not be taken for a failed attempt: no retry line appears and no second request
// is sent.
TEST_F(ApiLinkRetryTest, CancelDuringARequestEndsAtOnceAndTheClientStaysUsable) {
  start_backend(json::parse(R"({"routes": [{"path": "/agent-browser/operations/pending", "responses": [{"action": "stall"}, {"json": []}]}]})"));
  HttpClientOptions options;  // the standard limits: only the cancellation can end it
  make_api("k", "ws", options);
  // Cancels after the backend has received the request, so the client is then waiting for an
  // answer.
  const auto out = run_and_cancel(api->get_pending_operations(), [&] { return backend->request_count() == 1; });
  ASSERT_TRUE(is_cancelled(out));
  EXPECT_LT(out.took, 5s);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(backend->request_count(), 1u);
  EXPECT_EQ(pending(), json::array());
  // A late answer to the cancelled request could still arrive on the old connection and be taken
  // for the answer to the next one.
  EXPECT_EQ(backend->connections(), 2u) << "the abandoned connection is not reused";
}

// Closing is final for a client: the later call fails before anything is sent, and without a
// retry.
TEST_F(ApiLinkRetryTest, ACallAfterAcloseFails) {
  start_backend(pending_route(json::parse(R"([{"json": []}])")));
  make_api();
  EXPECT_EQ(pending(), json::array());
  run(api->aclose());
  expect_failure<ClientClosedError>(*this, [&] { return pending(); });
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(backend->request_count(), 1u);
}

// In turn: no http scheme in front, a scheme that is not HTTP, no host, a port above 65535, and a
// space in the host. Building the client succeeds in each case; the error comes with the first
// call.
TEST_F(ApiLinkRetryTest, InvalidBaseUrlFailsWithoutRetry) {
  for (const char* url : {"localhost:8000", "ftp://127.0.0.1:1", "http://", "http://127.0.0.1:99999", "http://a b"}) {
    VellumgridAPILink link(url, "k", "ws");
    EXPECT_THROW(run(link.get_pending_operations()), InvalidUrlError) << url;
  }
  EXPECT_TRUE(lines().empty());
}

// After a stop request nothing is retried, and a request without an answer is given up
// STOP_REPORT_SECONDS after the stop (here the test clock's 0.3 s); a second stop gives
// it up at once.
TEST_F(ApiLinkRetryTest, AStopEndsRetriesAndGivesUpAnUnansweredRequest) {
  // r1 gets no answer at all. r2 gets a 503, which would be retried if no stop had been requested.
  start_backend(json{{"routes", json::array({json{{"method", "POST"},
                                                  {"path", "/agent-browser/operations/r1/fail"},
                                                  {"action", "stall"}},
                                             json{{"method", "POST"},
                                                  {"path", "/agent-browser/operations/r2/fail"},
                                                  {"status", 503}}})}});
  // Limits of 30 seconds, so that a timeout cannot end the request before the stop does.
  HttpClientOptions patient;
  patient.limits = {30, 30, 30, 30};
  make_api("k", "ws-1", patient);
  clock.real_seconds = 0.3;
  // The stop state is shared by the whole process, so it is cleared first and the request below
  // counts as the first stop.
  common::clear_stop_for_tests();
  common::request_stop(SIGTERM);
  // Runs a report that must end in StopRequested and returns the seconds it took, so the checks
  // below can tell a wait from an immediate end.
  const auto given_up_after = [&](const std::string& run_id) {
    const auto start = std::chrono::steady_clock::now();
    bool stopped = false;
    try {
      run(api->fail_operation(run_id, "x"));
    } catch (const common::StopRequested& stop) {
      // Also holds for the last call, made after a SIGINT: the exception keeps naming the first
      // signal.
      stopped = stop.signal == SIGTERM;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_TRUE(stopped) << run_id;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  const double first = given_up_after("r1");
  // Slightly under the 0.3 seconds of the clock to allow for timer tolerance, yet enough to show
  // that the request was given its time and not dropped at once.
  EXPECT_GE(first, 0.25);
  EXPECT_LT(first, 5.0);

  // One attempt, no retry line, no pause.
  expect_failure<HttpStatusError>(*this, [&] { return run(api->fail_operation("r2", "x")); });
  std::size_t r2 = 0;
  // The log also holds the request for r1, so the ones for r2 are counted by path, each match
  // adding 1.
  for (const auto& r : backend->requests()) r2 += r.path == "/agent-browser/operations/r2/fail";
  EXPECT_EQ(r2, 1u);
  EXPECT_TRUE(lines().empty());

  common::request_stop(SIGINT);
  // Below the 0.3 seconds of the clock, so the normal wait after a stop cannot be what ended it.
  EXPECT_LT(given_up_after("r1"), 0.2);
  // Without this, later tests in the same process would start with a stop already requested and
  // would not retry.
  common::clear_stop_for_tests();
}

}  // namespace
}  // namespace vellumgrid::actions::test
