#include "common/async.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include "common/clock.hpp"
#include "common/interrupt.hpp"

namespace vellumgrid::common {
namespace {

// Timer durations beyond this overflow the steady clock's representation.
constexpr double kMaxTimerSeconds = 1e9;

asio::steady_timer::duration timer_duration(double seconds) {
  const double s = std::clamp(seconds, 0.0, kMaxTimerSeconds);
  return std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(s));
}

}  // namespace

asio::awaitable<void> async_sleep(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timer_duration(clock().timer_seconds(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

// A copy of `fd` on the loop of `executor`, so closing it leaves the original; not open
// when no copy could be made.
asio::posix::stream_descriptor copy_on(const asio::any_io_executor& executor, int fd) {
  asio::posix::stream_descriptor wake(executor);
  if (const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); copy >= 0) wake.assign(copy);
  return wake;
}

}  // namespace

asio::awaitable<void> timer_unless_woken(asio::steady_timer& timer, int fd) {
  auto wake = copy_on(timer.get_executor(), fd);
  // The wake-up may already be queued when the wait ends the other way (the timer ran
  // out, the coroutine was cancelled): it then finds no timer to touch, since the timer
  // may be gone by the time it runs.
  const auto waiting = std::make_shared<asio::steady_timer*>(&timer);
  if (wake.is_open()) {
    wake.async_wait(asio::posix::stream_descriptor::wait_read, [waiting](const boost::system::error_code& ec) {
      if (!ec && *waiting != nullptr) (*waiting)->cancel();
    });
  }
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  *waiting = nullptr;
  if (wake.is_open()) {
    boost::system::error_code ignored;
    wake.cancel(ignored);
  }
}

asio::awaitable<bool> async_sleep_or_stop(double seconds) {
  if (stop_requested()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timer_duration(clock().timer_seconds(seconds)));
  co_await timer_unless_woken(timer, stop_fd());
  co_return stop_requested();
}

asio::posix::stream_descriptor stop_descriptor(const asio::any_io_executor& executor) {
  return copy_on(executor, stop_fd());
}

asio::posix::stream_descriptor second_stop_descriptor(const asio::any_io_executor& executor) {
  return copy_on(executor, second_stop_fd());
}

asio::awaitable<void> async_wait_for_stop() {
  auto executor = co_await asio::this_coro::executor;
  auto wake = stop_descriptor(executor);
  while (!stop_requested()) {
    if (wake.is_open()) {
      co_await wake.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    } else {
      asio::steady_timer poll(executor, std::chrono::milliseconds(50));
      co_await poll.async_wait(asio::use_awaitable);
    }
  }
}

asio::awaitable<bool> async_wait_until_or_second_stop(std::chrono::steady_clock::time_point deadline) {
  if (second_stop_requested()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  co_await timer_unless_woken(timer, second_stop_fd());
  co_return second_stop_requested();
}

void AsyncEvent::set() {
  set_ = true;
  for (auto* t : waiters_) t->cancel();
}

asio::awaitable<bool> AsyncEvent::wait_for(double seconds) {
  if (set_) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timer_duration(clock().timer_seconds(seconds)));
  auto it = waiters_.insert(waiters_.end(), &timer);
  // The entry goes however the wait ends, also when the coroutine is destroyed.
  struct Remove {
    std::list<asio::steady_timer*>& list;
    std::list<asio::steady_timer*>::iterator it;
    ~Remove() { list.erase(it); }
  } remove{waiters_, it};
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return set_;
}

asio::awaitable<void> AsyncEvent::wait() {
  while (!set_) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(asio::steady_timer::time_point::max());
    auto it = waiters_.insert(waiters_.end(), &timer);
    struct Remove {
      std::list<asio::steady_timer*>& list;
      std::list<asio::steady_timer*>::iterator it;
      ~Remove() { list.erase(it); }
    } remove{waiters_, it};
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::thread_pool& browser_worker() {
  static asio::thread_pool pool(1);
  return pool;
}

}  // namespace vellumgrid::common
