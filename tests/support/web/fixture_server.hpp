#pragma once
// Loopback web server for browser tests.
//
//   FixtureServer server;                         // 127.0.0.1, a free port, serves tests/fixtures/
//   driver.get(server.url("/browser/basic.html"));
//
//   // A stateful route (regex on the path, matched whole; registered routes win over files):
//   int saved = 0;
//   server.on("POST", "/api/users/(\\d+)", [&](const RecordedRequest& r) {
//     ++saved;                                    // handlers run on the server's threads
//     return Reply::json(R"({"ok": true})");
//   });
//
//   // What arrived: method, path, query, headers, body, form fields and uploaded files.
//   auto posts = server.requests_to("/upload");
//   EXPECT_EQ(posts.at(0).files.at(0).content, "a,b\n1,2\n");
//   // Requests that the page sends by itself come a little later: wait for them.
//   auto r = server.wait_for_request([](const RecordedRequest& r) { return r.path == "/upload"; });
//
// Files are looked up below the root directory only; ".." never leaves it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellumgrid::testsupport {

// tests/fixtures of the source tree.
std::filesystem::path fixtures_dir();

struct UploadedFile {
  std::string field;  // the form field's name
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::multimap<std::string, std::string> query;  // decoded
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::multimap<std::string, std::string> form;  // urlencoded body or multipart text fields
  std::vector<UploadedFile> files;                // multipart file parts
  std::vector<std::string> matches;               // regex groups of the route (handlers only)

  // First value of a header (any case), empty when missing.
  std::string header(const std::string& name) const;
  std::string query_value(const std::string& name) const;
  std::string form_value(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  // No answer at all: the connection closes once the request has arrived.
  bool drop = false;

  static Reply html(std::string body, int status = 200);
  static Reply json(std::string body, int status = 200);
  static Reply text(std::string body, int status = 200);
  // A download: Content-Disposition attachment with this file name.
  static Reply attachment(std::string filename, std::string body, std::string content_type = "text/csv");
  static Reply redirect(std::string location, int status = 302);
  static Reply dropped();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FixtureServer {
public:
  explicit FixtureServer(std::filesystem::path root = fixtures_dir());
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;

  // Method "*" matches every method. Later registrations of the same pattern replace
  // earlier ones.
  void on(const std::string& method, const std::string& path_regex, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();
  // Waits up to `seconds` of real time for a recorded request that matches.
  std::optional<RecordedRequest> wait_for_request(const std::function<bool(const RecordedRequest&)>& match,
                                                  double seconds = 10) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumgrid::testsupport
