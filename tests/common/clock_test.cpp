#include <gtest/gtest.h>

#include <thread>

#include "common/clock.hpp"

using namespace vellumgrid::common;
using namespace std::chrono;

TEST(FakeClock, SleepsAreInstantRecordedAndAdvanceTime) {
  FakeClock fc;
  const auto t0 = fc.now();
  const double m0 = fc.monotonic();
  const auto real0 = steady_clock::now();
  fc.sleep(30);
  EXPECT_EQ(fc.timer_seconds(2.5), 0.0);  // an async timer fires at once
  fc.advance(10);                          // not a pause
  fc.sleep(-1);                            // nothing left to wait: recorded, time stays
  EXPECT_LT(steady_clock::now() - real0, seconds(5));
  EXPECT_EQ(fc.pauses(), (std::vector<double>{30, 2.5, -1}));
  EXPECT_DOUBLE_EQ(fc.monotonic() - m0, 42.5);
  EXPECT_EQ(duration_cast<milliseconds>(fc.now() - t0).count(), 42500);
  fc.clear_pauses();
  EXPECT_TRUE(fc.pauses().empty());
}

TEST(FakeClock, SharedBetweenThreads) {
  FakeClock fc;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 100; ++k) fc.sleep(1);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(fc.pauses().size(), 400u);
  EXPECT_DOUBLE_EQ(fc.monotonic(), 1000.0 + 400);
}

TEST(Clock, ProcessWideClockIsReplaceable) {
  Clock* real = &vellumgrid::common::clock();
  EXPECT_NE(dynamic_cast<RealClock*>(real), nullptr);
  FakeClock fc(system_clock::time_point{} + hours(1));
  {
    ClockGuard guard(fc);
    EXPECT_EQ(&vellumgrid::common::clock(), &fc);
    vellumgrid::common::clock().sleep(5);
    EXPECT_EQ(vellumgrid::common::clock().now(), system_clock::time_point{} + hours(1) + seconds(5));
  }
  EXPECT_EQ(&vellumgrid::common::clock(), real);
  EXPECT_EQ(fc.pauses(), std::vector<double>{5});
}

TEST(ScaledClock, PausesTakeAFractionOfTheirTime) {
  ScaledClock sc(0.01);
  EXPECT_DOUBLE_EQ(sc.timer_seconds(2.0), 0.02);
  const double m0 = sc.monotonic();
  const auto w0 = sc.now();
  const auto real0 = steady_clock::now();
  sc.sleep(1.0);  // 10 ms of real time
  const double real = duration<double>(steady_clock::now() - real0).count();
  EXPECT_GE(real, 0.01);
  EXPECT_GE(sc.monotonic() - m0, 1.0);        // the clock saw the whole second pass
  EXPECT_GE(sc.now() - w0, milliseconds(990));  // wall time runs as fast
  EXPECT_EQ(sc.pauses(), (std::vector<double>{2.0, 1.0}));
}

// Only the pauses are shortened: time spent between them counts as it passes, so a
// deadline is not used up by slow work at twenty times its rate.
TEST(ScaledClock, PausesOnlyKeepsWorkAtItsRealRate) {
  ScaledClock sc(0.01, ScaledClock::Pace::pauses);
  const double m0 = sc.monotonic();
  const auto w0 = sc.now();
  std::this_thread::sleep_for(milliseconds(50));  // work, not a pause of the clock
  const double worked = sc.monotonic() - m0;
  EXPECT_GE(worked, 0.05);
  EXPECT_LT(worked, 1.0);  // a full-rate clock would show 5 s
  sc.sleep(2.0);           // 20 ms of real time
  EXPECT_GE(sc.monotonic() - m0, 2.05);
  EXPECT_LT(sc.monotonic() - m0, 3.0);
  EXPECT_GE(sc.now() - w0, milliseconds(2040));
  EXPECT_EQ(sc.pauses(), std::vector<double>{2.0});
}
