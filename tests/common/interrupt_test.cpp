// The stop flag: real signals raise it, pauses and waits end as soon as it is up.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/async.hpp"
#include "common/clock.hpp"
#include "common/interrupt.hpp"

namespace vellumgrid::common {
namespace {

using std::chrono::steady_clock;

// The runner may have been started with some of these ignored (nohup): the tests start
// from the defaults, as the programs they stand for do. Before main, so before anything
// notes how the process started.
const bool kDefaultSignals = [] {
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
  return true;
}();

double seconds_since(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

class StopFlagTest : public ::testing::Test {
protected:
  void SetUp() override { clear_stop_for_tests(); }
  void TearDown() override { clear_stop_for_tests(); }
};

TEST_F(StopFlagTest, EachStopSignalRaisesTheFlagAndIsNamed) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    clear_stop_for_tests();
    InterruptScope scope;
    ASSERT_FALSE(stop_requested());
    ::kill(::getpid(), sig);
    // Delivered to some thread of ours before kill returns for a single-threaded
    // process; allow for scheduling all the same.
    for (int i = 0; i < 100 && !stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(stop_requested());
    EXPECT_EQ(stop_signal(), sig);
    EXPECT_EQ(signal_name(sig), sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP");
    try {
      throw_if_stop_requested();
      ADD_FAILURE() << "no StopRequested";
    } catch (const StopRequested& stop) {
      EXPECT_EQ(stop.signal, sig);
    }
  }
}

TEST_F(StopFlagTest, TheFirstSignalIsTheOneReported) {
  request_stop(SIGTERM);
  request_stop(SIGINT);
  EXPECT_EQ(stop_signal(), SIGTERM);
}

// A second stop request is told apart: it ends what the first one still waits for.
TEST_F(StopFlagTest, ASecondStopIsCountedAndWakesItsOwnWaits) {
  EXPECT_EQ(stop_time(), steady_clock::time_point::max());
  const auto before = steady_clock::now();
  request_stop(SIGTERM);
  EXPECT_EQ(stop_count(), 1);
  EXPECT_FALSE(second_stop_requested());
  EXPECT_GE(stop_time(), before);
  EXPECT_LE(stop_time(), steady_clock::now());

  boost::asio::io_context io;
  std::optional<bool> ended_by_second;
  const auto start = steady_clock::now();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        ended_by_second = co_await async_wait_until_or_second_stop(steady_clock::now() + std::chrono::seconds(20));
      },
      boost::asio::detached);
  std::thread second([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    request_stop(SIGINT);
  });
  io.run();
  second.join();
  EXPECT_EQ(ended_by_second, std::optional<bool>(true));
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_EQ(stop_count(), 2);
  EXPECT_TRUE(second_stop_requested());
  EXPECT_EQ(stop_signal(), SIGTERM);

  // Without a second stop, the deadline ends the wait.
  clear_stop_for_tests();
  request_stop(SIGTERM);
  boost::asio::io_context io2;
  std::optional<bool> ended;
  boost::asio::co_spawn(
      io2,
      [&]() -> boost::asio::awaitable<void> {
        ended = co_await async_wait_until_or_second_stop(steady_clock::now() + std::chrono::milliseconds(50));
      },
      boost::asio::detached);
  io2.run();
  EXPECT_EQ(ended, std::optional<bool>(false));
}

TEST_F(StopFlagTest, ClockPauseEndsWhenAnotherThreadAsksToStop) {
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    request_stop(SIGTERM);
  });
  const auto start = steady_clock::now();
  RealClock().sleep(30);
  const double took = seconds_since(start);
  stopper.join();
  EXPECT_LT(took, 5.0);
  EXPECT_GE(took, 0.05);

  // Once up, the flag ends every later pause at once, scaled clocks included.
  const auto again = steady_clock::now();
  ScaledClock(1.0).sleep(30);
  EXPECT_TRUE(wait_for_stop(30));
  EXPECT_LT(seconds_since(again), 1.0);
}

TEST_F(StopFlagTest, WaitWithoutAStopTakesItsTime) {
  const auto start = steady_clock::now();
  EXPECT_FALSE(wait_for_stop(0.2));
  EXPECT_GE(seconds_since(start), 0.19);
}

TEST_F(StopFlagTest, LoopSleepEndsOnStopAndPlainSleepDoesNot) {
  asio::io_context io;
  bool stopped = false;
  double took = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto start = steady_clock::now();
        stopped = co_await async_sleep_or_stop(30);
        took = seconds_since(start);
      },
      asio::detached);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    request_stop(SIGHUP);
  });
  io.run();
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_LT(took, 5.0);

  // A plain timer does not end early: loops built on it would spin otherwise.
  asio::io_context io2;
  double plain = -1;
  asio::co_spawn(
      io2,
      [&]() -> asio::awaitable<void> {
        const auto start = steady_clock::now();
        co_await async_sleep(0.2);
        plain = seconds_since(start);
      },
      asio::detached);
  io2.run();
  EXPECT_GE(plain, 0.19);
}

// A step raced against the stop: its own end (value or error) when it comes first; when
// the stop comes first, nullopt, and the step was cancelled rather than waited for.
TEST_F(StopFlagTest, StepUnlessStoppedGivesItsEndOrIsAbandoned) {
  struct Case {
    const char* name;
    double step_seconds;  // how long the step takes
    bool step_fails;
    double stop_after;    // when the stop comes (never: a negative number)
  };
  const Case cases[] = {
      {"step first", 0.05, false, -1},
      {"failing step first", 0.05, true, -1},
      {"stop first", 30, false, 0.1},
      {"stop before the step began", 30, false, 0},
  };
  for (const auto& c : cases) {
    clear_stop_for_tests();
    if (c.stop_after == 0) request_stop(SIGTERM);
    asio::io_context io;
    std::optional<int> result;
    std::string error;
    double took = -1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto step = [](double seconds, bool fails) -> asio::awaitable<int> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::duration_cast<steady_clock::duration>(
                std::chrono::duration<double>(seconds)));
            co_await timer.async_wait(asio::use_awaitable);
            if (fails) throw std::runtime_error("listing failed");
            co_return 7;
          };
          const auto start = steady_clock::now();
          try {
            result = co_await unless_stopped(step(c.step_seconds, c.step_fails));
          } catch (const std::runtime_error& e) {
            error = e.what();
          }
          took = seconds_since(start);
        },
        asio::detached);
    std::thread stopper([&] {
      if (c.stop_after <= 0) return;
      std::this_thread::sleep_for(std::chrono::duration<double>(c.stop_after));
      request_stop(SIGINT);
    });
    io.run();
    stopper.join();
    const bool stop_first = c.stop_after >= 0;
    EXPECT_EQ(result, stop_first || c.step_fails ? std::nullopt : std::optional<int>(7)) << c.name;
    EXPECT_EQ(error, c.step_fails ? "listing failed" : "") << c.name;
    EXPECT_LT(took, 5.0) << c.name;
  }
}

}  // namespace
}  // namespace vellumgrid::common

namespace vellumgrid::common {
namespace {

// A signal ignored when the program started (nohup's SIGHUP, SIGINT for a background job
// of a non-interactive shell) stays ignored under the stop handler, and after it; the
// other stop signals still raise the flag. Each case runs in a fresh copy of this
// program, since the start is noted once per process.
TEST(StopFlagDeathTest, ASignalIgnoredAtStartStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int ignored : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal_name(ignored));
    for (const bool scoped : {true, false}) {
      EXPECT_EXIT(
          {
            ::signal(ignored, SIG_IGN);
            note_start_dispositions();
            {
              std::optional<InterruptScope> scope;
              if (scoped) scope.emplace();
              else install_interrupt_flag();
              ::kill(::getpid(), ignored);
              if (stop_requested()) ::_exit(2);
              ::kill(::getpid(), SIGTERM);
              if (!wait_for_stop(5) || stop_signal() != SIGTERM) ::_exit(3);
            }
            struct sigaction now {};
            ::sigaction(ignored, nullptr, &now);
            ::_exit(ignored_at_start(ignored) && now.sa_handler == SIG_IGN ? 0 : 4);
          },
          ::testing::ExitedWithCode(0), "");
    }
  }
}

}  // namespace
}  // namespace vellumgrid::common
