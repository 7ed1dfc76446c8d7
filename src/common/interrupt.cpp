#include "common/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vellumgrid::common {
namespace {

constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};
// Signals whose start-time disposition is noted: the stop signals and SIGQUIT, which
// the picker's terminal restore handles too.
constexpr int kNotedSignals[4] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
bool g_ignored_at_start[4] = {};
std::once_flag g_start_once;

volatile std::sig_atomic_t g_signal = 0;
// Stop signals received so far, and when the first came (steady clock, nanoseconds):
// both are lock-free atomics, so the handler may write them.
std::atomic<int> g_count{0};
std::atomic<long long> g_first_at{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long long>::is_always_lock_free);
pthread_t g_main_thread;
bool g_main_thread_known = false;
int g_null_fd = -1;
// Written once when a stop is requested and never read, so it stays readable.
int g_wake[2] = {-1, -1};
// The same for a second stop request.
int g_wake2[2] = {-1, -1};
std::once_flag g_wake_once;

void make_wake_pipe() {
  std::call_once(g_wake_once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_wake[0] = fds[0];
      g_wake[1] = fds[1];
    }
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_wake2[0] = fds[0];
      g_wake2[1] = fds[1];
    }
  });
}

void wake(int fd) {
  if (fd < 0) return;
  const char byte = 1;
  // A full pipe is readable already; nothing else can go wrong that matters here.
  [[maybe_unused]] auto n = ::write(fd, &byte, 1);
}

void raise_flag(int sig) {
  const int count = g_count.fetch_add(1) + 1;
  if (count == 1) {
    // clock_gettime is async-signal-safe; steady_clock reads the same clock.
    g_first_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  if (g_signal == 0) g_signal = sig;
  wake(g_wake[1]);
  if (count >= 2) wake(g_wake2[1]);
}

// Any thread may receive the signal; a prompt reads on the main thread, which gets it
// too so its read returns.
extern "C" void on_stop_signal(int sig) {
  const int saved_errno = errno;
  raise_flag(sig);
  if (g_null_fd >= 0) ::dup2(g_null_fd, STDIN_FILENO);
  if (g_main_thread_known && !pthread_equal(pthread_self(), g_main_thread)) ::pthread_kill(g_main_thread, sig);
  errno = saved_errno;
}

void install(struct sigaction* previous) {
  note_start_dispositions();
  make_wake_pipe();
  g_main_thread = pthread_self();
  g_main_thread_known = true;
  if (g_null_fd < 0) g_null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  for (int i = 0; i < 3; ++i) set_handler_unless_ignored(kStopSignals[i], sa, previous ? &previous[i] : nullptr);
}

}  // namespace

void note_start_dispositions() {
  std::call_once(g_start_once, [] {
    for (int i = 0; i < 4; ++i) {
      struct sigaction current {};
      g_ignored_at_start[i] = ::sigaction(kNotedSignals[i], nullptr, &current) == 0 &&
                              !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
    }
  });
}

bool ignored_at_start(int sig) {
  note_start_dispositions();
  for (int i = 0; i < 4; ++i)
    if (kNotedSignals[i] == sig) return g_ignored_at_start[i];
  return false;
}

void set_handler_unless_ignored(int sig, const struct sigaction& action, struct sigaction* previous) {
  if (ignored_at_start(sig)) {
    if (previous) ::sigaction(sig, nullptr, previous);
    return;
  }
  ::sigaction(sig, &action, previous);
}

InterruptScope::InterruptScope() { install(previous_); }

InterruptScope::~InterruptScope() {
  for (int i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &previous_[i], nullptr);
}

void install_interrupt_flag() { install(nullptr); }

bool interrupt_requested() { return g_signal != 0; }

int stop_signal() { return g_signal; }

int stop_count() { return g_count.load(); }

bool second_stop_requested() { return g_count.load() >= 2; }

std::chrono::steady_clock::time_point stop_time() {
  using Clock = std::chrono::steady_clock;
  if (g_signal == 0) return Clock::time_point::max();
  return Clock::time_point(Clock::duration(g_first_at.load()));
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(sig);
  }
}

void request_stop(int sig) {
  make_wake_pipe();
  raise_flag(sig);
}

void clear_stop_for_tests() {
  make_wake_pipe();
  g_signal = 0;
  g_count = 0;
  g_first_at = 0;
  char buf[64];
  while (g_wake[0] >= 0 && ::read(g_wake[0], buf, sizeof buf) > 0) {
  }
  while (g_wake2[0] >= 0 && ::read(g_wake2[0], buf, sizeof buf) > 0) {
  }
}

int stop_fd() {
  make_wake_pipe();
  return g_wake[0];
}

int second_stop_fd() {
  make_wake_pipe();
  return g_wake2[0];
}

bool wait_for_stop(double seconds) {
  make_wake_pipe();
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(
                                                  duration<double>(std::clamp(seconds, 0.0, 1e9)));
  for (;;) {
    if (g_signal != 0) return true;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0 && steady_clock::now() >= deadline) return false;
    // poll's limit is an int of milliseconds; round up so a short pause is not skipped.
    const int ms = static_cast<int>(std::min<long long>(std::max<long long>(left, 1), 60'000));
    if (g_wake[0] < 0) {
      ::usleep(static_cast<useconds_t>(std::min(ms, 50)) * 1000);
      continue;
    }
    pollfd p{g_wake[0], POLLIN, 0};
    ::poll(&p, 1, ms);  // EINTR and time-outs both loop back to the checks above
  }
}

void throw_if_stop_requested() {
  if (g_signal != 0) throw StopRequested{g_signal};
}

void die_by_signal(int sig) {
  std::fflush(stdout);
  std::fflush(stderr);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace vellumgrid::common
