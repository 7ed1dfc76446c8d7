#pragma once
// A small synchronous HTTP/1.1 client for one loopback server (chromedriver): one kept
// connection, per-request time limit. The networking library stays inside http.cpp.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellumgrid::common::browser::http {

struct Reply {
  int status = 0;
  std::string body;
};

// The server could not be reached, the connection broke or the time limit ran out.
class ConnectionError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// "http://127.0.0.1:9515/base" split up. Only literal loopback hosts (and "localhost")
// are accepted: this client never resolves names and never leaves the machine.
struct Url {
  std::string host;
  std::uint16_t port = 0;
  std::string base_path;  // without a trailing slash; may be empty
};
Url parse_url(const std::string& url);

class KeepAliveClient {
public:
  KeepAliveClient(std::string host, std::uint16_t port);
  ~KeepAliveClient();
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  // Sends one request (a JSON body when `body` is not empty) and reads the whole reply.
  // A connection that served earlier requests and turns out closed or reset before any
  // reply byte arrived is opened afresh and the request sent once more: the server
  // never saw it. Throws ConnectionError.
  //
  // With `stoppable`, a stop request (common/interrupt.hpp) ends the wait at once: the
  // connection is dropped and common::StopRequested thrown, while the server may still
  // be working on the request. Without it, a wait that begins after a stop request ends
  // the same way at a second one.
  Reply request(std::string_view method, std::string_view target, std::string_view body,
                double timeout_seconds, bool stoppable = false);
  void close();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumgrid::common::browser::http
