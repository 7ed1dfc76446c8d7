/*
 * Resolves the probe host, then tries its addresses in turn with non-blocking connects until one
 * opens. Host and port are settled and range-checked first, so a bad setting fails before a lookup
 * starts. Both waits, for the lookup and for a connection, also watch for a stop request.
 */
#include "syncctl/network.hpp"

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/env.hpp"
#include "common/interrupt.hpp"
#include "common/lookup.hpp"
#include "common/text.hpp"

namespace vellumgrid::syncctl {

namespace {

// A stop request ends the wait at once (false).
bool connect_within(const addrinfo* ai, double timeout) {
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout));
    for (;;) {
      if (common::stop_requested()) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) break;
      // The stop descriptor shares the poll so that a request wakes it; without one, just the
      // socket is polled. A wake-up by the stop alone goes round to the check at the top of the
      // loop.
      pollfd p[2] = {{fd, POLLOUT, 0}, {common::stop_fd(), POLLIN, 0}};
      const int n = ::poll(p, p[1].fd >= 0 ? 2 : 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && p[0].revents != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        // A refused connection also makes the socket ready, so the pending socket error decides.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        break;
      }
      if (n <= 0) break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool _check_network(const std::optional<std::string>& host, std::optional<int> port, double timeout) {
  const std::string h =
      host ? *host : common::py_strip(common::get_env_or("VELLUMGRID_NETWORK_PROBE_HOST", NETWORK_PROBE_HOST));
  int p = NETWORK_PROBE_PORT;
  if (port) {
    p = *port;
  } else if (const auto v = common::get_env("VELLUMGRID_NETWORK_PROBE_PORT"); v && !common::py_strip(*v).empty()) {
    try {
      p = std::stoi(common::py_strip(*v));
    } catch (const std::exception&) {
      return false;  // no port to try
    }
  }
  if (h.empty() || p <= 0 || p > 65535) return false;

  // The lookup is left behind when a stop comes first.
  std::shared_ptr<common::NameLookup> lookup;
  try {
    lookup = common::NameLookup::start(h, p);
  } catch (const std::system_error&) {
    return false;
  }
  // The lookup has no time limit here; timeout bounds each connection alone, so three silent
  // addresses at 5 seconds can take about 15.
  if (!lookup->wait_unless_stopped(std::chrono::steady_clock::time_point::max()) || lookup->status() != 0) return false;
  bool ok = false;
  for (const addrinfo* ai = lookup->results(); ai != nullptr && !ok && !common::stop_requested(); ai = ai->ai_next)
    ok = connect_within(ai, timeout);
  return ok;
}

}  // namespace vellumgrid::syncctl
