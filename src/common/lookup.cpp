/*
 * Resolves a host name on a detached thread, so that the caller can stop waiting at a deadline or
 * on a stop request although getaddrinfo itself cannot be interrupted. The thread stores its
 * outcome under the mutex and then writes a byte to the pipe to wake a poll. It holds its own
 * shared_ptr, so an abandoned lookup lives on until getaddrinfo returns; the last owner frees the
 * addresses and closes the pipe.
 */
#include "common/lookup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/interrupt.hpp"

namespace vellumgrid::common {

struct NameLookup::State {
  mutable std::mutex mu;
  bool done = false;
  // Reads as a failure until the thread stores its outcome, so check done() first.
  int status = EAI_SYSTEM;
  int system_error = 0;  // errno of the lookup's thread, for EAI_SYSTEM
  addrinfo* results = nullptr;
};

NameLookup::NameLookup() : state_(std::make_unique<State>()) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

NameLookup::~NameLookup() {
  if (state_->results != nullptr) ::freeaddrinfo(state_->results);
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

std::shared_ptr<NameLookup> NameLookup::start(const std::string& host, int port) {
  std::shared_ptr<NameLookup> lookup(new NameLookup());
  // The thread blocks every signal, so a stop signal goes to the threads that act on it.
  sigset_t all, previous;
  // A new thread inherits its creator's mask, so the mask is set before the thread exists and put
  // back afterwards, also when creation throws.
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* found = nullptr;
      const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      // errno belongs to this thread, so it is saved here for error_text() on another.
      const int system_error = errno;
      {
        std::lock_guard lk(lookup->state_->mu);
        lookup->state_->status = status;
        lookup->state_->system_error = system_error;
        lookup->state_->results = status == 0 ? found : nullptr;
        lookup->state_->done = true;
      }
      const char byte = 1;
      // Written after done is set, so a woken waiter finds the outcome in place.
      [[maybe_unused]] auto n = ::write(lookup->pipe_[1], &byte, 1);
    }).detach();
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return lookup;
}

bool NameLookup::done() const {
  std::lock_guard lk(state_->mu);
  return state_->done;
}

int NameLookup::status() const {
  std::lock_guard lk(state_->mu);
  return state_->status;
}

// The list belongs to this object: keep the NameLookup alive while using it.
const addrinfo* NameLookup::results() const {
  std::lock_guard lk(state_->mu);
  return state_->results;
}

std::string NameLookup::error_text() const {
  std::lock_guard lk(state_->mu);
  if (state_->status == EAI_SYSTEM) return std::system_category().message(state_->system_error);
  return ::gai_strerror(state_->status);
}

bool NameLookup::wait_unless_stopped(std::chrono::steady_clock::time_point deadline) const {
  using namespace std::chrono;
  for (;;) {
    // Checked before the stop flag, so a finished lookup wins over a stop.
    if (done()) return true;
    if (stop_requested()) return false;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0 && steady_clock::now() >= deadline) return false;
    pollfd p[2] = {{ready_fd(), POLLIN, 0}, {stop_fd(), POLLIN, 0}};
    // poll's limit is an int of milliseconds; round up so a short rest is not skipped.
    ::poll(p, p[1].fd >= 0 ? 2 : 1, static_cast<int>(std::clamp<long long>(left, 1, 60'000)));
  }
}

}  // namespace vellumgrid::common
