// The one translation unit of the backend client that includes Beast and OpenSSL.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <tuple>

#include "actions/http_client.hpp"
#include "common/async.hpp"
#include "common/lookup.hpp"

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
constexpr std::size_t kReadChunk = 16 * 1024;

SteadyClock::duration to_duration(double seconds) {
  if (!(seconds > 0)) return SteadyClock::duration::zero();
  seconds = std::min(seconds, 10.0 * 365 * 24 * 3600);
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

bool is_aborted(const error_code& ec) { return ec == asio::error::operation_aborted; }

// The time limit of the phase under way (connect, write, read) on one connection. One
// timer per connection, re-armed only when a deadline comes earlier than the one it waits
// for, so back-to-back requests share one timer wait instead of setting a timer for every
// read and write. It stops waiting once the connection is left idle (a pending wait would
// keep the event loop running). When a phase runs out of time the socket is closed, which
// ends the operation under way.
struct Deadline {
  explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  tcp::socket* socket = nullptr;  // none once the connection is gone
  SteadyClock::time_point at = SteadyClock::time_point::max();  // max: no phase under way
  SteadyClock::time_point armed_at = SteadyClock::time_point::max();
  std::uint64_t generation = 0;
  bool waiting = false;
  bool idle_check_posted = false;
  bool expired = false;

  static void arm(const std::shared_ptr<Deadline>& d) {
    d->waiting = true;
    d->armed_at = d->at;
    d->timer.expires_at(d->at);
    d->timer.async_wait([d, gen = ++d->generation](error_code ec) {
      if (gen != d->generation) return;  // superseded by a later arm or a stop
      d->waiting = false;
      if (ec || d->socket == nullptr || d->at == SteadyClock::time_point::max()) return;
      if (SteadyClock::now() < d->at) {
        arm(d);
        return;
      }
      d->expired = true;
      error_code ignored;
      d->socket->close(ignored);
    });
  }

  static void start(const std::shared_ptr<Deadline>& d, double seconds) {
    d->at = SteadyClock::now() + to_duration(seconds);
    if (!d->waiting || d->at < d->armed_at) arm(d);
  }

  // Ends the phase. The wait stops once the loop gets to run other work and no new
  // phase began meanwhile (the next request usually starts at once).
  static void finish(const std::shared_ptr<Deadline>& d) {
    d->at = SteadyClock::time_point::max();
    if (!d->waiting || d->idle_check_posted) return;
    d->idle_check_posted = true;
    asio::post(d->timer.get_executor(), [d] {
      d->idle_check_posted = false;
      if (d->waiting && d->at == SteadyClock::time_point::max()) stop(d);
    });
  }

  static void stop(const std::shared_ptr<Deadline>& d) {
    d->waiting = false;
    ++d->generation;
    d->timer.cancel();
  }
};

struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : deadline(std::make_shared<Deadline>(ex)) {}
  ~Connection() {
    deadline->socket = nullptr;
    Deadline::stop(deadline);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::string key;
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<beast::ssl_stream<tcp::socket>> tls;
  std::shared_ptr<Deadline> deadline;
  beast::flat_buffer buffer;
  SteadyClock::time_point idle_since;
  bool reused = false;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  // A pooled connection the server has closed (or that holds stray bytes) is not reused.
  bool looks_alive() {
    if (buffer.size() != 0) return false;
    auto& s = socket();
    if (!s.is_open()) return false;
    char c;
    const ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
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
  std::optional<std::string> bad_header;  // name of a header that cannot be sent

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
    // Oldest first: those idle too long are closed rather than kept around.
    const auto now = SteadyClock::now();
    std::size_t stale = 0;
    while (stale < list.size() && now - list[stale]->idle_since >= expiry) ++stale;
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(stale));
    self->idle_count -= stale;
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

// getaddrinfo cannot be cancelled: the lookup runs on a thread of its own, and a
// cancellation or the time limit ends the wait for it at once, leaving the lookup behind.
asio::awaitable<std::vector<tcp::endpoint>> resolve(const PreparedRequest& r, double limit,
                                                    const std::string& where) {
  std::shared_ptr<common::NameLookup> lookup;
  try {
    lookup = common::NameLookup::start(r.host, r.port);
  } catch (const std::system_error& e) {
    throw ConnectError("Could not resolve " + where + ": " + e.code().message());
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(to_duration(limit));
  while (!lookup->done()) {
    co_await common::timer_unless_woken(timer, lookup->ready_fd());
    if (lookup->done()) break;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) throw_cancelled();
    if (SteadyClock::now() >= timer.expiry()) throw TimeoutError("Timed out resolving " + where);
  }
  if (lookup->status() != 0) throw ConnectError("Could not resolve " + where + ": " + lookup->error_text());
  std::vector<tcp::endpoint> out;
  for (const addrinfo* ai = lookup->results(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    if (ai->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    out.push_back(endpoint);
  }
  co_return out;
}

asio::awaitable<std::unique_ptr<Connection>> open_connection(Impl& self, const PreparedRequest& r,
                                                             const std::string& key) {
  const auto ex = co_await asio::this_coro::executor;
  const std::string& where = r.host_header;
  const double limit = self.options.limits.connect;
  auto conn = std::make_unique<Connection>(ex);
  conn->key = key;
  if (r.tls) {
    conn->tls = std::make_unique<beast::ssl_stream<tcp::socket>>(ex, self.tls_context());
  } else {
    conn->plain = std::make_unique<tcp::socket>(ex);
  }
  conn->deadline->socket = &conn->socket();

  error_code addr_ec;
  const auto address = asio::ip::make_address(r.host, addr_ec);
  const bool is_ip = !addr_ec;
  std::vector<tcp::endpoint> endpoints;
  if (is_ip) {
    endpoints.emplace_back(address, r.port);
  } else {
    endpoints = co_await resolve(r, limit, where);
  }

  const auto& deadline = conn->deadline;
  Deadline::start(deadline, limit);
  error_code ec = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    auto& socket = conn->socket();
    if (socket.is_open()) socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    if (ec) continue;
    // Asio opens sockets without close-on-exec: no program we start may hold this one.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    std::tie(ec) = co_await socket.async_connect(endpoint, use_tuple);
    if (!ec || deadline->expired || is_aborted(ec)) break;
  }
  if (deadline->expired) throw TimeoutError("Timed out connecting to " + where);
  if (ec) {
    if (is_aborted(ec)) throw_cancelled();
    throw ConnectError("Could not connect to " + where + ": " + ec.message());
  }
  error_code ignored;
  conn->socket().set_option(tcp::no_delay(true), ignored);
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
    auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, use_tuple);
    if (deadline->expired) throw TimeoutError("Timed out in the TLS handshake with " + where);
    if (hec) {
      if (is_aborted(hec)) throw_cancelled();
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
  Deadline::finish(deadline);
  co_return conn;
}

// The server may close a pooled connection at any time. A request that cannot be written
// to it never reached the server and is sent again on a fresh connection; one that was
// written may have been acted on, so a close without an answer is a failure of that
// attempt, for the retry policy to count and show.
bool is_stale_close(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

std::string wire_request(const PreparedRequest& r, const Headers& headers) {
  std::string out;
  out.reserve(256 + (r.body ? r.body->size() : 0));
  out.append(r.method).append(" ").append(r.target).append(" HTTP/1.1\r\nHost: ").append(r.host_header);
  for (const auto& [name, value] : headers) out.append("\r\n").append(name).append(": ").append(value);
  // As other clients do: a length for every body, and an explicit 0 for a POST without one.
  if (r.body || (r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS" && r.method != "DELETE")) {
    out.append("\r\nContent-Length: ").append(std::to_string(r.body ? r.body->size() : 0));
  }
  out.append("\r\n\r\n");
  if (r.body) out.append(*r.body);
  return out;
}

[[noreturn]] void throw_parse_failure(const error_code& ec, const std::string& where) {
  if (ec == http::error::body_limit) {
    throw ProtocolError("Response from " + where + " is larger than " + std::to_string(kMaxBody) + " bytes");
  }
  throw ProtocolError("Malformed HTTP response from " + where + ": " + ec.message());
}

// One request and its answer on `conn`. False when a reused connection turned out to be
// closed before the request could be written (the caller sends it on a new one). The
// answer is parsed straight from the connection's buffer, one socket read at a time,
// each read under the read limit.
template <class Stream>
asio::awaitable<bool> exchange(Stream& stream, Connection& conn, const PreparedRequest& r, const Impl& self,
                               HttpResponse& out, bool& keep_alive) {
  const std::string& where = r.host_header;
  const auto& limits = self.options.limits;
  const auto& deadline = conn.deadline;

  const std::string request = wire_request(r, self.default_headers);
  Deadline::start(deadline, limits.write);
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), use_tuple);
  if (deadline->expired) throw TimeoutError("Timed out sending the request to " + where);
  if (wec) {
    if (is_aborted(wec)) throw_cancelled();
    if (conn.reused && is_stale_close(wec)) co_return false;
    throw NetworkError("Error sending the request to " + where + ": " + wec.message());
  }

  std::optional<http::response_parser<http::string_body>> parser;
  bool got_any = false;
  for (;;) {
    parser.emplace();
    parser->header_limit(kMaxHeader);
    parser->body_limit(kMaxBody);
    parser->eager(true);
    if (r.method == "HEAD") parser->skip(true);
    while (!parser->is_done()) {
      if (conn.buffer.size() > 0) {
        error_code pec;
        const std::size_t used = parser->put(conn.buffer.data(), pec);
        conn.buffer.consume(used);
        if (pec && pec != http::error::need_more) throw_parse_failure(pec, where);
        if (!pec && (used > 0 || parser->is_done())) continue;
      }
      Deadline::start(deadline, limits.read);
      auto [rec, n] = co_await stream.async_read_some(conn.buffer.prepare(kReadChunk), use_tuple);
      if (deadline->expired) throw TimeoutError("Timed out reading the response from " + where);
      conn.buffer.commit(n);
      got_any = got_any || n > 0;
      if (!rec) continue;
      if (is_aborted(rec)) throw_cancelled();
      // On a kept-alive connection a reset is how the server's idle close meets a request
      // it will never answer: the same as a plain close.
      if (conn.reused && !got_any && is_stale_close(rec))
        throw ProtocolError("Server disconnected without sending a response (" + where + ")");
      if (rec == asio::error::eof || rec == ssl::error::stream_truncated) {
        if (!got_any) throw ProtocolError("Server disconnected without sending a response (" + where + ")");
        if (conn.buffer.size() == 0) {
          error_code eec;
          parser->put_eof(eec);
          if (!eec) continue;  // an answer that ends with the connection
        }
        throw ProtocolError("Server disconnected without sending a complete response (" + where + ")");
      }
      throw NetworkError("Error reading the response from " + where + ": " + rec.message());
    }
    // Informational answers precede the real one.
    const unsigned status = parser->get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }

  Deadline::finish(deadline);
  auto res = parser->release();
  out.status_code = static_cast<int>(res.result_int());
  const auto reason = http::obsolete_reason(res.result());
  out.reason = reason == "<unknown-status>" ? std::string() : std::string(reason);
  for (const auto& field : res) out.headers.emplace_back(field.name_string(), field.value());
  out.body = std::move(res.body());
  out.url = r.url;
  keep_alive = res.keep_alive() && !res.need_eof() && out.status_code != 101 && conn.buffer.size() == 0;
  co_return true;
}

}  // namespace

HttpClient::HttpClient(Headers default_headers, HttpClientOptions options) : impl_(std::make_shared<Impl>()) {
  for (const auto& [name, value] : default_headers) {
    const auto bad = [](const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; };
    if (bad(name) || bad(value)) impl_->bad_header = name;
  }
  impl_->default_headers = std::move(default_headers);
  impl_->options = options;
  if (impl_->options.max_connections == 0) impl_->options.max_connections = 1;
}

HttpClient::~HttpClient() = default;

asio::awaitable<HttpResponse> HttpClient::send(const PreparedRequest& r) {
  auto self = impl_;
  if (self->bad_header && !self->closed) {
    throw InvalidHeaderError("The " + *self->bad_header + " header holds a line break or NUL character");
  }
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
