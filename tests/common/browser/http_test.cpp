// The keep-alive client against a loopback server that closes connections on purpose.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/browser/http.hpp"

namespace vellumgrid::common::browser::http {
namespace {

// Accepts connections one after the other. On each it answers up to `replies_per_conn`
// requests (keep-alive replies), then closes it without a word.
class ClosingServer {
public:
  // Each entry of the plan is for one connection, in order: a positive number is how many requests
  // it answers, 0 closes it at once, and a negative one holds it open without a reply.
  explicit ClosingServer(std::vector<int> replies_per_conn) : plan_(std::move(replies_per_conn)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    // Started last, when the socket already listens and every member is initialized: a client can
    // connect as soon as the constructor returns, even before the first accept.
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux, shutting down a listening socket makes a blocked accept fail, which ends serve() and
  // lets the join return. Closing the descriptor alone would not wake it.
  ~ClosingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

private:
  void serve() {
    for (int replies : plan_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Counted before anything is answered or closed, so a client that has seen a reply or the
      // close finds its connection in the count.
      ++connections_;
      // Lives as long as the connection, since one read may bring bytes of the next request along;
      // only the answered header is erased.
      std::string buf;
      for (int i = 0; i < replies; ++i) {
        while (buf.find("\r\n\r\n") == std::string::npos) {
          char tmp[4096];
          ssize_t n = ::read(c, tmp, sizeof tmp);
          // Leaves only the read loop; the missing blank line then ends the connection below.
          if (n <= 0) break;
          buf.append(tmp, static_cast<std::size_t>(n));
        }
        auto end = buf.find("\r\n\r\n");
        if (end == std::string::npos) break;
        buf.erase(0, end + 4);  // the tests send no bodies
        ++requests_;
        // The number runs on across connections, so a body tells which request overall was
        // answered: with the plan {2, 1}, the first reply on the second connection is 3.
        std::string body = "{\"n\":" + std::to_string(requests_) + "}";
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ::write(c, reply.data(), reply.size());
      }
      if (replies < 0) {
        // Silent: hold the connection until the client gives up (at most 5 s).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
          // Worked out anew on each round, so the arriving request, which is read and dropped,
          // does not restart the 5 s.
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
          pollfd p{c, POLLIN, 0};
          if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
          char tmp[4096];
          if (::read(c, tmp, sizeof tmp) <= 0) break;  // the client closed
        }
      }
      ::close(c);
    }
  }

  std::vector<int> plan_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Atomic because the server thread counts while the test thread reads.
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
};

TEST(KeepAliveClient, ReusesTheConnectionAndReconnectsOnceWhenTheServerClosedIt) {
  ClosingServer server({2, 1});
  KeepAliveClient client("127.0.0.1", server.port());
  EXPECT_EQ(client.request("GET", "/a", "", 5).body, "{\"n\":1}");
  EXPECT_EQ(client.request("GET", "/b", "", 5).body, "{\"n\":2}");  // same connection
  EXPECT_EQ(server.connections(), 1);
  // The server closed the kept connection: the request goes again on a new one, once.
  EXPECT_EQ(client.request("GET", "/c", "", 5).body, "{\"n\":3}");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests(), 3);
}

TEST(KeepAliveClient, GivesUpAfterOneReconnect) {
  // The first connection answers /a and closes, and the second closes without a reply. The third
  // entry is there to accept a further try, which would raise the count to 3.
  ClosingServer server({1, 0, 0});
  KeepAliveClient client("127.0.0.1", server.port());
  client.request("GET", "/a", "", 5);
  EXPECT_THROW(client.request("GET", "/b", "", 5), ConnectionError);
  EXPECT_EQ(server.connections(), 2);  // the kept one and one new try, no more
}

TEST(KeepAliveClient, AFreshConnectionThatBreaksIsNotRetried) {
  ClosingServer server({0, 0});
  KeepAliveClient client("127.0.0.1", server.port());
  // A POST that got no reply may still have been carried out, so sending it again could click
  // twice. The second 0 in the plan would let such a retry show up in the count.
  EXPECT_THROW(client.request("POST", "/click", "{}", 5), ConnectionError);
  EXPECT_EQ(server.connections(), 1);
}

TEST(KeepAliveClient, TimeLimitAndRefusedConnection) {
  ClosingServer silent({-1});
  KeepAliveClient client("127.0.0.1", silent.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.request("GET", "/slow", "", 0.2), ConnectionError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));  // not the server's 5 s

  std::uint16_t closed_port;
  {
    // Takes a free port and gives it up at the end of the block, so that nothing listens there
    // when the client connects.
    ClosingServer gone({});
    closed_port = gone.port();
  }
  KeepAliveClient nobody("127.0.0.1", closed_port);
  EXPECT_THROW(nobody.request("GET", "/", "", 5), ConnectionError);
}

TEST(ParseUrl, AcceptsLoopbackOnly) {
  auto u = parse_url("http://127.0.0.1:9515/wd/hub/");
  EXPECT_EQ(u.host, "127.0.0.1");
  EXPECT_EQ(u.port, 9515);
  EXPECT_EQ(u.base_path, "/wd/hub");
  EXPECT_EQ(parse_url("http://localhost:1").host, "127.0.0.1");
  EXPECT_EQ(parse_url("http://[::1]:4444").host, "::1");
  // In turn: two hosts that are not loopback, a scheme other than http, no scheme, then ports that
  // are zero, above 65535 and not wholly digits.
  for (const char* bad : {"http://example.com:9515", "http://10.0.0.1:9515", "https://127.0.0.1:1", "127.0.0.1:9515",
                          "http://127.0.0.1:0", "http://127.0.0.1:99999", "http://127.0.0.1:12ab"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_url(bad), std::invalid_argument);
  }
}

}  // namespace
}  // namespace vellumgrid::common::browser::http
