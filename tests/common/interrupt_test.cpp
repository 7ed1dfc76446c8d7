// The stop flag: real signals raise it, pauses and waits end as soon as it is up.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "common/async.hpp"
#include "common/clock.hpp"
#include "common/interrupt.hpp"

namespace vellumgrid::common {
namespace {

using std::chrono::steady_clock;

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

}  // namespace
}  // namespace vellumgrid::common
