#pragma once
// Shared by the backend client tests: one event loop per test, a fake backend, the
// printer captured, a fake clock, and helpers to run or cancel a coroutine.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "actions/apilink.hpp"
#include "common/clock.hpp"
#include "common/printer.hpp"
#include "support/backend/fake_backend.hpp"

namespace vellumgrid::actions::test {

namespace asio = boost::asio;
using testing::FakeBackend;
using namespace std::chrono_literals;

// Records pauses like FakeClock and lets a test act at the n-th pause (0, 1, ...).
class HookClock : public common::FakeClock {
public:
  std::function<void(std::size_t index, double seconds)> on_pause;
  double real_seconds = 0;  // how long the timer really waits
  double timer_seconds(double seconds) override {
    common::FakeClock::timer_seconds(seconds);
    if (on_pause) on_pause(count_++, seconds);
    return real_seconds;
  }

private:
  std::size_t count_ = 0;
};

struct Outcome {
  std::exception_ptr error;
  bool finished = false;
  std::chrono::steady_clock::duration took{};
};

class ApiLinkTest : public ::testing::Test {
protected:
  ApiLinkTest() : clock_guard_(clock) {}

  // Limits short enough that a stalled answer costs a fraction of a second.
  static HttpClientOptions quick_limits() {
    HttpClientOptions o;
    o.limits = {2, 0.3, 2, 2};
    return o;
  }

  void start_backend(json script, testing::FakeBackendOptions options = {}) {
    backend = std::make_unique<FakeBackend>(std::move(script), std::move(options));
  }

  VellumgridAPILink& make_api(std::string key = "test-key", std::string workspace = "ws-1",
                              HttpClientOptions options = quick_limits()) {
    api = std::make_unique<VellumgridAPILink>(backend->base_url(), std::move(key), std::move(workspace), options);
    return *api;
  }

  // Runs the coroutine to its end on the test's loop; its failure is rethrown.
  template <class T>
  T run(asio::awaitable<T> aw) {
    auto future = asio::co_spawn(io, std::move(aw), asio::use_future);
    io.restart();
    io.run_for(20s);
    if (future.wait_for(0s) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
    return future.get();
  }

  // Runs the coroutine and cancels it (terminal) once `ready` holds, after `settle` more.
  template <class T>
  Outcome run_and_cancel(asio::awaitable<T> aw, std::function<bool()> ready,
                         std::chrono::milliseconds settle = 30ms) {
    Outcome out;
    asio::cancellation_signal signal;
    const auto start = std::chrono::steady_clock::now();
    auto done = [&](std::exception_ptr e, auto&&...) {
      out.error = e;
      out.finished = true;
      out.took = std::chrono::steady_clock::now() - start;
    };
    asio::co_spawn(io, std::move(aw), asio::bind_cancellation_slot(signal.slot(), done));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          while (!ready()) {
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
          timer.expires_after(settle);
          co_await timer.async_wait(asio::use_awaitable);
          signal.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    io.restart();
    io.run_for(20s);
    return out;
  }

  static bool is_cancelled(const Outcome& o) { return o.finished && o.error && is_cancellation(o.error); }

  std::vector<std::string> lines() const { return printer.lines(); }

  HookClock clock;
  common::ClockGuard clock_guard_;
  common::CapturePrinter printer;
  asio::io_context io;
  std::unique_ptr<FakeBackend> backend;
  std::unique_ptr<VellumgridAPILink> api;  // after io: closed before the loop goes
};

// The raw host:port of the fake backend, as error texts show it.
inline std::string host_port(const FakeBackend& b) { return "127.0.0.1:" + std::to_string(b.port()); }

}  // namespace vellumgrid::actions::test
