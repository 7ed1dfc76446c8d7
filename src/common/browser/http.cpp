// Boost.Beast is heavy to compile: this is the only file that includes it.
#include "common/browser/http.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <fcntl.h>
#include <optional>

#include "common/async.hpp"
#include "common/interrupt.hpp"

namespace vellumgrid::common::browser::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

Url parse_url(const std::string& url) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) throw std::invalid_argument("not an http:// address: " + url);
  std::string rest = url.substr(scheme.size());
  std::string authority = rest.substr(0, rest.find('/'));
  Url out;
  if (auto slash = rest.find('/'); slash != std::string::npos) out.base_path = rest.substr(slash);
  while (!out.base_path.empty() && out.base_path.back() == '/') out.base_path.pop_back();
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) throw std::invalid_argument("bad address: " + url);
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (port_text.empty()) {
    out.port = 80;
  } else {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || value == 0 || value > 65535)
      throw std::invalid_argument("bad port in address: " + url);
    out.port = static_cast<std::uint16_t>(value);
  }
  if (out.host == "localhost") out.host = "127.0.0.1";
  boost::system::error_code ec;
  auto address = asio::ip::make_address(out.host, ec);
  if (ec || !address.is_loopback()) throw std::invalid_argument("not a loopback address: " + url);
  return out;
}

struct KeepAliveClient::Impl {
  asio::io_context ioc;
  tcp::endpoint endpoint;
  std::string host_header;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  bool served = false;  // the open connection has carried a whole exchange
  // Copies of the stop descriptors on this loop, opened on the first wait that needs them.
  std::optional<asio::posix::stream_descriptor> stop_watch;
  std::optional<asio::posix::stream_descriptor> second_stop_watch;

  // Runs the loop until the operation just started has called back (`done`). With
  // `stoppable`, a stop request cancels it first; without, once a stop was requested
  // (the program is on its way out and this is one of its last waits), a second stop
  // request does. True when one did.
  bool run(const bool& done, bool stoppable) {
    ioc.restart();
    bool stopped = false;
    bool watching = false;
    std::optional<asio::posix::stream_descriptor>* watch = nullptr;
    if (stoppable) {
      if (!stop_watch) stop_watch.emplace(common::stop_descriptor(ioc.get_executor()));
      watch = &stop_watch;
    } else if (common::stop_requested()) {
      if (!second_stop_watch) second_stop_watch.emplace(common::second_stop_descriptor(ioc.get_executor()));
      watch = &second_stop_watch;
    }
    if (watch && (*watch)->is_open()) {
      watching = true;
      (*watch)->async_wait(asio::posix::stream_descriptor::wait_read, [&](boost::system::error_code e) {
        watching = false;
        if (e || done) return;
        stopped = true;
        if (stream) stream->cancel();
      });
    }
    while (!done && ioc.run_one()) {
    }
    if (watching) (*watch)->cancel();
    ioc.run();  // the cancelled wait calls back
    return stopped;
  }

  void drop() {
    if (stream) {
      boost::system::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->socket().close(ignored);
      stream.reset();
    }
    buffer.consume(buffer.size());
    served = false;
  }

  void open(std::chrono::steady_clock::duration limit, bool stoppable) {
    stream.emplace(ioc);
    stream->expires_after(limit);
    boost::system::error_code ec;
    // Opened here rather than by the connect: Asio opens sockets without close-on-exec,
    // and no program we start may hold this one.
    stream->socket().open(endpoint.protocol(), ec);
    if (ec) {
      drop();
      throw ConnectionError("cannot connect to " + host_header + ": " + ec.message());
    }
    ::fcntl(stream->socket().native_handle(), F_SETFD, FD_CLOEXEC);
    bool done = false;
    stream->async_connect(endpoint, [&](boost::system::error_code e) {
      ec = e;
      done = true;
    });
    if (run(done, stoppable)) {
      drop();
      throw common::StopRequested{common::stop_signal()};
    }
    if (ec) {
      drop();
      throw ConnectionError("cannot connect to " + host_header + ": " + ec.message());
    }
    // Small request/reply pairs: never let Nagle hold a request back.
    stream->socket().set_option(tcp::no_delay(true), ec);
  }
};

KeepAliveClient::KeepAliveClient(std::string host, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->buffer.reserve(64 * 1024);  // a reply in one or two reads, not in 512-byte chunks
  impl_->endpoint = tcp::endpoint(asio::ip::make_address(host), port);
  impl_->host_header = (impl_->endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

KeepAliveClient::~KeepAliveClient() { impl_->drop(); }

void KeepAliveClient::close() { impl_->drop(); }

static bool closed_by_peer(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

Reply KeepAliveClient::request(std::string_view method, std::string_view target, std::string_view body,
                               double timeout_seconds, bool stoppable) {
  auto& s = *impl_;
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timeout_seconds));
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), std::string(target), 11};
  req.set(bhttp::field::host, s.host_header);
  req.keep_alive(true);
  if (!body.empty()) {
    req.set(bhttp::field::content_type, "application/json; charset=utf-8");
    req.body() = std::string(body);
  }
  req.prepare_payload();

  for (int attempt = 0;; ++attempt) {
    const bool reused = s.stream && s.served;
    if (!s.stream) s.open(limit, stoppable);
    s.stream->expires_after(limit);
    boost::system::error_code ec;
    bool done = false;
    bhttp::async_write(*s.stream, req, [&](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    bool stopped = s.run(done, stoppable);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(std::uint64_t(1) << 30);  // screenshots of tall pages are large
    bool reply_started = false;
    if (!ec && !stopped) {
      done = false;
      bhttp::async_read(*s.stream, s.buffer, parser, [&](boost::system::error_code e, std::size_t) {
        ec = e;
        done = true;
      });
      stopped = s.run(done, stoppable);
      reply_started = parser.got_some();
    }
    if (stopped) {
      // Abandoned: what is left of the exchange must not be read as the next reply.
      s.drop();
      throw common::StopRequested{common::stop_signal()};
    }
    if (ec) {
      const bool timed_out = ec == beast::error::timeout;
      s.drop();
      if (reused && attempt == 0 && !timed_out && !reply_started && closed_by_peer(ec)) continue;
      throw ConnectionError(std::string(timed_out ? "no reply within time limit from " : "connection to ") +
                            s.host_header + (timed_out ? "" : " failed: " + ec.message()));
    }
    auto res = parser.release();
    Reply reply{static_cast<int>(res.result_int()), std::move(res.body())};
    if (res.keep_alive()) {
      s.served = true;
    } else {
      s.drop();
    }
    return reply;
  }
}

}  // namespace vellumgrid::common::browser::http
