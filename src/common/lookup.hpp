#pragma once
// Host name lookups that a stop never has to wait for. getaddrinfo cannot be cancelled:
// on a network whose name server takes queries and never answers it blocks until the
// resolver gives up (several seconds per name server). Each lookup therefore runs on a
// detached thread of its own that holds only the lookup's shared state, so whoever waits
// for it may stop waiting at any time and leave it behind; nothing ever joins it.
#include <netdb.h>

#include <chrono>
#include <memory>
#include <string>

namespace vellumgrid::common {

class NameLookup {
public:
  // Starts resolving `host` for TCP to `port`. Throws std::system_error when no thread
  // (or descriptor) could be had for it.
  static std::shared_ptr<NameLookup> start(const std::string& host, int port);

  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // Becomes readable once the lookup has ended, and stays so. Never close it.
  int ready_fd() const { return pipe_[0]; }
  bool done() const;
  // Once done: getaddrinfo's status (0 on success) and its list, owned by this object.
  int status() const;
  const addrinfo* results() const;
  std::string error_text() const;  // gai_strerror of a failed lookup

  // Waits (blocking the calling thread) until the lookup ends, a stop is requested
  // (common/interrupt.hpp) or `deadline` passes; true when the lookup ended.
  bool wait_unless_stopped(std::chrono::steady_clock::time_point deadline) const;

private:
  NameLookup();
  struct State;
  std::unique_ptr<State> state_;
  int pipe_[2] = {-1, -1};
};

}  // namespace vellumgrid::common
