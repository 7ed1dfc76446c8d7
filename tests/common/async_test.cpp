/*
 * Runs async_sleep, AsyncEvent and run_blocking in coroutines on a real io_context. Each test
 * hands a coroutine to run_loop, which returns once the loop has no work left, and checks the
 * outcome afterwards. Checks inside a coroutine must be EXPECT_ ones, since a fatal ASSERT_ uses a
 * plain return, which a coroutine may not contain.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <thread>

#include "common/async.hpp"
#include "common/clock.hpp"

using namespace vellumgrid::common;

namespace {

// Runs `body` as a coroutine on a fresh loop until it and everything it spawned end.
template <class F>
void run_loop(F body) {
  asio::io_context io;
  std::exception_ptr failure;
  // co_spawn passes an exception that ends the body to this handler, not out of run(), so it is
  // kept and rethrown after the loop. Exceptions in coroutines spawned as detached are dropped.
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(AsyncSleep, GoesThroughTheClock) {
  FakeClock fc;
  ClockGuard g(fc);
  const auto real0 = std::chrono::steady_clock::now();
  run_loop([](asio::io_context&) -> asio::awaitable<void> {
    co_await async_sleep(30);
    co_await async_sleep(0.5);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(5));
  EXPECT_EQ(fc.pauses(), (std::vector<double>{30, 0.5}));
}

TEST(AsyncEvent, WaitForEndsWhenSetOrAtTheLimit) {
  ScaledClock sc(0.001);  // 100 s of clock time take 0.1 s
  ClockGuard g(sc);
  AsyncEvent ev;
  // Each flag starts at the opposite of the expected value, so a result that is never assigned
  // fails the test.
  bool woke = false, timed = true, already = false;
  run_loop([&](asio::io_context& io) -> asio::awaitable<void> {
    // Set from another coroutine while the first waits with a long limit.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await async_sleep(0.01);
          ev.set();
        },
        asio::detached);
    const auto t0 = std::chrono::steady_clock::now();
    // At a scale of 0.001 this limit is 1000 real seconds, so returning within 10 shows that set()
    // ended the wait.
    woke = co_await ev.wait_for(1e6);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    already = co_await ev.wait_for(5);  // set: no wait at all
    ev.clear();
    timed = co_await ev.wait_for(100);  // nobody sets it: the limit ends the wait
  });
  EXPECT_TRUE(woke);
  EXPECT_TRUE(already);
  EXPECT_FALSE(timed);
  EXPECT_FALSE(ev.is_set());
}

TEST(AsyncEvent, SetWakesEveryWaiter) {
  FakeClock fc;
  ClockGuard g(fc);
  AsyncEvent ev;
  int woken = 0;
  run_loop([&](asio::io_context& io) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            co_await ev.wait();
            ++woken;
          },
          asio::detached);
    co_await async_sleep(0);
    EXPECT_EQ(woken, 0);
    ev.set();
    co_return;
  });
  // The body returns right after set(), but run_loop goes on until the loop is out of work, so the
  // waiters resumed later are counted too.
  EXPECT_EQ(woken, 3);
}

TEST(RunBlocking, RunsOnTheWorkerAndResumesOnTheLoop) {
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id worker_a, worker_b, resumed;
  int value = 0;
  bool caught = false;
  run_loop([&](asio::io_context&) -> asio::awaitable<void> {
    value = co_await run_blocking([&] {
      worker_a = std::this_thread::get_id();
      return 42;
    });
    resumed = std::this_thread::get_id();
    co_await run_blocking([&] { worker_b = std::this_thread::get_id(); });
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("browser gone"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "browser gone";
    }
  });
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker_a, loop_thread);
  EXPECT_EQ(worker_a, worker_b);  // one worker thread for all browser work
  EXPECT_EQ(resumed, loop_thread);
  EXPECT_TRUE(caught);
}

TEST(RunBlocking, LoopKeepsServingTimersMeanwhile) {
  ScaledClock sc(0.001);
  ClockGuard g(sc);
  std::atomic<int> ticks{0};
  bool saw_all = false;
  run_loop([&](asio::io_context& io) -> asio::awaitable<void> {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 5; ++i) {
            co_await async_sleep(1);  // 1 ms each
            ++ticks;
          }
        },
        asio::detached);
    // The worker blocks until the loop has served every tick (or gives up).
    saw_all = co_await run_blocking([&] {
      // If the function ran on the loop's thread, no tick could come while it spins. The limit
      // then turns a hang into a false result.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (ticks < 5 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      return ticks == 5;
    });
  });
  EXPECT_TRUE(saw_all);
}

}  // namespace
