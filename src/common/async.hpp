#pragma once
// The event loop's small tools: clock-aware sleeps, events, and running blocking
// (browser) work on a worker thread while the loop goes on serving timers and signals.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <list>
#include <memory>
#include <type_traits>

namespace vellumgrid::common {

namespace asio = boost::asio;

// Waits `seconds` of clock() time without blocking the loop.
asio::awaitable<void> async_sleep(double seconds);

// Like async_sleep, but a stop request (common/interrupt.hpp) ends the wait at once;
// true when it did (also when the stop came before the call).
asio::awaitable<bool> async_sleep_or_stop(double seconds);

// A set-once flag that coroutines wait on (asyncio.Event). Loop thread only.
class AsyncEvent {
public:
  void set();
  bool is_set() const { return set_; }
  void clear() { set_ = false; }
  // Waits until set or `seconds` of clock time passed; true when set.
  asio::awaitable<bool> wait_for(double seconds);
  asio::awaitable<void> wait();

private:
  bool set_ = false;
  std::list<asio::steady_timer*> waiters_;
};

// The single worker thread that drives the browser: one thread at a time touches it.
asio::thread_pool& browser_worker();

// Runs f() on the browser worker and resumes on the calling coroutine's executor
// with its result (or its exception).
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // A named local, not a temporary inside co_await: g++ 12 destroys such a temporary
  // twice when its captures own memory. Callers: pass a named lambda too.
  auto job = [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); };
  co_return co_await asio::co_spawn(browser_worker(), std::move(job), asio::use_awaitable);
}

}  // namespace vellumgrid::common
