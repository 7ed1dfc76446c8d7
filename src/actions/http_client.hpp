#pragma once
// The HTTP(S) layer under the backend client: keep-alive connections in a pool, separate
// time limits for connecting, each read, each write and waiting for a pooled connection,
// redirects never followed, and one typed error per kind of failure.
//
// Plain interface on purpose: Beast and OpenSSL stay inside http_client.cpp, so callers
// compile quickly. All calls on one client must come from one thread (the event loop's);
// the client takes the executor of the first coroutine that uses it.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace vellumgrid::actions {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status_code = 0;
  std::string reason;  // the standard phrase for the code, empty when it has none
  Headers headers;
  std::string body;
  std::string url;  // the request URL (query included)

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Every failure of this layer. Texts name what failed and the host or URL, never a
// header value (the Authorization header holds the API key).
class ApiError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Failures on the way to and from the server.
class TransportError : public ApiError {
public:
  using ApiError::ApiError;
};
// No connection was established: unresolvable host, refused, TLS handshake or
// certificate verification failed.
class ConnectError : public TransportError {
public:
  using TransportError::TransportError;
};
// One of the time limits expired (the text says which).
class TimeoutError : public TransportError {
public:
  using TransportError::TransportError;
};
// The server broke HTTP: a malformed answer, or the connection closed before a
// complete answer.
class ProtocolError : public TransportError {
public:
  using TransportError::TransportError;
};
// An established connection failed while sending or reading (reset by the peer, ...).
class NetworkError : public TransportError {
public:
  using TransportError::TransportError;
};

// An answer outside 2xx. Carries the whole response.
class HttpStatusError : public ApiError {
public:
  explicit HttpStatusError(HttpResponse response);
  int status_code() const { return response_->status_code; }
  const std::string& url() const { return response_->url; }
  const HttpResponse& response() const { return *response_; }

private:
  std::shared_ptr<const HttpResponse> response_;
};

// The URL cannot be requested (not absolute http(s), no host, bad port).
class InvalidUrlError : public ApiError {
public:
  using ApiError::ApiError;
};
// A default header holds a line break or NUL (a mistyped key, say); no request is sent.
// The text never repeats the value.
class InvalidHeaderError : public ApiError {
public:
  using ApiError::ApiError;
};
// The client was closed; no request is sent.
class ClientClosedError : public ApiError {
public:
  using ApiError::ApiError;
};
// A request body holds a value without a JSON form; nothing was sent.
class EncodeError : public ApiError {
public:
  using ApiError::ApiError;
};
// A response body is not JSON.
class DecodeError : public ApiError {
public:
  using ApiError::ApiError;
};
// A response body is JSON of another kind than the operation expects.
class ResultTypeError : public ApiError {
public:
  using ApiError::ApiError;
};

// True for the exception a cancelled asynchronous operation ends with. Such an exception
// is never a failure: pass it on untouched.
bool is_cancellation(const std::exception& e);
bool is_cancellation(const std::exception_ptr& e);

struct RequestOptions {
  // Query parameters, form-encoded and appended to the URL's own query.
  std::vector<std::pair<std::string, std::string>> params;
  // JSON body.
  std::optional<common::json> json;
};

// A request checked and encoded once, sent as often as needed.
struct PreparedRequest {
  std::string method;
  std::string url;  // as given, with the query parameters added
  bool tls = false;
  std::string host;         // to connect to (an IPv6 address without brackets)
  std::string host_header;  // Host header value
  std::uint16_t port = 0;
  std::string target;  // raw path and query, exactly as sent
  std::optional<std::string> body;
};

// Throws InvalidUrlError or EncodeError; sends nothing.
PreparedRequest prepare_request(std::string method, std::string url, const RequestOptions& options);

// Time limits in seconds, each applied on its own; there is none for a whole request.
struct HttpLimits {
  double connect = 30;  // resolving, TCP connect and the TLS handshake
  double read = 30;     // each read of the answer
  double write = 30;    // each write of the request
  double pool = 30;     // waiting for a free connection of the pool
};

struct HttpClientOptions {
  HttpLimits limits;
  std::size_t max_connections = 100;  // open at once, across hosts
  double keepalive_expiry = 5;        // idle connections older than this are not reused
};

class HttpClient {
public:
  HttpClient(Headers default_headers, HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One attempt: any status comes back as a response. Throws the TransportError kinds,
  // ClientClosedError, InvalidHeaderError, or the cancellation.
  boost::asio::awaitable<HttpResponse> send(const PreparedRequest& request);

  // Closes the pooled connections; later requests fail with ClientClosedError.
  boost::asio::awaitable<void> aclose();
  bool is_closed() const;

  // Connections opened over the client's life.
  std::size_t connections_opened() const;

  struct Impl;  // defined in the implementation only

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vellumgrid::actions
