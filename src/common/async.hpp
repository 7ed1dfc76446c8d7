#pragma once
// The event loop's small tools: clock-aware sleeps, events, and running blocking
// (browser) work on a worker thread while the loop goes on serving timers and signals.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>

namespace vellumgrid::common {

namespace asio = boost::asio;

// Waits `seconds` of clock() time without blocking the loop.
asio::awaitable<void> async_sleep(double seconds);

// Like async_sleep, but a stop request (common/interrupt.hpp) ends the wait at once;
// true when it did (also when the stop came before the call).
asio::awaitable<bool> async_sleep_or_stop(double seconds);

// A descriptor on `executor` that becomes readable once a stop is requested: a copy of
// the stop descriptor (common/interrupt.hpp), so closing it leaves the original. Not open
// when no copy could be made.
asio::posix::stream_descriptor stop_descriptor(const asio::any_io_executor& executor);
// The same for a second stop request.
asio::posix::stream_descriptor second_stop_descriptor(const asio::any_io_executor& executor);

// Waits for `timer`, which `fd` becoming readable ends early (the timer is then
// cancelled); a cancellation of the awaiting coroutine ends it too. Tell them apart by
// what they left behind, and wait again when none of them did: the loop may report a
// copy of a descriptor readable that an earlier copy of the same number was. `fd` is
// copied, never closed.
asio::awaitable<void> timer_unless_woken(asio::steady_timer& timer, int fd);

// Waits until a stop is requested (at once when one was); never ends otherwise. Not
// measured in clock() time.
asio::awaitable<void> async_wait_for_stop();

// Waits until `deadline` (steady clock, real time) or a second stop request, whichever
// comes first; true when the second stop ended it.
asio::awaitable<bool> async_wait_until_or_second_stop(std::chrono::steady_clock::time_point deadline);

// Awaits `work` unless a stop is requested first: then `work` is cancelled, its end
// (whatever it was) is waited for and dropped, and the result is nullopt. Errors of
// `work` that ends first reach the caller as they are.
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(asio::awaitable<T> work) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, work_error, value, stop_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(work), asio::deferred),
                                                       asio::co_spawn(ex, async_wait_for_stop(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 1 && !stop_error) co_return std::nullopt;
  if (work_error) std::rethrow_exception(work_error);
  co_return std::optional<T>(std::move(value));
}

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
