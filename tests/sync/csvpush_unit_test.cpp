// Addresses, host check and XPath literals: no browser needed.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "sync/csvpush.hpp"

namespace vellumgrid::sync {
namespace {

// Tables of inputs and exact expected results pin down pure string functions: the base address and
// connections link built from an environment variable and the configuration, the comparison of a
// current address with that base, XPath quoting, and the text of a refused request. Two tests
// change state that the whole process shares, so the variable goes through this guard, which
// remembers its value and puts it back at scope end, even when a test leaves early. The workspace
// ID is saved and restored by hand. Loops use EXPECT checks, so one failing row does not hide the
// rows after it.
struct EnvVarGuard {
  std::string name;
  // Empty optional means the variable was unset, which is kept apart from set but empty.
  std::optional<std::string> old;
  // Members initialise in declaration order, so name must stay above old: n has been moved from by
  // then, and the lookup reads the member.
  explicit EnvVarGuard(std::string n) : name(std::move(n)), old(common::get_env(name)) {}
  ~EnvVarGuard() {
    if (old)
      common::set_env(name, *old);
    else
      common::unset_env(name);
  }
};

TEST(SyncAppBaseUrl, NormalisesTheVariable) {
  EnvVarGuard guard("VELLUMGRID_SYNC_APP_URL");
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, VELLUMGRID_APP_URL},
      {"", VELLUMGRID_APP_URL},
      {" \t\n ", VELLUMGRID_APP_URL},
      {"  app.local.test:8443//  ", "https://app.local.test:8443"},
      {"http://127.0.0.1:5000/", "http://127.0.0.1:5000"},
      {"ftp://files.test", "ftp://files.test"},
      {"https://", "https:"},
      {"https://App.Test/base/", "https://App.Test/base"},
  };
  for (const auto& c : cases) {
    if (c.value)
      common::set_env("VELLUMGRID_SYNC_APP_URL", *c.value);
    else
      common::unset_env("VELLUMGRID_SYNC_APP_URL");
    EXPECT_EQ(get_sync_app_base_url(), c.expected) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

TEST(SyncAppBaseUrl, DefaultIsAbsoluteHttpsWithoutTrailingSlash) {
  std::string d = VELLUMGRID_APP_URL;
  // With start position 0, rfind can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(d.rfind("https://", 0), 0u);
  EXPECT_NE(d.back(), '/');
}

// Spaces and slashes are trimmed from both ends of the ID only, so "/a b/c/" keeps its inner space
// and slash. An ID with nothing left yields the bare base address, without "/connections".
TEST(WorkspaceConnectionsUrl, TrimsTheWorkspaceId) {
  EnvVarGuard guard("VELLUMGRID_SYNC_APP_URL");
  common::set_env("VELLUMGRID_SYNC_APP_URL", "http://127.0.0.1:5000/");
  // A copy, because the loop overwrites the shared configuration that the function under test
  // reads.
  std::string saved = common::config().WORKSPACE_ID;
  struct Case {
    std::string workspace;
    std::string expected;
  } cases[] = {
      {"", "http://127.0.0.1:5000"},
      {"   ", "http://127.0.0.1:5000"},
      {"/", "http://127.0.0.1:5000"},
      {" // ", "http://127.0.0.1:5000"},
      {"ws-1", "http://127.0.0.1:5000/ws-1/connections"},
      {" /ws-1/ ", "http://127.0.0.1:5000/ws-1/connections"},
      {"/a b/c/", "http://127.0.0.1:5000/a b/c/connections"},
  };
  for (const auto& c : cases) {
    common::config().WORKSPACE_ID = c.workspace;
    EXPECT_EQ(get_workspace_connections_url(), c.expected) << "'" << c.workspace << "'";
  }
  // The variable is read afresh at each call.
  common::config().WORKSPACE_ID = "ws-1";
  common::set_env("VELLUMGRID_SYNC_APP_URL", "localhost:7000");
  EXPECT_EQ(get_workspace_connections_url(), "https://localhost:7000/ws-1/connections");
  common::config().WORKSPACE_ID = saved;
}

// User info, path and query are ignored, and hosts match whole and without regard to case. Ports
// compare as numbers, so 0443 equals 443, and a port left out equals the scheme's default. Two
// addresses that both omit the port match even across http and https. In the non-ASCII rows the
// string literals are split because a hex escape would otherwise swallow the following "C" or "c"
// as another digit.
TEST(AppHostCheck, ComparesParsedHostAndPort) {
  struct Case {
    const char* current;
    const char* base;
    // Three outcomes: nullopt when the base has no host to compare, but false when the base has
    // one that cannot be parsed, as in "bad host.test".
    std::optional<bool> expected;
  } cases[] = {
      {"http://127.0.0.1:8080/ws/connections", "http://127.0.0.1:8080", true},
      {"https://app.example.test/ws/connections", "https://App.Example.TEST", true},
      {"https://APP.example.test:443/x", "https://app.example.test", true},
      {"http://[::1]:8080/", "http://[::1]:8080", true},
      {"http://127.0.0.1:8080/", "https://user@127.0.0.1:8080", true},
      // An expired session's sign-in page that carries the app's address in its query
      // or path is not the app.
      {"http://localhost:8080/signin?return_to=http://127.0.0.1:8080/ws/connections", "http://127.0.0.1:8080", false},
      {"https://login.example.test/app.example.test/", "https://app.example.test", false},
      {"https://app.example.test.evil.test/", "https://app.example.test", false},
      {"http://127.0.0.1:9090/ws/connections", "http://127.0.0.1:8080", false},
      {"http://app.example.test/", "https://app.example.test", true},
      {"https://app.example.test:8443/", "https://app.example.test", false},
      {"https://app.example.test:443/", "https://app.example.test:0443", true},
      {"about:blank", "http://127.0.0.1:8080", false},
      {"data:,", "http://127.0.0.1:8080", false},
      {"not a url at all", "http://127.0.0.1:8080", false},
      {"http://127.0.0.1:8080/", "https://bad host.test", false},
      // No host in the base: nothing to check.
      {"http://anything.test/", "https:", std::nullopt},
      {"http://anything.test/", "https:/path", std::nullopt},
      // Whatever the base's path holds, only its host and port count; the browser
      // reports the path encoded.
      {"http://127.0.0.1:8080/my%20app/ws/connections", "http://127.0.0.1:8080/my app", true},
      {"http://127.0.0.1:8080/%C3%A9quipe/ws/connections", "http://127.0.0.1:8080/\xc3\xa9quipe", true},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/a b?c=d e#f g", true},
      {"http://127.0.0.1:9090/my%20app/ws/connections", "http://127.0.0.1:8080/my app", false},
      {"http://127.0.0.1:8080/", "http://admin:p@ss w@127.0.0.1:8080/x y", true},
      // A host outside ASCII is compared in the form the browser reports.
      {"https://xn--bcher-kva.example.test/ws/connections", "https://B\xc3\x9c" "CHER.example.test/\xc3\xa9", true},
      {"https://bucher.example.test/", "https://b\xc3\xbc" "cher.example.test", false},
      {"https://xn--bcher-kva.example.test:8443/", "https://b\xc3\xbc" "cher.example.test:8443", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(on_app_host(c.current, c.base), c.expected) << c.current << " vs " << c.base;
}

TEST(AppAddress, HttpOrHttpsWithAHost) {
  struct Case {
    const char* address;
    bool valid;
  } cases[] = {
      {"https://app.example.test", true},
      {"HTTP://127.0.0.1:5000", true},
      {"http://127.0.0.1:05000/my app", true},
      {"https://app.example.test/\xc3\xa9quipe", true},
      {"https://b\xc3\xbc" "cher.example.test", true},
      {"http://admin@127.0.0.1:5000", true},
      {"http://[::1]:5000", true},
      {"https:", false},
      {"https:/path", false},
      {"http://:5000", false},
      {"http://admin@", false},
      {"ftp://files.example.test", false},
      {"mailto:someone@example.test", false},
      {"https://bad host.test", false},
      {"https://app.example.test:port", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_app_address(c.address), c.valid) << c.address;
}

// XPath 1.0 literals have no escape character, so the quote is chosen by content: single quotes by
// default, double quotes if the text holds only apostrophes. With both kinds, concat() joins runs
// of apostrophes in double quotes with the other runs in single quotes: "''x gives '"', "''" and
// 'x'. Text that looks like XPath thus stays plain text.
TEST(XPathLiteral, QuotesEveryName) {
  struct Case {
    std::string text;
    std::string literal;
  } cases[] = {
      {"calendly", "'calendly'"},
      {"", "''"},
      {"bob's tools", "\"bob's tools\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"ann's \"plain\" list", "concat('ann', \"'\", 's \"plain\" list')"},
      {"'\"", "concat(\"'\", '\"')"},
      {"\"''x", "concat('\"', \"''\", 'x')"},
      {"x']|//*[\"", "concat('x', \"'\", ']|//*[\"')"},
  };
  for (const auto& c : cases) EXPECT_EQ(xpath_literal(c.text), c.literal) << c.text;
}

// The error of a refused request: the status and the server's own message, as the usual
// answers carry it, on one short line; never an HTML page.
TEST(RefusalError, HoldsTheStatusAndTheServersMessage) {
  struct Case {
    int status;
    // error holds only the part after the status, and is empty when no message is expected. The
    // rows also fix precedence: an empty message gives way to error, error_description beats
    // error, and detail beats title.
    std::string type, body, error;
  } cases[] = {
      {422, "application/json", R"({"message": "Email column not found"})", ": Email column not found"},
      {422, "application/json; charset=utf-8", R"({"message": "", "error": "Unsupported file type"})",
       ": Unsupported file type"},
      {400, "application/json", R"({"error": {"code": 7, "message": "Import cancelled"}})", ": Import cancelled"},
      {400, "application/json", R"({"error": "invalid_request", "error_description": "Upload timed out"})",
       ": Upload timed out"},
      {422, "application/problem+json", R"({"title": "Unprocessable", "detail": "Saved 0 of 12 users"})",
       ": Saved 0 of 12 users"},
      {422, "application/json", R"({"detail": [{"loc": ["body", "file"], "msg": "field required"}]})",
       ": field required"},
      {422, "application/json", R"({"errors": [{"message": "Duplicate e-mail\naddresses\tin rows 3 and 7"}]})",
       ": Duplicate e-mail addresses in rows 3 and 7"},
      {403, "application/json", R"("You don't have permission to import users")",
       ": You don't have permission to import users"},
      // No message in it, or none that can be read.
      {422, "application/json", R"({"code": 42, "ok": false})", ""},
      {422, "application/json", "{not json", ""},
      {500, "text/html", "<!doctype html><title>Server Error</title><h1>Something went wrong</h1>", ""},
      {502, "", "<html><body>Bad gateway</body></html>", ""},
      {500, "text/plain", " \n ", ""},
      // Plain text, also without a type; JSON without its type.
      {413, "text/plain; charset=utf-8", "  File is too large\n(max 5 MB)\n", ": File is too large (max 5 MB)"},
      {409, "", "Sync already running", ": Sync already running"},
      {422, "text/plain", R"({"message": "Email column not found"})", ": Email column not found"},
  };
  for (const auto& c : cases) {
    RequestRefusal r{c.status, "POST", "http://127.0.0.1/api/save", c.type, c.body};
    EXPECT_EQ(refusal_error(r, "the save"),
              "The web application refused the save with HTTP " + std::to_string(c.status) + c.error)
        << c.body;
  }
  // A refusal with no status filled in means no response arrived, so the sentence names no HTTP
  // code.
  EXPECT_EQ(refusal_error(RequestRefusal{}, "the file"), "The web application gave no answer to the file");

  // A long message is cut to 200 characters, whole letters, and marked so; control and
  // invisible characters go.
  std::string long_message;
  // Each round adds é, a zero-width space, a bell character, x and a space; cleaning leaves "é x "
  // with a single space in the middle.
  for (int i = 0; i < 100; ++i) long_message += "\u00e9\u200b\x07x ";
  // Serialising escapes the bell character, so cleaning has to work on the parsed message, not on
  // the raw body.
  const std::string error = refusal_error(
      RequestRefusal{422, "POST", "", "application/json", common::json{{"message", long_message}}.dump()}, "the save");
  std::string expected = "The web application refused the save with HTTP 422:";
  // Four characters a round make 50 rounds fit in 200, and the last space is dropped before the
  // ellipsis. Counting bytes would stop at 40 rounds, since é takes two in UTF-8. The leading
  // space of the first round follows the colon.
  for (int i = 0; i < 50; ++i) expected += " \u00e9 x";
  EXPECT_EQ(error, expected + "\u2026");
}

}  // namespace
}  // namespace vellumgrid::sync
