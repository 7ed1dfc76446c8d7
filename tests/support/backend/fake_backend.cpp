/*
 * Runs a scripted HTTP or HTTPS server on a loopback port, inside the test process, and records
 * what clients send. The constructor binds the port and starts one thread that runs the
 * io_context; there the accept loop spawns a coroutine per connection, which parses requests, asks
 * State::take for an answer and plays it back, faults included. Test threads read the log and
 * replace the script through the same State, under its mutex. Also here are a port that refuses
 * connections and a generator for self-signed test certificates.
 */
#include "fake_backend.hpp"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vellumgrid::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes awaited operations return their error code as a value instead of throwing, so a dropped
// connection is handled by an ordinary check.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative char values, which bytes
    // above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Keeps empty pieces: "/a/b" gives "", "a", "b" and "/a/" gives "", "a", "". A trailing slash
// therefore changes the segment count, and with it which routes match.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

json default_fallback() { return json{{"status", 404}, {"json", {{"detail", "Not Found"}}}}; }

}  // namespace

// State shared between the server thread and the test threads. Options, TLS context, URL and port
// are set before the thread starts and aren't changed afterwards, so they are read without the
// lock.
struct FakeBackend::State {
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    json responses;  // array
    // Number of requests this route has answered; it keeps growing past the end of responses, and
    // take clamps it.
    std::size_t next = 0;
  };

  FakeBackendOptions options;
  std::unique_ptr<ssl::context> tls;
  std::string url;
  std::uint16_t port = 0;

  // Guards the routes, fallback, log, connection count and stopped flag. It is mutable so that
  // const readers can lock it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Route> routes;
  json fallback = default_fallback();
  std::vector<RecordedRequest> log;
  std::size_t connection_count = 0;
  std::ofstream log_file;

  // Declared last: destroyed first, before what its pending handlers use.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  bool stopped = false;

  // Builds the new routes completely before taking the lock, so a script that throws leaves the
  // old one in force. A replacement starts its answer counters at zero but keeps the request log.
  // A script that isn't an object, such as null, gives no routes and the default 404.
  void set_script(const json& script) {
    std::vector<Route> parsed;
    json new_fallback = default_fallback();
    if (script.is_object()) {
      const json listed = script.value("routes", json::array());
      for (const auto& r : listed) {
        Route route;
        route.method = r.value("method", "*");
        route.segments = split_path(r.value("path", "/"));
        if (r.contains("responses")) {
          route.responses = r["responses"];
        } else {
          // Short form: a route without "responses" is its own single answer. {"method": "GET",
          // "path": "/a", "status": 201} becomes the list [{"status": 201}].
          json inline_answer = r;
          inline_answer.erase("method");
          inline_answer.erase("path");
          route.responses = json::array({inline_answer});
        }
        if (!route.responses.is_array() || route.responses.empty()) {
          throw std::invalid_argument("fake backend: a route needs at least one answer");
        }
        parsed.push_back(std::move(route));
      }
      if (script.contains("fallback")) new_fallback = script["fallback"];
    }
    std::lock_guard lock(mu);
    routes = std::move(parsed);
    fallback = std::move(new_fallback);
  }

  // Records the request and picks its answer.
  json take(RecordedRequest rec) {
    std::lock_guard lock(mu);
    // Numbering starts at 1 and follows log order, because the size is read and the entry appended
    // under one lock.
    rec.seq = log.size() + 1;
    const auto segments = split_path(rec.path);
    json answer = fallback;
    for (auto& route : routes) {
      if (route.method != "*" && route.method != rec.method) continue;
      if (route.segments.size() != segments.size()) continue;
      bool match = true;
      for (std::size_t i = 0; i < segments.size() && match; ++i) {
        match = route.segments[i] == "*" || route.segments[i] == segments[i];
      }
      if (!match) continue;
      // Answers are used in turn and the last one repeats: with two answers, successive requests
      // get index 0, 1, 1 and so on.
      answer = route.responses[std::min(route.next, route.responses.size() - 1)];
      ++route.next;
      break;
    }
    if (log_file.is_open()) {
      // Request bodies can hold bytes that aren't UTF-8, on which a default dump would throw; the
      // replace handler substitutes them instead.
      log_file << rec.to_json().dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
      log_file.flush();
    }
    log.push_back(std::move(rec));
    cv.notify_all();
    return answer;
  }
};

namespace {

using State = FakeBackend::State;

// Builds the status line and headers up to the blank line. The length is passed in separately so
// that a truncated answer can promise more bytes than are sent. Headers from the script go out as
// given and suppress the generated Content-Type or Content-Length.
std::string build_head(const json& answer, const std::string& body, bool has_body_kind, bool closing,
                       std::size_t declared_length) {
  const int status = answer.value("status", 200);
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     (reason == "<unknown-status>" ? std::string("Unknown") : std::string(reason)) + "\r\n";
  bool has_type = false, has_length = false;
  const json extra = answer.value("headers", json::object());
  for (const auto& [name, value] : extra.items()) {
    has_type = has_type || iequals(name, "Content-Type");
    // Transfer-Encoding counts as a length too, since a message must not carry it together with
    // Content-Length.
    has_length = has_length || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding");
    head += name + ": " + value.get<std::string>() + "\r\n";
  }
  if (!has_type && has_body_kind) {
    head += std::string("Content-Type: ") + (answer.contains("json") ? "application/json" : "text/plain; charset=utf-8") +
            "\r\n";
  }
  if (!has_length) head += "Content-Length: " + std::to_string(declared_length) + "\r\n";
  if (closing) head += "Connection: close\r\n";
  return head + "\r\n";
}

// Handles the requests of one connection in sequence until a read fails, the answer ends the
// connection or the client asks to close. The stream may be the TLS layer or the socket itself;
// the socket is passed as well so that faults can act on TCP directly, beneath TLS.
template <class Stream>
asio::awaitable<void> serve(State* st, Stream& stream, tcp::socket& socket, std::size_t connection,
                            std::string server_name) {
  // Lives outside the loop because a read may take in bytes of the next request, which the
  // following round needs. The parser, by contrast, serves a single message and is made anew.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64ull * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) co_return;
    auto& req = parser.get();

    RecordedRequest rec;
    rec.connection = connection;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    const auto q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    // Tells "/a?" from "/a", as both have an empty query.
    rec.has_query = q != std::string::npos;
    if (rec.has_query) rec.query = rec.target.substr(q + 1);
    for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    rec.body = req.body();
    rec.tls_server_name = server_name;
    const bool client_keeps = req.keep_alive();
    // The request is logged before any delay or fault, so wait_for_requests can see it while the
    // client is still waiting for its answer.
    const json answer = st->take(std::move(rec));

    const double delay = answer.value("delay", 0.0);
    const std::string action = answer.value("action", "respond");
    // A delay also comes before the other actions, so an answer can, say, reset the connection
    // after half a second. A stall ignores the delay, holds the connection for an hour and ends
    // without an answer; stop() doesn't wait for it, as it halts the io_context.
    if (delay > 0 || action == "stall") {
      asio::steady_timer timer(stream.get_executor());
      timer.expires_after(action == "stall" ? std::chrono::hours(1)
                                            : std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(delay)));
      co_await timer.async_wait(use_tuple);
      if (action == "stall") co_return;
    }
    error_code ignored;
    if (action == "close") {
      socket.close(ignored);
      co_return;
    }
    if (action == "reset") {
      // Linger with a zero timeout makes the close send a TCP reset instead of an orderly end.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      co_return;
    }
    if (action == "raw") {
      // The text is written without a generated status line or headers, so a script can send
      // malformed HTTP.
      co_await asio::async_write(stream, asio::buffer(answer.value("raw", std::string())), use_tuple);
      socket.close(ignored);
      co_return;
    }

    std::string body;
    const bool has_body_kind = answer.contains("json") || answer.contains("body");
    if (answer.contains("json")) body = answer["json"].dump();
    // With both keys present, "body" supplies the bytes while "json" still decides the default
    // Content-Type.
    if (answer.contains("body")) body = answer["body"].get<std::string>();
    const bool closing = answer.value("close", false) || !client_keeps;
    if (action == "truncate") {
      const std::string sent = body.substr(0, body.size() / 2);
      // The declared length exceeds the bytes sent even for tiny bodies: 6 bytes declare 6 and
      // send 3, and an empty body declares 1 and sends none. A Content-Length in the script's
      // headers replaces this value.
      const std::string out = build_head(answer, body, has_body_kind, false, std::max(body.size(), sent.size() + 1)) + sent;
      co_await asio::async_write(stream, asio::buffer(out), use_tuple);
      socket.close(ignored);
      co_return;
    }
    // Connection: close is announced when the client asked to close. A close set by the script
    // happens without that header, so the client meets it unprepared.
    const std::string out = build_head(answer, body, has_body_kind, closing && !answer.value("close", false),
                                       body.size()) +
                            body;
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
    if (wec || closing) {
      socket.close(ignored);
      co_return;
    }
  }
}

asio::awaitable<void> session(State* st, tcp::socket socket, std::size_t connection) {
  if (!st->tls) {
    co_await serve(st, socket, socket, connection, "");
    co_return;
  }
  // The TLS stream only refers to the socket, which stays owned by this coroutine, so serve can
  // close it underneath TLS.
  ssl::stream<tcp::socket&> stream(socket, *st->tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (ec) co_return;
  // Null when the client sent no server name; it's recorded as an empty string, as on plain
  // connections.
  const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  co_await serve(st, stream, socket, connection, sni ? sni : "");
}

asio::awaitable<void> accept_loop(State* st) {
  for (;;) {
    auto [ec, socket] = co_await st->acceptor.async_accept(use_tuple);
    if (ec) {
      // Closing the acceptor ends the loop; other accept errors affect one attempt and the loop
      // goes on.
      if (!st->acceptor.is_open()) co_return;
      continue;
    }
    std::size_t id;
    {
      std::lock_guard lock(st->mu);
      // Counted on accept, before the handshake or a first request, so connections that send
      // nothing are included. Ids start at 1.
      id = ++st->connection_count;
    }
    // A session ends with its connection; nothing it throws may stop the server.
    asio::co_spawn(st->io, session(st, std::move(socket), id), [](std::exception_ptr) {});
  }
}

}  // namespace

// Ignores case in the name and returns the first match. An absent header gives nullopt, which
// differs from one with an empty value.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

json RecordedRequest::to_json() const {
  // Headers become a list of pairs, not an object, which keeps their order and repeated names.
  json h = json::array();
  for (const auto& [key, value] : headers) h.push_back(json::array({key, value}));
  return json{{"seq", seq},       {"connection", connection}, {"method", method},
              {"target", target}, {"path", path},             {"query", query},
              {"headers", h},     {"body", body},             {"tls_server_name", tls_server_name}};
}

// Prepares everything before the thread starts, so a bad script, address, certificate or log file
// throws with no thread running. The port is already listening on return, and clients can connect
// at once.
FakeBackend::FakeBackend(json script, FakeBackendOptions options) : state_(std::make_shared<State>()) {
  auto& st = *state_;
  st.options = options;
  st.set_script(script);

  tcp::resolver resolver(st.io);
  const auto found = resolver.resolve(options.host, std::to_string(options.port));
  if (found.empty()) throw std::invalid_argument("fake backend: cannot resolve " + options.host);
  const tcp::endpoint where = found.begin()->endpoint();
  if (!where.address().is_loopback()) throw std::invalid_argument("fake backend: loopback addresses only");

  if (!options.tls_cert_file.empty() || !options.tls_key_file.empty()) {
    st.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    st.tls->use_certificate_chain_file(options.tls_cert_file.string());
    st.tls->use_private_key_file(options.tls_key_file.string(), ssl::context::pem);
  }
  if (!options.log_file.empty()) {
    st.log_file.open(options.log_file, std::ios::app);
    if (!st.log_file) throw std::runtime_error("fake backend: cannot open " + options.log_file.string());
  }

  st.acceptor.open(where.protocol());
  st.acceptor.set_option(tcp::acceptor::reuse_address(true));
  st.acceptor.bind(where);
  st.acceptor.listen();
  // Read back from the socket because port 0 asks the system to pick a free one.
  st.port = st.acceptor.local_endpoint().port();
  const std::string host =
      options.host == "localhost" ? "localhost"
                                  : (where.address().is_v6() ? "[" + where.address().to_string() + "]"
                                                             : where.address().to_string());
  st.url = std::string(st.tls ? "https://" : "http://") + host + ":" + std::to_string(st.port);

  asio::co_spawn(st.io, accept_loop(&st), asio::detached);
  // The thread holds a bare pointer, so the state must outlive it; the destructor ensures this by
  // calling stop(), which joins.
  st.thread = std::thread([state = state_.get()] { state->io.run(); });
}

FakeBackend::~FakeBackend() { stop(); }

// Later calls return at once because of the flag. The shutdown is posted so that the acceptor is
// closed on the thread that uses it, and the join then waits for run() to return.
void FakeBackend::stop() {
  auto& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (st.stopped) return;
    st.stopped = true;
  }
  asio::post(st.io, [&st] {
    error_code ignored;
    st.acceptor.close(ignored);
    st.io.stop();
  });
  if (st.thread.joinable()) st.thread.join();
}

std::uint16_t FakeBackend::port() const { return state_->port; }
std::string FakeBackend::base_url() const { return state_->url; }
void FakeBackend::set_script(const json& script) { state_->set_script(script); }

// Returns a copy, so the caller can examine it without the lock while the server goes on
// recording.
std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::size_t FakeBackend::request_count() const {
  std::lock_guard lock(state_->mu);
  return state_->log.size();
}

std::size_t FakeBackend::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connection_count;
}

// The count n covers the server's whole life, not the time since the call: if n requests are
// already logged it returns true immediately. It returns false when the timeout passes first.
bool FakeBackend::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->log.size() >= n; });
}

// Binds a loopback port but never listens on it, so connections are refused while the open
// descriptor keeps the port reserved.
ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // On failure the descriptor is closed by hand, since the destructor doesn't run for an object
  // whose constructor throws.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind() failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes a fresh P-256 key and a self-signed certificate for the given names as PEM files. Being
// its own issuer and marked as a CA, the certificate can also serve as the client's trust root.
void write_test_certificate(const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
                            const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("cannot create a test certificate");
  // X.509 versions count from zero, so 2 means v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()) * 1000 + std::rand() % 1000);
  // Valid from an hour ago until two days ahead, which tolerates a clock running slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vellumgrid test"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);

  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject. The "hash" key identifier is computed
  // from its public key, so the key must have been set before this point.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, san},
  };
  for (const auto& [nid, value] : extensions) {
    // With no names or addresses the alternative name extension is left out, as its value would be
    // empty.
    if (value.empty()) continue;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("cannot add a certificate extension");
    // Adds a copy, so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the names, dates and extensions; a later
  // change would invalidate it.
  X509_sign(cert, key, EVP_sha256());

  FILE* f = std::fopen(cert_file.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + cert_file.string());
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_file.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + key_file.string());
  // Without a cipher the key is written unencrypted, so the server can load it with no password.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace vellumgrid::testing
