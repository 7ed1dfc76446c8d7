// heartbeat_loop against the fake backend, pauses through the test clock.
#include <gmock/gmock.h>

#include "apilink_fixture.hpp"
#include "common/async.hpp"
#include "common/config.hpp"

namespace vellumgrid::actions::test {
namespace {

using ::testing::ElementsAre;

const std::string kBeat = "/agent-browser/operations/run-9/heartbeat";

// Scripts the answers for the one heartbeat path. A list with a single answer serves repeated
// beats as well, as the interval test shows with three requests.
json beat_route(json responses) {
  return json{{"routes", json::array({json{{"method", "POST"}, {"path", kBeat}, {"responses", responses}}})}};
}

class ApiLinkHeartbeatTest : public ApiLinkTest {
protected:
  // The value 7 differs from the retry pauses of 0 and 1 seconds, so a list of pauses shows where
  // each turn of the loop ended.
  void SetUp() override { common::config().HEARTBEAT_INTERVAL_SECONDS = 7; }
  // Sets the stop event at the pause with this index.
  void stop_at_pause(std::size_t index) {
    // The index starts at 0 and counts retry pauses as well as interval pauses, so a test must add
    // up both to choose where to stop.
    clock.on_pause = [this, index](std::size_t i, double) {
      if (i == index) stop.set();
    };
  }
  common::AsyncEvent stop;
};

TEST_F(ApiLinkHeartbeatTest, StopEventAlreadySetSendsNothing) {
  start_backend(beat_route(json::array({json::object()})));
  make_api();
  stop.set();
  run(heartbeat_loop(*api, "run-9", stop));
  // The loop has to look at the event before its first beat, not just after a pause.
  EXPECT_EQ(backend->request_count(), 0u);
  EXPECT_TRUE(clock.pauses().empty());
}

TEST_F(ApiLinkHeartbeatTest, BeatsAtTheIntervalReadAfreshUntilStopped) {
  start_backend(beat_route(json::array({json::object()})));
  make_api();
  clock.on_pause = [this](std::size_t i, double) {
    // The first pause has already begun with 7, so the new value shows from the second one: 7, 11,
    // 11. Each pause follows a beat, and stopping in the third leaves three requests.
    if (i == 0) common::config().HEARTBEAT_INTERVAL_SECONDS = 11;
    if (i == 2) stop.set();  // set during a pause: no further beat after it
  };
  run(heartbeat_loop(*api, "run-9", stop));
  EXPECT_THAT(clock.pauses(), ElementsAre(7, 11, 11));
  EXPECT_EQ(backend->request_count(), 3u);
  // The three beats share one connection, which shows that it is kept open across the pauses.
  EXPECT_EQ(backend->connections(), 1u);
  EXPECT_TRUE(lines().empty());
  for (const auto& r : backend->requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, kBeat);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ApiLinkHeartbeatTest, FailedBeatsPrintTheirLineAndTheLoopGoesOn) {
  // The 404 is not retried and uses up the first turn. The three 503 answers are the three
  // attempts of the second turn, and the empty object is the success of the third.
  start_backend(beat_route(json::parse(R"([{"status": 404}, {"status": 503}, {"status": 503}, {"status": 503}, {}])")));
  make_api();
  stop_at_pause(4);
  run(heartbeat_loop(*api, "run-9", stop));
  const std::string url = backend->base_url() + kBeat;
  EXPECT_THAT(lines(), ElementsAre("  ! Heartbeat failed: HTTP 404 Not Found for url '" + url + "'",
                                   "  ! API 503 (attempt 1), retrying in 0s", "  ! API 503 (attempt 2), retrying in 1s",
                                   "  ! Heartbeat failed: HTTP 503 Service Unavailable for url '" + url + "'"));
  // By turn: 7 after the 404; 0 and 1 between the attempts, then 7; and 7 after the success. The
  // last has index 4, where the stop is set.
  EXPECT_THAT(clock.pauses(), ElementsAre(7, 0, 1, 7, 7));
  EXPECT_EQ(backend->request_count(), 5u);
}

TEST_F(ApiLinkHeartbeatTest, UnreachableBackendGivesRetryLinesAndAFailureLineEachTurn) {
  testing::ClosedPort closed;
  // Built here instead of through make_api, because the address must be a port on which nothing
  // listens.
  api = std::make_unique<VellumgridAPILink>(closed.base_url(), "k", "ws");
  stop_at_pause(5);  // two turns: 0, 1, interval, 0, 1, interval
  run(heartbeat_loop(*api, "run-9", stop));
  const std::string text = "Could not connect to 127.0.0.1:" + std::to_string(closed.port()) + ": Connection refused";
  // Two retry lines for three attempts: the third failure ends the turn and gives the heartbeat
  // line instead.
  const std::vector<std::string> turn = {"  ! API request failed (attempt 1): " + text + ", retrying in 0s",
                                         "  ! API request failed (attempt 2): " + text + ", retrying in 1s",
                                         "  ! Heartbeat failed: " + text};
  std::vector<std::string> expected = turn;
  expected.insert(expected.end(), turn.begin(), turn.end());
  EXPECT_EQ(lines(), expected);
  EXPECT_THAT(clock.pauses(), ElementsAre(0, 1, 7, 0, 1, 7));
}

TEST_F(ApiLinkHeartbeatTest, CancelDuringABeatEndsTheLoopSilently) {
  start_backend(beat_route(json::parse(R"([{"action": "stall"}])")));
  make_api("k", "ws", HttpClientOptions{});
  // The request is counted although its answer stalls, so the cancel arrives while the beat is
  // still waiting.
  const auto out = run_and_cancel(heartbeat_loop(*api, "run-9", stop), [&] { return backend->request_count() == 1; });
  ASSERT_TRUE(is_cancelled(out));
  EXPECT_LT(out.took, 5s);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(clock.pauses().empty());
}

TEST_F(ApiLinkHeartbeatTest, CancelDuringAPauseEndsTheLoopAtOnce) {
  start_backend(beat_route(json::array({json::object()})));
  make_api();
  // Makes the pause last in real time, so that the cancel has something to interrupt; finishing
  // within 5 seconds shows that the 30 were not waited out.
  clock.real_seconds = 30;
  const auto out = run_and_cancel(heartbeat_loop(*api, "run-9", stop), [&] { return !clock.pauses().empty(); });
  ASSERT_TRUE(is_cancelled(out));
  EXPECT_LT(out.took, 5s);
  EXPECT_EQ(backend->request_count(), 1u);
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace vellumgrid::actions::test
