// The network probe against a loopback listener and a closed loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/env.hpp"
#include "sync_home.hpp"
#include "syncctl/network.hpp"

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;

// A listening loopback socket on a free port (IPv4 or IPv6).
class Listener {
public:
  explicit Listener(bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Large enough for either address family. The port stays zero, so bind lets the kernel pick a
    // free one.
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    // The order matters: getsockname overwrites ss with the bound address, which is the only place
    // the chosen port can be read. If socket fails, bind fails on -1 and ok_ ends false.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 8) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() { close(); }
  // Resetting fd_ makes a second call harmless, so a test can close early and the destructor will
  // not close a descriptor number that has since been reused.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Accepts one connection (waiting up to a second) and tells whether the peer sent
  // nothing and closed it.
  bool accepted_silent_close() {
    // Bounds the wait, so a probe that never connected gives false instead of blocking in accept.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return false;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    char buf[16];
    // Zero means the peer closed without sending; data gives a positive count and a reset gives
    // -1, and both yield false.
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    ::close(c);
    return n == 0;
  }

private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

class NetworkTest : public vgsync::SyncHomeTest {};

TEST_F(NetworkTest, OpenLoopbackPortIsReachableAndTheConnectionIsClosedAtOnce) {
  Listener v4;
  ASSERT_TRUE(v4.ok());
  EXPECT_TRUE(_check_network("127.0.0.1", v4.port()));
  // The kernel completes the handshake into the listen backlog, so the probe above succeeds before
  // accept runs and no second thread is needed.
  EXPECT_TRUE(v4.accepted_silent_close());
  EXPECT_TRUE(_check_network("localhost", v4.port(), 0.5));

  // A host without IPv6 loopback leaves ok() false, and this part is skipped.
  Listener v6(true);
  if (v6.ok()) {
    EXPECT_TRUE(_check_network("::1", v6.port()));
  }
}

TEST_F(NetworkTest, ClosedPortAndBadSettingsGiveFalse) {
  // Binding and then closing yields a port number that was just free, so connecting to it should
  // be refused.
  Listener gone;
  ASSERT_TRUE(gone.ok());
  const int port = gone.port();
  gone.close();
  EXPECT_FALSE(_check_network("127.0.0.1", port));
  EXPECT_FALSE(_check_network("", 443));
  EXPECT_FALSE(_check_network("127.0.0.1", 0));
}

TEST_F(NetworkTest, DefaultProbeTakesHostAndPortFromTheSettings) {
  Listener open;
  ASSERT_TRUE(open.ok());
  common::set_env("VELLUMGRID_NETWORK_PROBE_HOST", " 127.0.0.1 ");
  common::set_env("VELLUMGRID_NETWORK_PROBE_PORT", std::to_string(open.port()));
  EXPECT_TRUE(_check_network());
  EXPECT_TRUE(open.accepted_silent_close());
  open.close();
  EXPECT_FALSE(_check_network());
  // A port that is not a number must give false, not an exception.
  common::set_env("VELLUMGRID_NETWORK_PROBE_PORT", "https");
  EXPECT_FALSE(_check_network());
}

}  // namespace
}  // namespace vellumgrid::syncctl
