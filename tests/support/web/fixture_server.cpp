/*
 * Answers HTTP requests on a loopback port and keeps a copy of each handled one for the test to
 * inspect. The catch-all routes lead to Impl::handle, which parses and records the request, then
 * runs the newest matching handler or, for GET and HEAD, reads a file below the root. The server's
 * threads and the test share the records and routes under one mutex, and a condition variable
 * wakes wait_for_request after each new record.
 */
#include "support/web/fixture_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vellumgrid::testsupport {

namespace fs = std::filesystem;

// With the macro the source tree is fixed when compiling; otherwise the environment variable of
// that name decides at run time, and then the current directory.
fs::path fixtures_dir() {
#ifdef VG_SOURCE_DIR
  return fs::path(VG_SOURCE_DIR) / "tests" / "fixtures";
#else
  if (const char* src = std::getenv("VG_SOURCE_DIR")) return fs::path(src) / "tests" / "fixtures";
  return fs::current_path() / "tests" / "fixtures";
#endif
}

static std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

static std::string first_of(const std::multimap<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::string RecordedRequest::header(const std::string& name) const {
  // Header names ignore case in HTTP but the map's own lookup does not, so both sides are lowered
  // and scanned.
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return {};
}
std::string RecordedRequest::query_value(const std::string& name) const { return first_of(query, name); }
std::string RecordedRequest::form_value(const std::string& name) const { return first_of(form, name); }

Reply Reply::html(std::string body, int status) { return Reply{status, std::move(body), "text/html; charset=utf-8", {}}; }
Reply Reply::json(std::string body, int status) { return Reply{status, std::move(body), "application/json", {}}; }
Reply Reply::text(std::string body, int status) { return Reply{status, std::move(body), "text/plain; charset=utf-8", {}}; }
Reply Reply::attachment(std::string filename, std::string body, std::string content_type) {
  Reply r{200, std::move(body), std::move(content_type), {}};
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  return r;
}
Reply Reply::redirect(std::string location, int status) {
  Reply r{status, "", "text/plain", {}};
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The flag is enough: handle() tests it before it uses the status, headers or body.
Reply Reply::dropped() {
  Reply r;
  r.drop = true;
  return r;
}

// Closes the server's connection from `peer_port` on 127.0.0.1 to `local_port` under the
// server's feet: the descriptor is pointed at /dev/null, so the server's own reads and
// writes on it go nowhere and the client sees the connection end without an answer.
static void drop_connection(int local_port, int peer_port) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in peer{}, local{};
    socklen_t peer_len = sizeof peer, local_len = sizeof local;
    // This fails for plain files, pipes and the listening socket, which have no peer. Both ports
    // are compared because a client in this same process holds a socket with the two ports
    // swapped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != peer_port)
      continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || ntohs(local.sin_port) != local_port)
      continue;
    // Replacing the descriptor in one step keeps its number taken. With a plain close, another
    // thread could get that number for a new file, and the server's own later close would hit it.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return;
    ::dup3(null_fd, fd, O_CLOEXEC);
    ::close(null_fd);
    return;
  }
}

struct Route {
  std::string method;
  std::string pattern;
  std::regex re;
  Handler handler;
};

struct FixtureServer::Impl {
  fs::path root;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Guards recorded and routes. The root and port need no lock: they are set before the server
  // thread starts and only read afterwards.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> recorded;
  std::vector<Route> routes;

  static const char* mime_type(const fs::path& p) {
    static const std::map<std::string, const char*> types = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"}, {".csv", "text/csv; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"}, {".png", "image/png"}, {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
    };
    // An unknown or missing extension is sent as plain bytes, which a browser usually downloads
    // instead of showing.
    auto it = types.find(lower(p.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.body = req.body;
    // httplib mixes query and urlencoded form fields in params: take the query apart.
    auto q = req.target.find('?');
    if (q != std::string::npos) {
      httplib::Params query;
      httplib::detail::parse_query_text(req.target.substr(q + 1), query);
      r.query.insert(query.begin(), query.end());
    }
    if (req.is_multipart_form_data()) {
      for (const auto& [name, part] : req.files) {
        // Only file parts carry a filename; a part without one is a text field.
        if (part.filename.empty()) {
          r.form.emplace(name, part.content);
        } else {
          r.files.push_back({name, part.filename, part.content_type, part.content});
        }
      }
    } else if (lower(req.get_header_value("Content-Type")).rfind("application/x-www-form-urlencoded", 0) == 0) {
      httplib::Params form;
      httplib::detail::parse_query_text(req.body, form);
      r.form.insert(form.begin(), form.end());
    }

    // The handler is copied under the lock and run after its release, so a slow handler does not
    // hold up other requests, and a handler may itself call on() or requests() without a deadlock.
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mu);
      // Recorded before a route is looked up, so the stored copy has no matches, and a request
      // whose handler throws or drops the connection is still seen by the test.
      recorded.push_back(r);
      // Searching from the back lets the latest registration win, also over a different pattern
      // that matches the same path.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        std::smatch m;
        if ((it->method == "*" || it->method == req.method) && std::regex_match(req.path, m, it->re)) {
          // Group 0 is the whole match and is left out: "/api/users/7" against "/api/users/(\d+)"
          // gives just "7".
          for (std::size_t i = 1; i < m.size(); ++i) r.matches.push_back(m[i].str());
          handler = it->handler;
          break;
        }
      }
    }
    cv.notify_all();

    Reply reply;
    if (handler) {
      try {
        reply = (*handler)(r);
      } catch (const std::exception& e) {
        reply = Reply::text(std::string("handler failed: ") + e.what(), 500);
      }
    } else if (req.method == "GET" || req.method == "HEAD") {
      reply = serve_file(req.path);
    } else {
      reply = Reply::text("no route", 404);
    }
    if (reply.drop) {
      drop_connection(port, req.remote_port);
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // Keeps the browser from answering a repeated load from its cache, which would leave no record
    // here.
    res.set_header("Cache-Control", "no-store");
    res.set_content(reply.body, reply.content_type);
  }

  Reply serve_file(const std::string& url_path) {
    // Normalising comes before the test for "..": "/a/../b.html" becomes "b.html" and is served,
    // while a path that still climbs is refused. A bare "/" leaves an empty path and gets 404 too.
    fs::path rel = fs::path(url_path).relative_path().lexically_normal();
    if (rel.empty() || rel.native().rfind("..", 0) == 0) return Reply::text("not found", 404);
    fs::path file = root / rel;
    std::error_code ec;
    if (fs::is_directory(file, ec)) file /= "index.html";
    std::ifstream in(file, std::ios::binary);
    if (!in) return Reply::text("not found", 404);
    std::ostringstream body;
    body << in.rdbuf();
    return Reply{200, body.str(), mime_type(file), {}};
  }
};

FixtureServer::FixtureServer(fs::path root) : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.root = std::move(root);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  s.server.Get(".*", h);
  s.server.Post(".*", h);
  s.server.Put(".*", h);
  s.server.Patch(".*", h);
  s.server.Delete(".*", h);
  s.server.Options(".*", h);
  // 64 shifted left by 20 bits is 67108864 bytes, or 64 MiB.
  s.server.set_payload_max_length(64u << 20);
  // Chromium keeps several connections open at once; an idle kept connection holds a
  // worker, so have plenty and let idle ones go soon.
  s.server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.server.set_keep_alive_timeout(1);
  // Binding here instead of on the thread makes the port known to url() at once, and a failure
  // throws before there is a thread to join.
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("fixture server: cannot bind a loopback port");
  s.thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // Waits for the accept loop to run, for about one second at most (500 times 2 ms).
  for (int i = 0; i < 500 && !s.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FixtureServer::~FixtureServer() {
  // Stopping makes listen_after_bind() return so that the join can end; the thread uses impl_,
  // which must outlive it.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FixtureServer::port() const { return static_cast<std::uint16_t>(impl_->port); }
std::string FixtureServer::url(const std::string& path) const {
  // Adds a missing leading slash, so "a.html" and "/a.html" give the same address.
  return "http://127.0.0.1:" + std::to_string(impl_->port) + (path.empty() || path[0] != '/' ? "/" : "") + path;
}

void FixtureServer::on(const std::string& method, const std::string& path_regex, Handler handler) {
  std::lock_guard lock(impl_->mu);
  // The expression is compiled here, so a malformed one throws in the test that registers it, and
  // no route is added.
  impl_->routes.push_back({method, path_regex, std::regex(path_regex), std::move(handler)});
}

std::vector<RecordedRequest> FixtureServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::vector<RecordedRequest> FixtureServer::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded)
    if (r.path == path) out.push_back(r);
  return out;
}

void FixtureServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

// Looks at the records already held before it sleeps, so an older request can match; call
// clear_requests() first to wait for a new one. The oldest match is returned, or nothing after the
// time is up. The match function runs with the mutex held, so it must not call requests() or other
// locking methods of this server.
std::optional<RecordedRequest> FixtureServer::wait_for_request(
    const std::function<bool(const RecordedRequest&)>& match, double seconds) const {
  std::unique_lock lock(impl_->mu);
  std::optional<RecordedRequest> found;
  impl_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    for (const auto& r : impl_->recorded)
      if (match(r)) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

}  // namespace vellumgrid::testsupport
