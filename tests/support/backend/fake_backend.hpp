#pragma once
// A stand-in for the service backend: a real HTTP(S) server on loopback that records
// every request (method, raw path, raw query, headers, body, which connection) and
// answers from a script, route by route.
//
// In a test (library `vgtest_backend`):
//
//   FakeBackend backend(json::parse(R"({"routes": [
//       {"method": "GET", "path": "/agent-browser/operations/pending",
//        "responses": [{"status": 503}, {"status": 503}, {"json": []}]},
//       {"method": "POST", "path": "/agent-browser/operations/*/claim", "json": {"ok": true}}]})"));
//   VellumgridAPILink api(backend.base_url(), "key", "ws");
//   ... backend.requests()[0].path, backend.connections() ...
//
// As a program (`vg-fake-backend`, for the agent program's tests and demos):
//
//   vg-fake-backend --script routes.json --log requests.jsonl [--port N] [--port-file F]
//                   [--host 127.0.0.1|::1|localhost] [--tls-cert cert.pem --tls-key key.pem]
//
// The program lands in <build>/tests/support/backend/vg-fake-backend (a test that runs it
// adds `add_dependencies(<test> vg-fake-backend)`). With --port-file it writes the port
// there (atomically) once it accepts connections, which is the surest readiness signal.
// It prints "listening on http://127.0.0.1:PORT" (https with a certificate) once ready,
// appends one JSON line per request to the log (the fields of RecordedRequest, headers
// as [name, value] pairs), and runs until SIGINT or SIGTERM. Only loopback addresses.
//
// Script: {"routes": [route...], "fallback": answer}. A route has "method" (absent or
// "*": any), "path" (the raw path as sent, no query; a "*" segment matches any one
// segment) and either "responses" (answers used in turn, the last one repeating) or one
// answer inline. The first matching route answers; no match gives the fallback (default
// 404 {"detail": "Not Found"}). An answer:
//   "status"   code, default 200
//   "json"     a JSON value for the body (Content-Type application/json)
//   "body"     the body as raw text instead
//   "headers"  {"Name": "value", ...} added to the answer
//   "delay"    seconds to wait before acting (real time)
//   "close"    true: close the connection after this answer
//   "action"   "respond" (default); "close": close without answering; "truncate": send the
//              head and half of the body of a longer declared length, then close; "raw":
//              write the text of "raw" as-is, then close; "reset": abort the connection
//              (TCP reset); "stall": never answer, keep the connection open.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace vellumgrid::testing {

using common::json;

struct RecordedRequest {
  std::size_t seq = 0;         // 1, 2, ... in order of arrival
  std::size_t connection = 0;  // which accepted connection (1, 2, ...) carried it
  std::string method;
  std::string target;  // request target as sent
  std::string path;    // raw, still percent-encoded
  std::string query;   // raw, without "?"; empty when none
  bool has_query = false;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  std::string tls_server_name;  // SNI, https only

  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
  json to_json() const;
};

struct FakeBackendOptions {
  std::string host = "127.0.0.1";  // must be a loopback address or "localhost"
  std::uint16_t port = 0;          // 0: any free port
  std::filesystem::path tls_cert_file;  // both set: https
  std::filesystem::path tls_key_file;
  std::filesystem::path log_file;  // JSON lines, appended; empty: none
};

class FakeBackend {
public:
  explicit FakeBackend(json script = json::object(), FakeBackendOptions options = {});
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (https with TLS; "[::1]" for IPv6; the host name as given).
  std::string base_url() const;

  // Replaces the routes and starts every sequence over. Requests stay recorded.
  void set_script(const json& script);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connections() const;  // accepted so far
  // Waits (real time) until at least n requests arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void stop();

  struct State;

private:
  std::shared_ptr<State> state_;
};

// A loopback TCP port that refuses connections: bound, never listening, held until the
// object goes.
class ClosedPort {
public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Writes a self-signed certificate (also its own CA) and its key as PEM files for the
// given DNS names and IP addresses.
void write_test_certificate(const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
                            const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses);

}  // namespace vellumgrid::testing
