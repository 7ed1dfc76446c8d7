// The one translation unit of the backend client that includes Beast and OpenSSL.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <list>
#include <map>

#include "actions/http_client.hpp"

namespace vellumgrid::actions {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kMaxBody = 64ull * 1024 * 1024;
constexpr std::uint32_t kMaxHeader = 64 * 1024;

SteadyClock::duration to_duration(double seconds) {
  if (!(seconds > 0)) return SteadyClock::duration::zero();
  seconds = std::min(seconds, 10.0 * 365 * 24 * 3600);
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

bool is_aborted(const error_code& ec) { return ec == asio::error::operation_aborted; }

const boost::system::error_category& http_category() {
  return http::make_error_code(http::error::end_of_stream).category();
}

struct Connection {
  std::string key;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  SteadyClock::time_point idle_since;
  bool reused = false;

  beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // A pooled connection the server has closed (or that holds stray bytes) is not reused.
  bool looks_alive() {
    if (buffer.size() != 0) return false;
    auto& socket = tcp().socket();
    if (!socket.is_open()) return false;
    char c;
    const ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    // TLS may deliver records on its own (session tickets); only end-of-stream rules it out.
    return tls && n > 0;
  }
};

}  // namespace

struct HttpClient::Impl {
  struct Waiter {
    Waiter(const asio::any_io_executor& ex, std::string k, std::list<Waiter*>& l)
        : key(std::move(k)), timer(ex), list(l) {}
    ~Waiter() {
      if (!done) list.remove(this);
    }
    std::string key;
    asio::steady_timer timer;
    std::list<Waiter*>& list;
    std::unique_ptr<Connection> handed;
    bool may_open = false;
    bool closed = false;
    bool done = false;
  };

  Headers default_headers;
  HttpClientOptions options;
  std::unique_ptr<ssl::context> tls_ctx;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  std::size_t idle_count = 0;
  std::size_t busy = 0;  // leased slots: connections in use or being opened
  std::size_t opened = 0;
  std::list<Waiter*> waiters;
  bool closed = false;

  ssl::context& tls_context() {
    if (!tls_ctx) {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      error_code ec;
      ctx->set_default_verify_paths(ec);
      if (ec) throw ConnectError("Could not load the trusted certificates: " + ec.message());
      ctx->set_verify_mode(ssl::verify_peer);
      tls_ctx = std::move(ctx);
    }
    return *tls_ctx;
  }

  // Returns a leased slot, with its connection when it may serve again.
  void give_back(std::unique_ptr<Connection> conn, bool reusable) {
    reusable = reusable && conn && !closed;
    if (reusable) {
      conn->reused = true;
      conn->idle_since = SteadyClock::now();
    }
    if (!waiters.empty()) {
      // The slot passes straight to the longest waiter, so nobody can take it first.
      Waiter* w = waiters.front();
      waiters.pop_front();
      w->done = true;
      if (reusable && conn->key == w->key) {
        w->handed = std::move(conn);
      } else {
        w->may_open = true;
      }
      w->timer.cancel();
      return;
    }
    --busy;
    if (reusable) {
      idle[conn->key].push_back(std::move(conn));
      ++idle_count;
    }
  }

  bool evict_oldest_idle() {
    std::vector<std::unique_ptr<Connection>>* oldest = nullptr;
    for (auto& [key, list] : idle) {
      if (!list.empty() && (oldest == nullptr || list.front()->idle_since < oldest->front()->idle_since)) {
        oldest = &list;
      }
    }
    if (oldest == nullptr) return false;
    oldest->erase(oldest->begin());
    --idle_count;
    return true;
  }
};

namespace {

using Impl = HttpClient::Impl;

// A slot of the pool, returned when it goes out of scope: kept for reuse only by keep().
class Lease {
public:
  Lease(std::shared_ptr<Impl> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn(std::move(conn)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (pool_) pool_->give_back(std::move(conn), false);
  }
  void keep() {
    pool_->give_back(std::move(conn), true);
    pool_.reset();
  }

private:
  std::shared_ptr<Impl> pool_;

public:
  std::unique_ptr<Connection> conn;
};

asio::awaitable<Lease> acquire(std::shared_ptr<Impl> self, const std::string& key) {
  if (self->closed) throw ClientClosedError("Cannot send a request: the client has been closed");
  if (auto it = self->idle.find(key); it != self->idle.end()) {
    auto& list = it->second;
    const auto expiry = to_duration(self->options.keepalive_expiry);
    while (!list.empty()) {
      auto conn = std::move(list.back());
      list.pop_back();
      --self->idle_count;
      if (SteadyClock::now() - conn->idle_since < expiry && conn->looks_alive()) {
        ++self->busy;
        co_return Lease(self, std::move(conn));
      }
    }
  }
  if (self->busy + self->idle_count < self->options.max_connections ||
      (self->busy < self->options.max_connections && self->evict_oldest_idle())) {
    ++self->busy;
    co_return Lease(self, nullptr);
  }

  Impl::Waiter w(co_await asio::this_coro::executor, key, self->waiters);
  w.timer.expires_after(to_duration(self->options.limits.pool));
  self->waiters.push_back(&w);
  auto [ec] = co_await w.timer.async_wait(use_tuple);
  if (w.handed) co_return Lease(self, std::move(w.handed));
  if (w.may_open) co_return Lease(self, nullptr);
  if (w.closed) throw ClientClosedError("Cannot send a request: the client has been closed");
  if (is_aborted(ec)) throw_cancelled();
  throw TimeoutError("Timed out waiting for a free connection to " + key);
}

// getaddrinfo cannot be cancelled per operation: a cancellation or the time limit
// cancels the resolver instead.
asio::awaitable<std::vector<tcp::endpoint>> resolve(const PreparedRequest& r, double limit,
                                                    const std::string& where) {
  struct State {
    explicit State(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
    bool timed_out = false;
  };
  auto st = std::make_shared<State>(co_await asio::this_coro::executor);
  st->timer.expires_after(to_duration(limit));
  st->timer.async_wait([st](error_code ec) {
    if (!ec) {
      st->timed_out = true;
      st->resolver.cancel();
    }
  });
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  if (slot.is_connected()) slot.assign([st](asio::cancellation_type) { st->resolver.cancel(); });
  auto [ec, results] = co_await st->resolver.async_resolve(r.host, std::to_string(r.port), use_tuple);
  if (slot.is_connected()) slot.clear();
  st->timer.cancel();
  if (ec) {
    if (st->timed_out) throw TimeoutError("Timed out resolving " + where);
    if (is_aborted(ec)) throw_cancelled();
    throw ConnectError("Could not resolve " + where + ": " + ec.message());
  }
  std::vector<tcp::endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  co_return out;
}

asio::awaitable<std::unique_ptr<Connection>> open_connection(Impl& self, const PreparedRequest& r,
                                                             const std::string& key) {
  const auto ex = co_await asio::this_coro::executor;
  const std::string& where = r.host_header;
  const double limit = self.options.limits.connect;
  auto conn = std::make_unique<Connection>();
  conn->key = key;
  if (r.tls) {
    conn->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, self.tls_context());
  } else {
    conn->plain = std::make_unique<beast::tcp_stream>(ex);
  }

  error_code addr_ec;
  const auto address = asio::ip::make_address(r.host, addr_ec);
  const bool is_ip = !addr_ec;
  std::vector<tcp::endpoint> endpoints;
  if (is_ip) {
    endpoints.emplace_back(address, r.port);
  } else {
    endpoints = co_await resolve(r, limit, where);
  }

  conn->tcp().expires_after(to_duration(limit));
  auto [ec, ep] = co_await conn->tcp().async_connect(endpoints, use_tuple);
  if (ec) {
    if (is_aborted(ec)) throw_cancelled();
    if (ec == beast::error::timeout) throw TimeoutError("Timed out connecting to " + where);
    throw ConnectError("Could not connect to " + where + ": " + ec.message());
  }
  error_code ignored;
  conn->tcp().socket().set_option(tcp::no_delay(true), ignored);
  ++self.opened;

  if (r.tls) {
    SSL* ssl = conn->tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, r.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, r.host.c_str(), r.host.size());
      SSL_set_tlsext_host_name(ssl, const_cast<char*>(r.host.c_str()));
    }
    conn->tcp().expires_after(to_duration(limit));
    auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) {
      if (is_aborted(hec)) throw_cancelled();
      if (hec == beast::error::timeout) throw TimeoutError("Timed out in the TLS handshake with " + where);
      std::string text = "TLS handshake with " + where + " failed: ";
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        text += std::string("certificate verify failed (") + X509_verify_cert_error_string(verify) + ")";
      } else {
        text += hec.message();
      }
      throw ConnectError(text);
    }
  }
  co_return conn;
}

// The server may close a pooled connection at any time; a request that finds it closed
// before a single answer byte is sent again on a fresh connection.
bool is_stale_close(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

// One request and its answer on `conn`. False when a reused connection turned out to be
// closed before anything came back (the caller retries on a new one).
template <class Stream>
asio::awaitable<bool> exchange(Stream& stream, Connection& conn, const PreparedRequest& r, const Impl& self,
                               HttpResponse& out, bool& keep_alive) {
  const std::string& where = r.host_header;
  const auto& limits = self.options.limits;

  http::request<http::string_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  req.set(http::field::host, r.host_header);
  for (const auto& [name, value] : self.default_headers) req.set(name, value);
  if (r.body) req.body() = *r.body;
  req.prepare_payload();

  conn.tcp().expires_after(to_duration(limits.write));
  auto [wec, written] = co_await http::async_write(stream, req, use_tuple);
  if (wec) {
    if (is_aborted(wec)) throw_cancelled();
    if (wec == beast::error::timeout) throw TimeoutError("Timed out sending the request to " + where);
    if (conn.reused && is_stale_close(wec)) co_return false;
    throw NetworkError("Error sending the request to " + where + ": " + wec.message());
  }

  std::optional<http::response_parser<http::string_body>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(kMaxHeader);
    parser->body_limit(kMaxBody);
    if (r.method == "HEAD") parser->skip(true);
    while (!parser->is_done()) {
      conn.tcp().expires_after(to_duration(limits.read));
      auto [rec, n] = co_await http::async_read_some(stream, conn.buffer, *parser, use_tuple);
      if (!rec) continue;
      if (is_aborted(rec)) throw_cancelled();
      if (rec == beast::error::timeout) throw TimeoutError("Timed out reading the response from " + where);
      if (conn.reused && !parser->got_some() && is_stale_close(rec)) co_return false;
      if (rec == http::error::end_of_stream) {
        throw ProtocolError("Server disconnected without sending a response (" + where + ")");
      }
      if (rec == http::error::partial_message || rec == asio::error::eof || rec == ssl::error::stream_truncated) {
        throw ProtocolError("Server disconnected without sending a complete response (" + where + ")");
      }
      if (rec == http::error::body_limit) {
        throw ProtocolError("Response from " + where + " is larger than " + std::to_string(kMaxBody) + " bytes");
      }
      if (rec.category() == http_category()) {
        throw ProtocolError("Malformed HTTP response from " + where + ": " + rec.message());
      }
      throw NetworkError("Error reading the response from " + where + ": " + rec.message());
    }
    // Informational answers precede the real one.
    const unsigned status = parser->get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }

  auto res = parser->release();
  out.status_code = static_cast<int>(res.result_int());
  const auto reason = http::obsolete_reason(res.result());
  out.reason = reason == "<unknown-status>" ? std::string() : std::string(reason);
  out.headers.reserve(std::distance(res.begin(), res.end()));
  for (const auto& field : res) out.headers.emplace_back(field.name_string(), field.value());
  out.body = std::move(res.body());
  out.url = r.url;
  keep_alive = res.keep_alive() && !res.need_eof() && out.status_code != 101;
  co_return true;
}

}  // namespace

HttpClient::HttpClient(Headers default_headers, HttpClientOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->default_headers = std::move(default_headers);
  impl_->options = options;
  if (impl_->options.max_connections == 0) impl_->options.max_connections = 1;
}

HttpClient::~HttpClient() = default;

asio::awaitable<HttpResponse> HttpClient::send(const PreparedRequest& r) {
  auto self = impl_;
  const std::string key = std::string(r.tls ? "https://" : "http://") + r.host_header;
  for (;;) {
    Lease lease = co_await acquire(self, key);
    if (!lease.conn) lease.conn = co_await open_connection(*self, r, key);
    HttpResponse out;
    bool keep_alive = false;
    Connection& conn = *lease.conn;
    const bool answered = conn.tls ? co_await exchange(*conn.tls, conn, r, *self, out, keep_alive)
                                   : co_await exchange(*conn.plain, conn, r, *self, out, keep_alive);
    if (!answered) continue;  // the lease drops the closed connection
    if (keep_alive) lease.keep();
    co_return out;
  }
}

asio::awaitable<void> HttpClient::aclose() {
  impl_->closed = true;
  impl_->idle.clear();
  impl_->idle_count = 0;
  auto waiters = std::move(impl_->waiters);
  impl_->waiters.clear();
  for (auto* w : waiters) {
    w->done = true;
    w->closed = true;
    w->timer.cancel();
  }
  co_return;
}

bool HttpClient::is_closed() const { return impl_->closed; }

std::size_t HttpClient::connections_opened() const { return impl_->opened; }

}  // namespace vellumgrid::actions
