// The operations as the backend receives them: method, raw path, query, headers, body;
// and what comes back to the caller.
#include <gmock/gmock.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include "apilink_fixture.hpp"
#include "common/config.hpp"

namespace vellumgrid::actions::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Ends in a slash, so an expected path is made by plain appending, as in kOps + "run-1/claim".
const std::string kOps = "/agent-browser/operations/";

// Every endpoint answers "{}" (the listings "[]") unless a test says otherwise.
json standard_script() {
  // The star stands where the run id goes, so one route answers for "run-1", "r" and the
  // percent-encoded ids alike. The heartbeat route has an empty body, which is not JSON; that
  // works because send_heartbeat leaves the body unread.
  return json::parse(R"({"routes": [
    {"method": "GET", "path": "/agent-browser/operations/connections", "json": [{"name": "Acme", "connection_id": "c1"}]},
    {"method": "GET", "path": "/agent-browser/operations/pending", "json": [{"id": "r1"}]},
    {"method": "POST", "path": "/agent-browser/operations/*/claim", "json": {"claimed": true}},
    {"method": "POST", "path": "/agent-browser/operations/*/complete", "json": {"done": true}},
    {"method": "POST", "path": "/agent-browser/operations/*/fail", "json": {"failed": true}},
    {"method": "POST", "path": "/agent-browser/operations/*/heartbeat", "body": ""}]})");
}

// Gives each test the same machine id and a running backend, but no client: tests call make_api
// themselves because key and workspace differ. make_api reads backend->base_url(), so the backend
// has to exist first.
class ApiLinkEndpointTest : public ApiLinkTest {
protected:
  void SetUp() override {
    // The configuration is shared by the whole process and one test below changes this value, so
    // it is set again before each test.
    common::config().MACHINE_ID = "machine-7";
    start_backend(standard_script());
  }
};

// Runs the six operations once each, then compares what the backend recorded by position. The
// calls and the expected table must therefore stay in the same order.
TEST_F(ApiLinkEndpointTest, EveryOperationSendsItsMethodPathQueryAndBody) {
  make_api("key-1", "ws-1");
  EXPECT_EQ(run(api->get_connections()), json::parse(R"([{"name": "Acme", "connection_id": "c1"}])"));
  EXPECT_EQ(run(api->get_pending_operations()), json::parse(R"([{"id": "r1"}])"));
  EXPECT_EQ(run(api->claim_operation("run-1")), json::parse(R"({"claimed": true})"));
  // The output mixes text, a boolean, an integer and a fraction inside an array, to show that
  // complete_operation wraps it under "output" without altering any of them.
  EXPECT_EQ(run(api->complete_operation("run-1", json::parse(R"({"user": "a@b.c", "removed": true, "n": [1, 2.5]})"))),
            json::parse(R"({"done": true})"));
  EXPECT_EQ(run(api->fail_operation("run-1", "Login page — refused")), json::parse(R"({"failed": true})"));
  run(api->send_heartbeat("run-1"));

  struct Expected {
    std::string method, path, query;
    // nullopt means that the request body must be empty, which is different from a body holding
    // JSON null.
    std::optional<json> body;
  };
  // The two listings carry the workspace in the query; the four run operations name their run in
  // the path and have no query.
  const std::vector<Expected> expected = {
      {"GET", kOps + "connections", "workspace_id=ws-1", std::nullopt},
      {"GET", kOps + "pending", "workspace_id=ws-1", std::nullopt},
      {"POST", kOps + "run-1/claim", "", json::parse(R"({"worker_id": "machine-7"})")},
      {"POST", kOps + "run-1/complete", "", json::parse(R"({"output": {"user": "a@b.c", "removed": true, "n": [1, 2.5]}})")},
      {"POST", kOps + "run-1/fail", "", json::parse(R"({"error": "Login page — refused"})")},
      {"POST", kOps + "run-1/heartbeat", "", std::nullopt},
  };
  const auto got = backend->requests();
  // Must stop the test on a mismatch: the loop runs to got.size() and indexes expected, so an
  // extra request would read past the end of the table.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(got[i].method, expected[i].method);
    EXPECT_EQ(got[i].path, expected[i].path);
    EXPECT_EQ(got[i].query, expected[i].query);
    if (expected[i].body) {
      // Compared after parsing, so key order, spacing and the way the dash in the error text is
      // escaped do not matter.
      EXPECT_EQ(json::parse(got[i].body), *expected[i].body);
    } else {
      EXPECT_EQ(got[i].body, "");
    }
    // Expected on all six requests, including the GETs and the heartbeat, which have no body.
    EXPECT_EQ(got[i].header("Content-Type"), "application/json");
    EXPECT_EQ(got[i].header("Authorization"), "Bearer key-1");
    EXPECT_EQ(got[i].header("Host"), host_port(*backend));
    if (got[i].method == "POST") {
      // The heartbeat's empty body still has to announce its length, as "0".
      EXPECT_EQ(got[i].header("Content-Length"), std::to_string(got[i].body.size()));
    }
  }
  EXPECT_TRUE(lines().empty()) << "operations print nothing of their own";
}

// The header must be absent, not present as "Bearer" with nothing after it; nullopt tells the two
// apart where an empty string would not.
TEST_F(ApiLinkEndpointTest, EmptyKeyMeansNoAuthorizationHeaderAtAll) {
  make_api("", "ws-1");
  run(api->get_pending_operations());
  run(api->claim_operation("r"));
  run(api->send_heartbeat("r"));
  for (const auto& r : backend->requests()) {
    EXPECT_EQ(r.header("Authorization"), std::nullopt) << r.path;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << r.path;
  }
}

// The line break inside the key would end the Authorization header and turn the rest into a header
// of its own. The client has to refuse such a key, and without quoting it in the error text.
TEST_F(ApiLinkEndpointTest, KeyWithALineBreakIsNeverSent) {
  make_api("abc\r\nX-Injected: 1");
  try {
    run(api->get_pending_operations());
    FAIL() << "sent";
  } catch (const InvalidHeaderError& e) {
    EXPECT_EQ(std::string(e.what()).find("abc"), std::string::npos) << "the key is not repeated";
  }
  EXPECT_EQ(backend->request_count(), 0u);
  EXPECT_TRUE(lines().empty());
}

// In form encoding a space becomes "+", so a real plus has to become %2B to stay distinct. The é
// is two bytes in UTF-8 and gives %C3%A9. An empty workspace keeps its parameter name, with
// nothing after the equals sign.
TEST_F(ApiLinkEndpointTest, WorkspaceIdIsFormEncodedAndSentEvenWhenEmpty) {
  for (const auto& [workspace, query] : std::vector<std::pair<std::string, std::string>>{
           {"", "workspace_id="}, {"a b&c=d/é+", "workspace_id=a+b%26c%3Dd%2F%C3%A9%2B"}}) {
    make_api("k", workspace);
    run(api->get_connections());
    // One backend serves both passes and keeps all their requests, so the newest one is the one to
    // look at.
    EXPECT_EQ(backend->requests().back().query, query);
    EXPECT_TRUE(backend->requests().back().has_query);
  }
}

// Each host gets its own backend listening on that name or address, and the client is built from
// that backend's URL.
TEST_F(ApiLinkEndpointTest, HostNamesAndIpv6Addresses) {
  for (const char* host : {"localhost", "::1"}) {
    testing::FakeBackendOptions options;
    options.host = host;
    start_backend(standard_script(), options);
    make_api();
    EXPECT_EQ(run(api->get_pending_operations()), json::parse(R"([{"id": "r1"}])")) << host;
    const std::string url = backend->base_url();
    EXPECT_EQ(backend->requests()[0].header("Host"), url.substr(url.find("//") + 2)) << host;
    // Closes the client while its backend still exists; the next pass replaces both.
    run(api->aclose());
  }
}

// Both claims go through one client, so a different worker_id in the second shows that the client
// keeps no copy from its construction.
TEST_F(ApiLinkEndpointTest, ClaimReadsTheMachineIdAtEachCall) {
  make_api();
  run(api->claim_operation("r"));
  common::config().MACHINE_ID = "machine-8";
  run(api->claim_operation("r"));
  const auto got = backend->requests();
  // Compared as raw text, which also fixes the compact form without spaces.
  EXPECT_EQ(got[0].body, R"({"worker_id":"machine-7"})");
  EXPECT_EQ(got[1].body, R"({"worker_id":"machine-8"})");
}

// A run id may hold any characters, yet must stay a single path segment. If the slash in
// "../claim" or the question mark in "a?b=c" went out as it is, the request would address another
// path or start a query.
TEST_F(ApiLinkEndpointTest, RunIdsReachTheBackendAsOneEncodedSegment) {
  struct Case {
    std::string id, segment;
  };
  // Letters, digits and "-", "_", ".", "~" stay as they are. A segment of just one or two dots has
  // a special meaning in a path, so those dots are encoded, while "..." is ordinary. A percent
  // sign is encoded as well: "%2F" becomes "%252F", and decoding it once gives the id back.
  const std::vector<Case> cases = {
      {"run-1_a.b~c", "run-1_a.b~c"},
      {"a/b", "a%2Fb"},
      {"../claim", "..%2Fclaim"},
      {"a?b=c", "a%3Fb%3Dc"},
      {"a#frag", "a%23frag"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a b\tc", "a%20b%09c"},
      {"100%", "100%25"},
      {"%2F", "%252F"},
      {"a+b;c&d", "a%2Bb%3Bc%26d"},
      {"Müller", "M%C3%BCller"},
      {"運用", "%E9%81%8B%E7%94%A8"},
  };
  make_api();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Requests pile up over the cases, so each case looks at the four after this mark: the first
    // at 0 to 3, the second at 4 to 7.
    const std::size_t before = backend->request_count();
    run(api->claim_operation(c.id));
    run(api->complete_operation(c.id, json::object()));
    run(api->fail_operation(c.id, "x"));
    run(api->send_heartbeat(c.id));
    const auto got = backend->requests();
    // Guards the indexing below, which reads four entries from the mark.
    ASSERT_EQ(got.size(), before + 4);
    // In the order of the four calls above, since they are matched by position.
    const char* actions[] = {"claim", "complete", "fail", "heartbeat"};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(got[before + i].path, kOps + c.segment + "/" + actions[i]);
      EXPECT_FALSE(got[before + i].has_query);
    }
  }
}

// A listing must answer with an array and the other operations with an object. Another kind of
// JSON is a ResultTypeError, a body that is not JSON is a DecodeError, and null is a valid answer
// that comes back as an empty optional.
TEST_F(ApiLinkEndpointTest, AnswersOfTheWrongKindNonJsonAndNull) {
  make_api();
  struct Case {
    const char* name;
    std::string route;
    json answer;
    // Kept as a function because the call may run only after the loop has given the backend this
    // case's answer.
    std::function<std::optional<json>()> call;
    // One of "value", "none", "decode" or "type", the words the loop below assigns to the outcome.
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"listing gets an object", "GET /agent-browser/operations/pending", {{"json", json::object()}},
       [&] { return run(api->get_pending_operations()); }, "type"},
      {"listing gets null", "GET /agent-browser/operations/connections", {{"json", nullptr}},
       [&] { return run(api->get_connections()); }, "none"},
      {"empty listing", "GET /agent-browser/operations/pending", {{"json", json::array()}},
       [&] { return run(api->get_pending_operations()); }, "value"},
      {"claim gets an array", "POST /agent-browser/operations/*/claim", {{"json", json::array()}},
       [&] { return run(api->claim_operation("r")); }, "type"},
      {"claim gets an empty body", "POST /agent-browser/operations/*/claim", {{"body", ""}},
       [&] { return run(api->claim_operation("r")); }, "decode"},
      {"complete gets a string", "POST /agent-browser/operations/*/complete", {{"json", "ok"}},
       [&] { return run(api->complete_operation("r", json::object())); }, "type"},
      {"fail gets null", "POST /agent-browser/operations/*/fail", {{"json", nullptr}},
       [&] { return run(api->fail_operation("r", "e")); }, "none"},
      {"fail gets text", "POST /agent-browser/operations/*/fail", {{"body", "Internal"}},
       [&] { return run(api->fail_operation("r", "e")); }, "decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Splits at the first space: "GET /agent-browser/operations/pending" gives the method "GET"
    // and the path after it.
    const auto space = c.route.find(' ');
    json route = c.answer;
    route["method"] = c.route.substr(0, space);
    route["path"] = c.route.substr(space + 1);
    // Swaps the answers of the running backend, so that all cases share one client and one request
    // log.
    backend->set_script(json{{"routes", json::array({route})}});
    const std::size_t before = backend->request_count();
    std::string got;
    try {
      // Tests whether the optional is filled, not what it holds, so an empty array still counts as
      // "value".
      got = c.call() ? "value" : "none";
    } catch (const DecodeError&) {
      got = "decode";
    } catch (const ResultTypeError&) {
      got = "type";
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(backend->request_count(), before + 1) << "a body is never a reason to retry";
  }
}

// "not json" and "[1," would be a DecodeError in the operations that return a result.
TEST_F(ApiLinkEndpointTest, HeartbeatNeverReadsTheAnswerBody) {
  make_api();
  for (const char* body : {"", "not json", "[1,"}) {
    backend->set_script(json{{"routes", json::array({json{{"path", kOps + "r/heartbeat"}, {"body", body}}})}});
    EXPECT_NO_THROW(run(api->send_heartbeat("r"))) << body;
  }
}

// JSON text has to be valid UTF-8 and has no way to write NaN or infinity. The infinity sits one
// level down, so a check of the top-level values alone would miss it.
TEST_F(ApiLinkEndpointTest, OutputWithoutAJsonFormFailsBeforeSending) {
  make_api();
  for (const json& output : {json{{"text", std::string("bad \xff byte")}},
                             json{{"n", std::numeric_limits<double>::quiet_NaN()}},
                             json{{"deep", {{"x", std::numeric_limits<double>::infinity()}}}}}) {
    EXPECT_THROW(run(api->complete_operation("r", output)), EncodeError);
  }
  EXPECT_EQ(backend->request_count(), 0u);
  EXPECT_TRUE(lines().empty());
}

// Unlike complete_operation, which rejects such bytes, fail_operation replaces them, so that the
// run is still reported as failed. Each stray byte becomes one U+FFFD, the three bytes EF BF BD,
// so two stray bytes give two of them.
TEST_F(ApiLinkEndpointTest, FailureTextWithStrayBytesIsStillReported) {
  make_api();
  run(api->fail_operation("r", std::string("Timeout \xff\xfe in step")));
  ASSERT_EQ(backend->request_count(), 1u);
  const json expected = {{"error", "Timeout \xEF\xBF\xBD\xEF\xBF\xBD in step"}};
  EXPECT_EQ(json::parse(backend->requests()[0].body), expected);
}

TEST_F(ApiLinkEndpointTest, ConnectionsAreReusedAcrossRequestsAndConcurrentFlows) {
  make_api();
  // One request after another: each finds the connection of the one before it free again, so five
  // requests need one connection.
  for (int i = 0; i < 5; ++i) run(api->get_pending_operations());
  EXPECT_EQ(backend->connections(), 1u);

  // A dispatch pass and a heartbeat side by side need two connections, no more.
  auto flow = [&](bool heartbeat) -> asio::awaitable<void> {
    // A flow waits for each answer before its next request, so it has at most one request open and
    // the two flows together at most two.
    for (int i = 0; i < 5; ++i) {
      if (heartbeat) {
        co_await api->send_heartbeat("r");
      } else {
        co_await api->claim_operation("r");
      }
    }
  };
  // The coroutines reach their captures through the lambda object, so flow must stay a named
  // variable that outlives them. Both are spawned before the loop runs again and so overlap.
  asio::co_spawn(io, flow(false), asio::detached);
  asio::co_spawn(io, flow(true), asio::detached);
  // The earlier run() calls left the loop stopped for lack of work; without a restart, run_for
  // would return at once and neither flow would run.
  io.restart();
  io.run_for(10s);
  // Five requests made alone plus five from each of the two flows.
  EXPECT_EQ(backend->request_count(), 15u);
  EXPECT_EQ(backend->connections(), 2u);
  // The backend and the client count separately and have to agree: the connection kept from the
  // first part plus one new one.
  EXPECT_EQ(api->connections_opened(), 2u);
}

TEST_F(ApiLinkEndpointTest, AConnectionTheServerClosedIsReplacedSilently) {
  // The server drops the connection after each answer without saying so.
  backend->set_script(json::parse(R"({"routes": [{"path": "/agent-browser/operations/pending", "json": [], "close": true}]})"));
  make_api();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run(api->get_pending_operations()), json::array());
    // The close reaches us before the next request. (Had the request gone out first, the
    // server could have acted on it: that is a counted attempt with its line.)
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(lines().empty());
  // Three calls gave three requests, so replacing a connection did not send anything twice.
  EXPECT_EQ(backend->request_count(), 3u);
  EXPECT_EQ(backend->connections(), 3u);
}

// Starts no backend in SetUp, because each test picks the names in the certificate and whether it
// is trusted. Certificates live in a temporary directory that is removed after the test.
class ApiLinkHttpsTest : public ApiLinkTest {
protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("vg-apilink-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  // The environment belongs to the whole process: if the variable stayed set, later tests would be
  // pointed at a file that no longer exists.
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }
  // A TLS fake backend with a certificate for `dns`/`ips`; trusted when `trust` is set.
  void start_tls(std::vector<std::string> dns, std::vector<std::string> ips, bool trust) {
    // The names are fixed, so a second call within a test overwrites the first certificate.
    const auto cert = dir_ / "cert.pem", key = dir_ / "key.pem";
    testing::write_test_certificate(cert, key, dns, ips);
    // OpenSSL takes its trusted certificates from the file named in SSL_CERT_FILE. The test
    // certificate is self-signed, so naming that very file is enough to make it trusted. This has
    // to happen before a client loads its trusted certificates.
    if (trust) {
      ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    } else {
      // Another certificate stands in for the system's trusted ones.
      testing::write_test_certificate(dir_ / "other.pem", dir_ / "other-key.pem", {"localhost"}, {});
      ::setenv("SSL_CERT_FILE", (dir_ / "other.pem").c_str(), 1);
    }
    testing::FakeBackendOptions options;
    options.tls_cert_file = cert;
    options.tls_key_file = key;
    start_backend(json::parse(R"({"routes": [{"path": "/agent-browser/operations/pending", "json": []}]})"), options);
  }
  // Built by hand because the test chooses the host name, and that name is what the certificate is
  // checked against.
  std::string url(const std::string& host) const { return "https://" + host + ":" + std::to_string(backend->port()); }

  std::filesystem::path dir_;
};

// Two hosts with two requests each: entries 0 and 1 belong to localhost, 2 and 3 to the address.
// Each host has its own client, hence one connection each.
TEST_F(ApiLinkHttpsTest, VerifiedConnectionWithServerName) {
  start_tls({"localhost"}, {"127.0.0.1"}, true);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    VellumgridAPILink link(url(host), "k", "ws");
    EXPECT_EQ(run(link.get_pending_operations()), json::array()) << host;
    run(link.get_pending_operations());
    run(link.aclose());
  }
  const auto got = backend->requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].tls_server_name, "localhost");
  EXPECT_EQ(got[2].tls_server_name, "") << "no server name for an address";
  EXPECT_EQ(got[0].connection, got[1].connection) << "TLS connections are reused too";
  EXPECT_EQ(backend->connections(), 2u);
}

// Both failures count as connection failures and so go through the normal retries before the last
// one is raised.
TEST_F(ApiLinkHttpsTest, UntrustedOrMismatchedCertificateIsAConnectionFailure) {
  struct Case {
    std::vector<std::string> dns;
    bool trust;
    const char* reason;
  };
  // Each case breaks one condition and keeps the other: the first has the right name but no trust,
  // the second is trusted but made out for another name.
  for (const Case& c : {Case{{"localhost"}, false, "self-signed certificate"}, Case{{"other.invalid"}, true, "hostname mismatch"}}) {
    SCOPED_TRACE(c.reason);
    start_tls(c.dns, {}, c.trust);
    VellumgridAPILink link(url("localhost"), "k", "ws");
    // The printer is shared by both cases; without this the second would count the lines of the
    // first as well.
    printer.clear();
    try {
      run(link.get_pending_operations());
      ADD_FAILURE() << "the certificate was accepted";
    } catch (const ConnectError& e) {
      EXPECT_THAT(std::string(e.what()), HasSubstr(c.reason));
    }
    // Three attempts give two lines, since the last failure is raised and not announced as a
    // retry.
    EXPECT_EQ(lines().size(), 2u);
    EXPECT_EQ(backend->request_count(), 0u) << "nothing is sent over an unverified connection";
  }
}

}  // namespace
}  // namespace vellumgrid::actions::test
