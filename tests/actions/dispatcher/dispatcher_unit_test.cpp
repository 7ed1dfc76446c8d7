// The dispatch pass and its helpers with a fake backend, a fake browser manager and the
// fake clock: every branch of a run without a browser or a server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "actions/dispatcher.hpp"
#include "actions/dispatcher/dispatcher_test_util.hpp"
#include "actions/dispatcher/fake_browser.hpp"
#include "actions/dispatcher/fake_operations.hpp"
#include "automation/operation.hpp"
#include "common/clock.hpp"
#include "common/interrupt.hpp"
#include "common/logging.hpp"
#include "common/model.hpp"
#include "common/printer.hpp"

namespace vellumgrid::testing {
namespace {

namespace asio = boost::asio;
using common::CapturePrinter;
using common::ClockGuard;
using common::FakeClock;
using common::LogCapture;
using actions::_check_auth;
using actions::_integration_from_operation_key;
using automation::WorkflowContext;
using automation::WorkflowResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono;

// 2026-03-01 12:00:00 UTC, a whole second.
const system_clock::time_point kStart = sys_days{year{2026} / 3 / 1} + hours(12);

// ---- operation key, login-page check --------------------------------------------------

TEST(DispatcherSettings, IntegrationIsTheTextBeforeTheFirstUnderscore) {
  // Without an underscore the whole key is the integration, and a leading underscore leaves it
  // empty. "openai__delete" shows that the cut is made at the first of two underscores, so neither
  // of them ends up in the result.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"calendly_remove_user", "calendly"}, {"calendly", "calendly"}, {"", ""},
      {"_remove_user", ""},                 {"openai__delete", "openai"},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(_integration_from_operation_key(key), expected) << key;
}

TEST(DispatcherSettings, DestructiveOperationsAndMarkers) {
  // Compared as a whole set, so an operation added or dropped fails here. Membership has
  // consequences: these keys get an artifact directory and pictures before and after the workflow,
  // as the pass tests below check.
  EXPECT_EQ(actions::DESTRUCTIVE_OPERATIONS, (std::set<std::string>{"openai_delete_user", "calendly_remove_user"}));
  EXPECT_EQ(actions::AUTH_PAGE_MARKERS.size(), 2u);
  // at() throws for an unknown key instead of adding an empty entry, so a renamed integration
  // fails the test. Only the number of markers is fixed here; what they match is tested with real
  // pages' text below.
  EXPECT_EQ(actions::AUTH_PAGE_MARKERS.at("openai").size(), 4u);
  EXPECT_EQ(actions::AUTH_PAGE_MARKERS.at("calendly").size(), 3u);
}

TEST(DispatcherAuth, LoginPagesAreRecognisedByMarker) {
  const std::string tail = "\n  Run 'vellumgrid-agent login' to authenticate first.";
  struct Case {
    std::string name;
    std::string integration;
    std::string url;
    std::string source;
    bool url_fails;
    std::optional<std::string> expected;
  };
  // A marker may stand in the URL or in the page source, and letter case does not count in either.
  // With no current URL the source still decides, and the message simply has nothing after "login
  // page: ". The unreadable session holds "login" in both places yet gives no message: a session
  // that cannot be read is not taken for a login page.
  const std::vector<Case> cases = {
      {"url marker in capitals", "calendly", "https://calendly.example/LOGIN?next=x", "<html></html>", false,
       "Not authenticated to calendly. Browser is on login page: https://calendly.example/LOGIN?next=x" + tail},
      {"source marker in capitals", "calendly", "http://127.0.0.1/users", "<button>SIGN IN</button>", false,
       "Not authenticated to calendly. Browser is on login page: http://127.0.0.1/users" + tail},
      {"host marker", "calendly", "https://auth.calendly.com/x", "", false,
       "Not authenticated to calendly. Browser is on login page: https://auth.calendly.com/x" + tail},
      {"openai text in small letters", "openai", "http://127.0.0.1/", "<h1>log in to chatgpt</h1>", false,
       "Not authenticated to openai. Browser is on login page: http://127.0.0.1/" + tail},
      {"openai account host in the source", "openai", "http://127.0.0.1/", "<a href='https://AUTH0.openai.com/u'>",
       false, "Not authenticated to openai. Browser is on login page: http://127.0.0.1/" + tail},
      {"no current url", "calendly", "", "please login", false,
       "Not authenticated to calendly. Browser is on login page: " + tail},
      {"ordinary page", "calendly", "http://127.0.0.1/admin/users", "<table>Users</table>", false, std::nullopt},
      {"unreadable session", "calendly", "http://127.0.0.1/login", "login", true, std::nullopt},
      {"integration without markers", "linear", "http://127.0.0.1/login", "Sign in", false, std::nullopt},
      {"key in another letter case", "Calendly", "http://127.0.0.1/login", "Sign in", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new session for each case, because the read counters checked below would otherwise add up
    // over the cases.
    FakeSession s;
    s.url = c.url;
    s.source = c.source;
    s.url_fails = c.url_fails;
    EXPECT_EQ(_check_auth(s, c.integration), c.expected) << c.name;
    if (c.url_fails) {
      // The URL is read first, and a failure there ends the check at once, so the source must not
      // have been asked for.
      EXPECT_EQ(s.source_reads, 0) << c.name << ": source read after a failed URL read";
    }
    if (c.integration == "linear" || c.integration == "Calendly") {
      // An integration without markers is settled before the browser is asked anything. "Calendly"
      // falls into this group because the lookup of the integration, unlike the search for its
      // markers, respects letter case.
      EXPECT_EQ(s.url_reads + s.source_reads, 0) << c.name << ": the session was touched";
    }
  }
}

// ---- artifact directories and clean-up ------------------------------------------------

class DispatcherFiles : public ::testing::Test {
protected:
  // Sets the paths only and creates no directory, which the test of the absent artifacts directory
  // relies on.
  void SetUp() override { point_config_at(tmp.path()); }
  TempDir tmp;
  FakeClock fake{kStart};
  // Declared after the clock it refers to and so destroyed before it; the other way round it would
  // be left holding a dead clock.
  ClockGuard guard{fake};
};

TEST_F(DispatcherFiles, ArtifactDirectoryIsOneUtcNamedComponent) {
  // Named by UTC even where the local zone is ahead of it.
  setenv("TZ", "Asia/Tokyo", 1);
  // The C library may keep using the zone it has already loaded; tzset makes it read TZ again.
  tzset();
  // 12:00 plus 11.5 hours is 23:30 on 1 March in UTC but 08:30 on 2 March in Tokyo. A name built
  // from local time would begin with 20260302_083000, so both the day and the hour would give it
  // away.
  fake.advance(11 * 3600 + 30 * 60);  // 23:30 UTC, already the next day in Tokyo
  // Letters, digits, dots, hyphens and underscores stay; each other character becomes one
  // underscore, so "x y?#%" ends as "x_y___". "../.." keeps its dots, but without the slash and
  // behind the time it is an ordinary name. Unlike the Calendly directories, which count bytes, a
  // two-byte "ü" gives a single underscore here. An empty id leaves the time and its final
  // underscore.
  const struct {
    std::string id;
    std::string name;
  } cases[] = {
      {"run-1.a_b", "20260301_233000_run-1.a_b"},
      {"a/b\\c", "20260301_233000_a_b_c"},
      {"../..", "20260301_233000_.._.."},
      {"x y?#%", "20260301_233000_x_y___"},
      {"\xc3\xbc" "ber", "20260301_233000__ber"},  // one character, one underscore
      {"", "20260301_233000_"},
  };
  for (const auto& c : cases) {
    const fs::path dir = actions::_artifact_dir_for_operation(c.id);
    // The parent must be the artifacts directory itself: a separator left in the id would put the
    // result one level deeper.
    EXPECT_EQ(dir.parent_path(), actions::ARTIFACTS_DIR()) << c.id;
    EXPECT_EQ(dir.filename().string(), c.name) << c.id;
    EXPECT_TRUE(fs::is_directory(dir)) << c.id;
  }
  // The same id within the same second shares its directory.
  EXPECT_EQ(actions::_artifact_dir_for_operation("run-1.a_b"), actions::_artifact_dir_for_operation("run-1.a_b"));
  // The zone applies to the whole process, so later tests must not stay in Tokyo. The checks above
  // are EXPECTs, which do not leave the function, so this line is reached even when one of them
  // fails.
  unsetenv("TZ");
  tzset();
}

TEST_F(DispatcherFiles, CleanupRemovesOnlyDirectoriesOlderThanThirtyDays) {
  const fs::path root = actions::ARTIFACTS_DIR();
  fs::create_directories(root);
  // 30 days before 1 March 2026, 12:00:00 is 30 January, 12:00:00, because February has 28 days.
  // The directory names below spell out the same moments as their modification times.
  const auto cutoff = kStart - hours(24 * 30);
  auto make_dir = [&](const std::string& name, system_clock::time_point mtime, bool with_file = true) {
    fs::create_directories(root / name);
    // The file has to be written before the time is set: creating an entry changes the directory's
    // own modification time and would make it look new again.
    if (with_file) std::ofstream(root / name / "before.png") << "x";
    fs::last_write_time(root / name, std::chrono::file_clock::from_sys(mtime));
  };
  make_dir("20260130_115959_old-by-a-second", cutoff - seconds(1));
  make_dir("20250125_120000_r1", cutoff - hours(24 * 400));
  // The boundary belongs to the young side: a directory exactly 30 days old stays, and one second
  // more is needed before it goes.
  make_dir("20260130_120000_at-the-cutoff", cutoff);
  make_dir("20260130_120001_young-by-a-second", cutoff + seconds(1));
  std::ofstream(root / "old-file.txt") << "keep";
  // A day past the limit, so age would allow its removal; it stays because it is a plain file.
  fs::last_write_time(root / "old-file.txt", std::chrono::file_clock::from_sys(cutoff - hours(24)));
  // An old directory outside, reached through a link: neither the link nor its target goes.
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  fs::last_write_time(outside, std::chrono::file_clock::from_sys(cutoff - hours(24)));
  // The link has a name of the dispatcher's own form and leads to a directory past the limit. Only
  // the fact that it is a link can save it, so a clean-up that follows links fails here.
  fs::create_directory_symlink(outside, root / "20200101_000000_link-to-old");
  fs::create_directory_symlink(tmp.path() / "missing", root / "20200101_000000_dangling-link");

  LogCapture logs;
  actions::_cleanup_old_artifacts();

  EXPECT_FALSE(fs::exists(root / "20260130_115959_old-by-a-second"));
  EXPECT_FALSE(fs::exists(root / "20250125_120000_r1"));
  EXPECT_TRUE(fs::exists(root / "20260130_120000_at-the-cutoff"));
  EXPECT_TRUE(fs::exists(root / "20260130_120001_young-by-a-second"));
  EXPECT_TRUE(fs::exists(root / "old-file.txt"));
  // is_symlink looks at the link itself. exists would follow it, and for the dangling link below
  // that gives false even while the link is still in place.
  EXPECT_TRUE(fs::is_symlink(root / "20200101_000000_link-to-old"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::is_symlink(root / "20200101_000000_dangling-link"));
  EXPECT_TRUE(logs.contains("info", "Cleaned up old artifact: 20250125_120000_r1"));
  EXPECT_TRUE(logs.contains("info", "Cleaned up old artifact: 20260130_115959_old-by-a-second"));
  // The log must agree with the disk: an entry that was left alone may not be announced as cleaned
  // up.
  EXPECT_FALSE(logs.contains("info", "link-to-old"));
}

// The artifacts directory is a setting: whatever else the user keeps there stays, however old.
TEST_F(DispatcherFiles, CleanupRemovesOnlyDirectoriesOfOurOwnForms) {
  const fs::path root = actions::ARTIFACTS_DIR();
  // Two forms count as ours. One is eight digits, an underscore, six digits, another underscore
  // and then an id, which may be empty. The other is "calendly_" followed by at least one
  // character, where "@" is allowed too. A space, dashes in the date, a short time, a letter in
  // front or a capital "C" each break the form, since the whole name has to fit and not just a
  // part of it.
  const struct {
    std::string name;
    bool ours;
  } cases[] = {
      {"20240101_120000_run-7", true},
      {"20240101_120000_", true},  // a run with an empty id
      {"20240101_120000_.._a.b_c-d", true},
      {"calendly_task-1_bob@example.com", true},
      {"calendly_no-task_x@y-0a1b2c3d", true},
      {"tax-returns-2024", false},
      {"2024-01-01_120000_run-7", false},
      {"20240101_1200_run-7", false},
      {"20240101_120000", false},
      {"20240101_120000_run 7", false},
      {"x20240101_120000_run-7", false},
      {"calendly_", false},
      {"calendly_bob smith", false},
      {"Calendly_task_bob@example.com", false},
      {"calendly-exports", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(root / c.name);
    std::ofstream(root / c.name / "kept.txt") << "x";
    // Each directory is made 400 days old, far past the limit, so the name alone decides. As
    // above, the time is set after the file is written, because writing would refresh it.
    fs::last_write_time(root / c.name, std::chrono::file_clock::from_sys(kStart - hours(24 * 400)));
  }
  LogCapture logs;
  actions::_cleanup_old_artifacts();
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(root / c.name), !c.ours) << c.name;
    if (c.ours) {
      EXPECT_TRUE(logs.contains("info", "Cleaned up old artifact: " + c.name)) << c.name;
    }
  }
}

TEST_F(DispatcherFiles, CleanupLeavesAMissingArtifactsDirectoryMissing) {
  // Nothing has created the directory yet. The clean-up has to accept that without throwing, and
  // it must not create the directory on its way.
  actions::_cleanup_old_artifacts();
  EXPECT_FALSE(fs::exists(actions::ARTIFACTS_DIR()));
}

// ---- the pass -------------------------------------------------------------------------

WorkflowResult ok_result() { return WorkflowResult{true, json{{"removed", true}}, std::nullopt}; }

// "notify" has the default false, which is filled in when it is left out. "email" has no default,
// so a non-empty map without it fails validation, and the error names the field. The tests below
// use both behaviours.
const common::Model kEmailModel{
    "RemoveUserFields",
    "Who to remove.",
    {common::Field{"email", common::FieldKind::text, false, std::nullopt, "The user's e-mail address."},
     common::Field{"notify", common::FieldKind::boolean, false, json(false), "Whether to tell the user."}},
};

// Runs complete passes without a browser or a network. A test fills the registry and api.pending,
// sets failures on `browser` or `api`, and calls pass(). Results are then read from the returned
// counts or error, the printed lines, the calls recorded by the two fakes and the audit file. The
// fakes keep their records between passes, so a test that runs several has to clear them or count
// on.
class DispatcherPass : public ::testing::Test {
protected:
  void SetUp() override {
    point_config_at(tmp.path());
    // No wait before the fake's heartbeat, so the fake clock only moves where a test moves it.
    common::config().HEARTBEAT_INTERVAL_SECONDS = 0;
    automation::clear_registry();
  }
  // Recording workflows hold `this`, so they must leave the registry before the fixture is
  // destroyed.
  void TearDown() override { automation::clear_registry(); }

  // Registers `key` with a workflow that records what it was given and returns `result`.
  void register_recording(const std::string& key, WorkflowResult result, const common::Model* model = nullptr) {
    // The result is copied into the workflow, so each run of the key returns the same value
    // however often it is dispatched.
    automation::register_operation(automation::Operation{
        key,
        [this, result](WorkflowContext ctx, std::optional<json> params) -> asio::awaitable<WorkflowResult> {
          // Contexts and parameters are appended in the order in which workflows ran. Runs that
          // failed earlier leave no entry, so an index here is not the index in the pending list.
          contexts.push_back(ctx);
          params_seen.push_back(params);
          co_return result;
        },
        model, nullptr});
  }
  void register_throwing(const std::string& key, std::string text) {
    automation::register_operation(automation::Operation{
        key,
        [text](WorkflowContext, std::optional<json>) -> asio::awaitable<WorkflowResult> {
          throw std::runtime_error(text);
          // Never reached, but needed: co_return makes the lambda a coroutine, so the exception
          // comes out when the result is awaited. Without it the lambda would be an ordinary
          // function that throws during the call itself.
          co_return WorkflowResult{};
        },
        nullptr, nullptr});
  }

  PassOutcome pass(const json& metadata = json::object()) {
    // Holds the printed text of one pass. Both `lines` and `output` are replaced on each call,
    // while the records in `api` and `browser` go on growing.
    CapturePrinter capture;
    auto out = run_pass(api, metadata);
    lines = capture.lines();
    output = capture.text();
    return out;
  }

  TempDir tmp;
  FakeClock fake{kStart};
  ClockGuard guard{fake};
  std::shared_ptr<FakeBrowserState> browser = std::make_shared<FakeBrowserState>();
  // Each manager gets a shared pointer to the same state, so the test can still read the calls and
  // counters after the pass has destroyed its manager. Declared after `browser`, because the
  // initialiser copies that pointer.
  actions::BrowserManagerFactoryGuard factory{[b = browser] { return std::make_unique<FakeBrowserManager>(b); }};
  FakeOperations api;
  std::vector<WorkflowContext> contexts;             // worker thread, read after the pass
  std::vector<std::optional<json>> params_seen;
  std::vector<std::string> lines;
  std::string output;
};

TEST_F(DispatcherPass, FetchFailureOrNothingPendingTouchesNothing) {
  const fs::path old_dir = actions::ARTIFACTS_DIR() / "20200101_000000_old";
  fs::create_directories(old_dir);
  // 90 days old and named like a run, so the clean-up would remove it if it ran. Its survival is
  // the proof that neither pass got that far.
  fs::last_write_time(old_dir, std::chrono::file_clock::from_sys(kStart - hours(24 * 90)));

  api.pending_error = "Connection refused";
  auto out = pass();
  // A fetch that fails counts as one failure although no run was seen, so here `failed` is larger
  // than `total`. This is how a caller tells it from an empty queue, where all three are 0.
  EXPECT_EQ(out.counts, (json{{"total", 0}, {"completed", 0}, {"failed", 1}}));
  EXPECT_THAT(lines, ElementsAre("Fetching pending operations...",
                                 "ERROR: Failed to fetch operations: Connection refused"));

  api.pending_error.reset();
  api.pending = json::array();
  out = pass();
  EXPECT_EQ(out.counts, (json{{"total", 0}, {"completed", 0}, {"failed", 0}}));
  EXPECT_THAT(lines, ElementsAre("Fetching pending operations...", "No pending operations."));

  // The manager is built only once there is something to do; a pass without runs must not even
  // construct one.
  EXPECT_EQ(browser->constructed, 0);
  EXPECT_TRUE(fs::exists(old_dir)) << "clean-up ran without a pending run";
  EXPECT_FALSE(fs::exists(actions::AUDIT_LOG_PATH()));
}

TEST_F(DispatcherPass, FiveRunsOfMixedFate) {
  register_recording("calendly_change_role", ok_result());
  register_recording("openai_get_users", WorkflowResult{false, json::object(), "User not found"});
  register_recording("linear_get_users", WorkflowResult{false, json::object(), ""});
  // The backend refuses the claim of r2, for example because it is already taken. The run then
  // counts as failed but gets no workflow, no report and no audit line.
  api.claim_refused = {"r2"};
  // The operation's name comes from operation_type, and from operation_key only when the former is
  // absent: r3 has both and ignores the second, r4 has just the second. r1 has neither and becomes
  // "unknown". Its connection is printed as empty text.
  api.pending = json::parse(R"([
    {"id": "r1", "params": {"x": 1}},
    {"id": "r2", "operation_type": "calendly_change_role", "connection_id": "c2"},
    {"id": "r3", "operation_type": "calendly_change_role", "operation_key": "ignored", "connection_id": "c3",
     "params": {"email": "a@b.c", "role": "admin"}},
    {"id": "r4", "operation_key": "openai_get_users", "connection_id": "c4"},
    {"id": "r5", "operation_type": "linear_get_users", "connection_id": "c5"}
  ])");
  auto out = pass();
  ASSERT_FALSE(out.error) << out.error_text();
  // Only r3 completes. The four failures have different causes: an unknown operation, a refused
  // claim, a workflow with an error text and one whose error text is empty.
  EXPECT_EQ(out.counts, (json{{"total", 5}, {"completed", 1}, {"failed", 4}}));
  EXPECT_THAT(lines, ElementsAre("Fetching pending operations...", "Found 5 operation(s)",
                                 "--- Operation 1/5: unknown (connection: ) ---", "  x Unknown operation: unknown",
                                 "--- Operation 2/5: calendly_change_role (connection: c2) ---",
                                 "  x Claim failed: Client error '409 Conflict' for claim of r2",
                                 "--- Operation 3/5: calendly_change_role (connection: c3) ---",
                                 "  OK: calendly_change_role completed successfully",
                                 "--- Operation 4/5: openai_get_users (connection: c4) ---",
                                 "  x openai_get_users: User not found",
                                 "--- Operation 5/5: linear_get_users (connection: c5) ---",
                                 "  x linear_get_users: Workflow returned success=False",
                                 "Summary: 1 completed, 4 failed"));

  // The unknown run is reported but never claimed; the refused claim reports nothing.
  ASSERT_EQ(api.calls.size(), 8u);
  // The kind of call and the run id are joined without a separator, so "failr1" means a failure
  // report for r1. The eight calls are one for r1, one for r2 and two each for r3, r4 and r5.
  EXPECT_EQ(api.calls[0].what + api.calls[0].run_id, "failr1");
  EXPECT_EQ(api.calls[0].body, "Unknown operation: unknown");
  EXPECT_EQ(api.calls[1].what + api.calls[1].run_id, "claimr2");
  EXPECT_EQ(api.calls[2].what + api.calls[2].run_id, "claimr3");
  EXPECT_EQ(api.calls[3].what + api.calls[3].run_id, "completer3");
  EXPECT_EQ(api.calls[3].body, (json{{"removed", true}}));
  EXPECT_EQ(api.calls[5].body, "User not found");
  // The workflow of r5 failed with an empty text. It is replaced by a fixed sentence, so the
  // backend and the audit never receive a failure without a reason.
  EXPECT_EQ(api.calls[7].body, "Workflow returned success=False");

  // One audit line per claimed run, in the record's own format.
  const auto audit_lines = read_lines(actions::AUDIT_LOG_PATH());
  ASSERT_EQ(audit_lines.size(), 3u);
  // Compared as text, not as parsed JSON, because the order of the keys, the spaces after colons
  // and commas, the "+00:00" and the "0.0" are all part of the format. The duration is zero since
  // nothing moves the fake clock during this run.
  EXPECT_EQ(audit_lines[0],
            R"({"timestamp": "2026-03-01T12:00:00+00:00", "operation_run_id": "r3", )"
            R"("operation_key": "calendly_change_role", "connection_id": "c3", "integration": "calendly", )"
            R"("params": {"email": "a@b.c", "role": "admin"}, "status": "COMPLETED", "error": null, )"
            R"("duration_seconds": 0.0, "artifacts": null})");
  const auto audit = read_audit();
  EXPECT_EQ(audit[1]["status"], "FAILED");
  EXPECT_EQ(audit[1]["error"], "User not found");
  // r4 came without params and is audited with an empty map. A run whose params are explicitly
  // null is audited with null instead, as the next test checks.
  EXPECT_EQ(audit[1]["params"], json::object());
  EXPECT_EQ(audit[2]["error"], "Workflow returned success=False");

  // One manager for the pass, initialised per claimed run, shut down once at the end;
  // the lock is released after every claimed run.
  EXPECT_EQ(browser->constructed, 1);
  EXPECT_EQ(browser->destroyed, 1);
  EXPECT_EQ(browser->calls_starting("initialize").size(), 3u);
  EXPECT_EQ(browser->calls_starting("lock false").size(), 3u);
  // The shutdown has to be the very last call: the lock release of the final run still needs a
  // working manager.
  EXPECT_EQ(browser->calls().back(), "shutdown");
  EXPECT_EQ(browser->calls_starting("shutdown").size(), 1u);
  // Each heartbeat loop that was started for a run must have ended by the time the pass returns,
  // whatever became of the run.
  EXPECT_EQ(api.loops_started, api.loops_ended);
}

TEST_F(DispatcherPass, WorkflowGetsValidatedParamsOrNone) {
  register_recording("calendly_change_role", ok_result(), &kEmailModel);
  register_recording("openai_get_users", ok_result());
  // Only "a" reaches its workflow with values. An empty map, no params and null all count as "no
  // parameters" and skip validation; otherwise "b" would fail for want of an email. "e" has
  // values, but its operation has no model to check them against, so they are not handed on.
  api.pending = json::parse(R"([
    {"id": "a", "operation_type": "calendly_change_role", "params": {"email": "a@b.c", "extra": 1}},
    {"id": "b", "operation_type": "calendly_change_role", "params": {}},
    {"id": "c", "operation_type": "calendly_change_role"},
    {"id": "d", "operation_type": "calendly_change_role", "params": null},
    {"id": "e", "operation_type": "openai_get_users", "params": {"email": "a@b.c"}}
  ])");
  auto out = pass();
  EXPECT_EQ(out.counts, (json{{"total", 5}, {"completed", 5}, {"failed", 0}}));
  ASSERT_EQ(params_seen.size(), 5u);
  // Validation dropped the unknown "extra" and added the default for "notify". The workflow
  // therefore sees declared fields only.
  EXPECT_EQ(params_seen[0], (json{{"email", "a@b.c"}, {"notify", false}}));  // the map form, not the raw map
  EXPECT_EQ(params_seen[1], std::nullopt);
  EXPECT_EQ(params_seen[2], std::nullopt);
  EXPECT_EQ(params_seen[3], std::nullopt);
  EXPECT_EQ(params_seen[4], std::nullopt);  // no input model
  // Entry 3 is run "d". The audit keeps what the backend sent, so null stays null here although
  // the workflow was given no value at all.
  EXPECT_EQ(read_audit()[3]["params"], nullptr);  // audited as received
}

TEST_F(DispatcherPass, FailuresAfterTheClaimAreReportedAuditedAndCounted) {
  register_throwing("openai_boom", "driver exploded");
  register_recording("calendly_change_role", ok_result(), &kEmailModel);
  register_recording("linear_get_users", ok_result());
  // The workflow of this run succeeds and only the report of its success is refused. The run still
  // ends as failed, because the backend never learned of the completion.
  api.complete_refused = {"complete-refused"};
  struct Case {
    std::string id;
    json record;
    std::string text_part;  // of the failure text
  };
  // The cases fail at different points after the claim: in the workflow, in validation because
  // "email" is absent, in validation because params is a list, and in the report at the end. All
  // go through the same handling, so one loop checks them.
  const std::vector<Case> cases = {
      {"throws", {{"id", "throws"}, {"operation_type", "openai_boom"}}, "driver exploded"},
      {"invalid-params", {{"id", "invalid-params"}, {"operation_type", "calendly_change_role"}, {"params", {{"notify", 1}}}},
       "email"},
      {"params-not-a-map", {{"id", "params-not-a-map"}, {"operation_type", "calendly_change_role"}, {"params", json::array({1})}},
       "Input should be a valid dictionary"},
      {"complete-refused", {{"id", "complete-refused"}, {"operation_type", "linear_get_users"}},
       "Server error '500 Internal Server Error' for complete"},
  };
  // Pushed in the order of the cases. Runs are handled one after another, so audit entry i belongs
  // to case i.
  for (const auto& c : cases) api.pending.push_back(c.record);
  auto out = pass();
  ASSERT_FALSE(out.error) << out.error_text();
  EXPECT_EQ(out.counts, (json{{"total", 4}, {"completed", 0}, {"failed", 4}}));

  const auto audit = read_audit();
  ASSERT_EQ(audit.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Called on the spot to collect this run's failure reports. Exactly one is expected, since a
    // failure must be neither lost nor reported twice.
    const auto fails = [&] {
      std::vector<FakeOperations::Call> v;
      for (const auto& call : api.calls_of("fail"))
        if (call.run_id == c.id) v.push_back(call);
      return v;
    }();
    ASSERT_EQ(fails.size(), 1u) << c.id;
    const std::string text = fails[0].body.get<std::string>();
    EXPECT_THAT(text, HasSubstr(c.text_part)) << c.id;
    EXPECT_FALSE(text.empty()) << c.id;
    EXPECT_EQ(audit[i]["status"], "FAILED") << c.id;
    // The backend, the audit and the printed line have to give the same text, so that a failure
    // can be followed from one to the others.
    EXPECT_EQ(audit[i]["error"], text) << c.id;
    const std::string key = c.record["operation_type"];
    EXPECT_THAT(output, HasSubstr("  x " + key + ": exception " + text + "\n")) << c.id;
  }
  // The throwing workflow records nothing, and the two runs with bad params never got as far as
  // their workflow.
  EXPECT_EQ(contexts.size(), 1u);  // only the refused completion ran its workflow
  // Every one of the four runs was claimed, so the lock is released four times, however early the
  // run broke off.
  EXPECT_EQ(browser->calls_starting("lock false").size(), 4u);
}

TEST_F(DispatcherPass, LoginPageFailsTheRunBeforeTheWorkflow) {
  register_recording("calendly_remove_user", ok_result());
  // The fake's address stays what is set here, even though the pass navigates to /admin/users.
  // That imitates a site that redirects a signed-out user to its login page. The capital "L"
  // relies on markers being matched without regard to case.
  browser->session.url = "http://127.0.0.1:9/Login?next=/admin";
  api.pending = json::parse(R"([{"id": "r1", "operation_type": "calendly_remove_user", "connection_id": "c1"}])");
  auto out = pass(json{{"c1", {{"default_url", "http://127.0.0.1:9/admin/users"}}}});
  EXPECT_EQ(out.counts, (json{{"total", 1}, {"completed", 0}, {"failed", 1}}));
  EXPECT_TRUE(contexts.empty()) << "the workflow ran on a login page";

  const std::string message =
      "Not authenticated to calendly. Browser is on login page: http://127.0.0.1:9/Login?next=/admin\n"
      "  Run 'vellumgrid-agent login' to authenticate first.";
  ASSERT_EQ(api.calls_of("fail").size(), 1u);
  EXPECT_EQ(api.calls_of("fail")[0].body, message);
  const auto audit = read_audit();
  EXPECT_EQ(audit[0]["error"], message);
  // The exception line carries the message's line break.
  EXPECT_THAT(lines, ::testing::Contains("  x calendly_remove_user: exception Not authenticated to calendly. "
                                         "Browser is on login page: http://127.0.0.1:9/Login?next=/admin"));
  EXPECT_THAT(lines, ::testing::Contains("  Run 'vellumgrid-agent login' to authenticate first."));

  // Destructive: the artifact directory holds no before picture, only the error one.
  const std::string dir = audit[0]["artifacts"];
  EXPECT_EQ(fs::path(dir).parent_path(), actions::ARTIFACTS_DIR());
  // The full order matters: a stale overlay is removed before navigating, and the page is judged
  // only after navigation. The error picture is taken before the lock is released, while the run
  // still holds the browser. No "before.png" appears, since that picture follows a passed login
  // check.
  EXPECT_THAT(browser->calls(), ElementsAre("initialize calendly " + common::config().BROWSER_PROFILE_DIR.string(),
                                            "cleanup_stale_overlay", "navigate http://127.0.0.1:9/admin/users",
                                            "screenshot " + dir + "/error.png", "lock false", "shutdown"));
}

TEST_F(DispatcherPass, DefaultUrlComesFromMetadataElseTheLoginUrl) {
  register_recording("calendly_change_role", ok_result());
  // Set for "calendly" only, so the runs of the "other" integration have no login URL to fall back
  // on.
  common::config().INTEGRATION_LOGIN_URLS["calendly"] = "http://127.0.0.1:9/login-start";
  // The first run takes its URL from the metadata of c1. The metadata of c2 is an empty text,
  // which counts as none, and the third run has no connection at all; both fall back to the login
  // URL. The last one uses c1 with an operation of another integration and still gets the URL of
  // c1.
  api.pending = json::parse(R"([
    {"id": "meta", "operation_type": "calendly_change_role", "connection_id": "c1"},
    {"id": "empty-meta", "operation_type": "calendly_change_role", "connection_id": "c2"},
    {"id": "no-connection", "operation_type": "calendly_change_role"},
    {"id": "nothing", "operation_type": "other_thing", "connection_id": "c1"}
  ])");
  register_recording("other_thing", ok_result());
  browser->session.url = "http://127.0.0.1:9/admin";  // no marker in URL or source
  auto out = pass(json{{"c1", {{"default_url", "http://127.0.0.1:9/admin"}}}, {"c2", {{"default_url", ""}}}});
  EXPECT_EQ(out.counts, (json{{"total", 4}, {"completed", 4}, {"failed", 0}}));
  ASSERT_EQ(contexts.size(), 4u);
  EXPECT_EQ(contexts[0].connection_info,
            (automation::ConnectionInfo{"http://127.0.0.1:9/admin", "calendly"}));
  EXPECT_EQ(contexts[1].connection_info.default_url, "http://127.0.0.1:9/login-start");
  EXPECT_EQ(contexts[2].connection_info.default_url, "http://127.0.0.1:9/login-start");
  // The operation key decides the integration, not the connection.
  EXPECT_EQ(contexts[3].connection_info, (automation::ConnectionInfo{"http://127.0.0.1:9/admin", "other"}));
  EXPECT_EQ(browser->calls_starting("navigate").size(), 4u);

  // With neither metadata nor a login URL the default URL is empty and navigation is skipped. The
  // workflow still runs and gets a driver, and it has to find its own page.
  api.pending = json::parse(R"([{"id": "bare", "operation_type": "other_thing"}])");
  contexts.clear();
  out = pass();
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0].connection_info.default_url, "");
  // The fake counts over both passes, so four still means that this second pass added nothing.
  EXPECT_EQ(browser->calls_starting("navigate").size(), 4u) << "navigated without a URL";
  EXPECT_NE(contexts[0].driver, nullptr);
  // Artifact directories belong to destructive operations; other workflows must be ready to find
  // no directory in their context.
  EXPECT_EQ(contexts[0].artifact_dir, std::nullopt);
}

TEST_F(DispatcherPass, DestructiveRunsTakeBeforeAndAfterPictures) {
  register_recording("openai_delete_user", ok_result());
  api.pending = json::parse(R"([{"id": "run/7", "operation_type": "openai_delete_user"}])");
  auto out = pass();
  EXPECT_EQ(out.counts, (json{{"total", 1}, {"completed", 1}, {"failed", 0}}));
  const auto audit = read_audit();
  const fs::path dir = audit[0]["artifacts"].get<std::string>();
  // The slash of the id becomes an underscore in the directory name, while the audit's
  // operation_run_id, checked at the end, keeps "run/7" as the backend sent it.
  EXPECT_EQ(dir.filename().string(), "20260301_120000_run_7");
  EXPECT_EQ(dir.parent_path(), actions::ARTIFACTS_DIR());
  ASSERT_EQ(contexts.size(), 1u);
  // The workflow is given the same directory that receives the pictures and that the audit names.
  EXPECT_EQ(contexts[0].artifact_dir, dir);
  EXPECT_THAT(browser->calls_starting("screenshot"),
              ElementsAre("screenshot " + (dir / "before.png").string(), "screenshot " + (dir / "after.png").string()));
  EXPECT_THAT(lines, ::testing::Contains("  Screenshot saved: " + (dir / "before.png").string()));
  EXPECT_THAT(lines, ::testing::Contains("  Screenshot saved: " + (dir / "after.png").string()));
  // The pause before the after picture, and the run's duration with it.
  EXPECT_THAT(fake.pauses(), ::testing::Contains(2.0));
  // Pausing moves the fake clock, so the 2 seconds before the after picture are the whole
  // duration. The measurement therefore ends after that picture and not when the workflow returns.
  EXPECT_EQ(audit[0]["duration_seconds"], 2.0);
  EXPECT_EQ(audit[0]["operation_run_id"], "run/7");
}

TEST_F(DispatcherPass, AuditRecordsDurationAndNonAsciiParams) {
  automation::register_operation(automation::Operation{
      "linear_slow",
      [this](WorkflowContext, std::optional<json>) -> asio::awaitable<WorkflowResult> {
        // 12.26 is chosen so that rounding to one decimal shows: the audit has 12.3, where cutting
        // off would give 12.2.
        fake.advance(12.26);
        co_return ok_result();
      },
      nullptr, nullptr});
  api.pending = json::parse(R"([{"id": "r1", "operation_type": "linear_slow", "params": {"email": "jürgen@exämple.org", "n": "😀"}}])");
  fake.advance(0.5);  // the record's timestamp keeps its fraction
  auto out = pass();
  ASSERT_EQ(out.counts, (json{{"total", 1}, {"completed", 1}, {"failed", 0}}));
  const auto line = read_lines(actions::AUDIT_LOG_PATH()).at(0);
  // The record is stamped at the end of the run: 0.5 s before the pass plus 12.26 s in the
  // workflow make 12.76 s after noon. Only the first decimal is compared, so the number of digits
  // that follow is left open.
  EXPECT_THAT(line, HasSubstr(R"({"timestamp": "2026-03-01T12:00:12.7)"));
  EXPECT_THAT(line, HasSubstr(R"("params": {"email": "j\u00fcrgen@ex\u00e4mple.org", "n": "\ud83d\ude00"})"));
  EXPECT_THAT(line, HasSubstr(R"("duration_seconds": 12.3)"));
}

// A failing "after" picture after a successful workflow: still a completed run.
TEST_F(DispatcherPass, AfterPictureIsBestEffort) {
  register_recording("calendly_remove_user", ok_result());
  // Only this file name fails, so the before picture succeeds and the workflow runs as usual.
  browser->failing_shots = {"after.png"};
  api.pending = json::parse(R"([{"id": "r1", "operation_type": "calendly_remove_user"}])");
  auto out = pass();
  EXPECT_EQ(out.counts, (json{{"total", 1}, {"completed", 1}, {"failed", 0}}));
  const auto audit = read_audit();
  EXPECT_EQ(audit[0]["status"], "COMPLETED");
  const std::string after = audit[0]["artifacts"].get<std::string>() + "/after.png";
  EXPECT_THAT(lines, ::testing::Contains("  ! Screenshot failed: " + after + ": screenshot of after.png failed"));
  EXPECT_EQ(api.calls_of("complete").size(), 1u);
  // By then the user has already been removed. Reporting a failure because of a picture would tell
  // the backend that the removal did not happen.
  EXPECT_TRUE(api.calls_of("fail").empty());
  // An error picture is a sign of the failure path, so its absence shows that the run never
  // entered it.
  EXPECT_TRUE(browser->calls_starting("screenshot " + audit[0]["artifacts"].get<std::string>() + "/error.png").empty());
}

// An unsuccessful workflow whose failure report fails: the reason stays the workflow's.
TEST_F(DispatcherPass, FailedFailureReportKeepsTheWorkflowError) {
  register_recording("openai_get_users", WorkflowResult{false, json::object(), "Seat limit reached"});
  api.fail_refused = {"r1"};
  api.pending = json::parse(R"([{"id": "r1", "operation_type": "openai_get_users"}])");
  auto out = pass();
  EXPECT_EQ(out.counts, (json{{"total", 1}, {"completed", 0}, {"failed", 1}}));
  const auto fails = api.calls_of("fail");
  // The first report follows the unsuccessful result and is refused. That refusal is itself an
  // error, so the general handling reports once more, but with the workflow's reason and not with
  // the text of the refusal. The second attempt is refused too and does not end the pass.
  ASSERT_EQ(fails.size(), 2u);
  EXPECT_EQ(fails[0].body, "Seat limit reached");
  EXPECT_EQ(fails[1].body, "Seat limit reached");
  EXPECT_EQ(read_audit()[0]["error"], "Seat limit reached");
  // The printed line is the one place that shows the refusal, so the operator learns that the
  // backend may not know about the failure.
  EXPECT_THAT(lines, ::testing::Contains(
                         "  x openai_get_users: exception Server error '503 Service Unavailable' for fail"));
}

// The final steps of a claimed run each run even when one before them fails.
TEST_F(DispatcherPass, FinalStepsAllRunWhenOneFails) {
  register_recording("linear_get_users", ok_result());
  register_throwing("calendly_remove_user", "Row not found");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string record;
    std::string pass_error;
    std::string audit_status;
    json audit_error;
  };
  const std::vector<Case> cases = {
      {"lock release fails", [&] { browser->unlock_fails = true; },
       R"({"id": "r1", "operation_type": "linear_get_users"})", "lock release failed", "COMPLETED", nullptr},
  };
  for (const auto& c : cases) {
    // The browser's state is shared by all cases, so each one starts by undoing what an earlier
    // one arranged.
    browser->unlock_fails = false;
    browser->failing_shots.clear();
    c.arrange();
    std::error_code ec;
    // Starting without the file lets the check below read this case's record as entry 0. The error
    // code keeps a failed removal from throwing.
    fs::remove(actions::AUDIT_LOG_PATH(), ec);
    // A second run behind the failing one: the pass ends before it.
    api.pending = json::array({json::parse(c.record), json{{"id", "later"}, {"operation_type", "linear_get_users"}}});
    auto out = pass();
    // A lock that cannot be released is no fault of the run. It leaves the pass as an exception
    // and is not turned into a failed run.
    EXPECT_EQ(out.error_text(), c.pass_error) << c.name;
    const auto audit = read_audit();
    ASSERT_EQ(audit.size(), 1u) << c.name;
    // The run itself succeeded, and the audit says so even though the step next to it failed. The
    // record thus describes the run and not the clean-up.
    EXPECT_EQ(audit[0]["status"], c.audit_status) << c.name;
    EXPECT_EQ(audit[0]["error"], c.audit_error) << c.name;
    EXPECT_EQ(api.loops_started, api.loops_ended) << c.name << ": heartbeat left running";
    EXPECT_EQ(browser->calls().back(), "shutdown") << c.name;
    // The summary belongs to a pass that went through its whole list, so it must not appear when
    // an exception ends the pass early.
    EXPECT_THAT(output, ::testing::Not(HasSubstr("Summary:"))) << c.name;
    EXPECT_THAT(output, ::testing::Not(HasSubstr("exception"))) << c.name;
    for (const auto& call : api.calls) EXPECT_NE(call.run_id, "later") << c.name;
  }
}

// The error picture is evidence, not part of the run: when it fails, even because the
// browser never started, the run's own failure is still told and the pass goes on.
TEST_F(DispatcherPass, ErrorPictureIsBestEffort) {
  register_throwing("calendly_remove_user", "Row not found");
  register_recording("linear_get_users", ok_result());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string cause;       // reported, audited and printed
    std::string shot_error;  // of the failing error picture
  };
  // In the first case there is no session at all, so the picture fails with an error of its own.
  // That error must not replace the cause, which is that the driver did not start. In the second
  // case the browser works and only the file error.png fails.
  const std::vector<Case> cases = {
      {"browser cannot start", [&] { browser->initialize_fails = true; }, "chromedriver did not start",
       "The browser is not started (initialize was not called)"},
      {"picture fails", [&] { browser->failing_shots = {"error.png"}; }, "Row not found",
       "screenshot of error.png failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    browser->initialize_fails = false;
    browser->failing_shots.clear();
    api.calls.clear();
    std::error_code ec;
    fs::remove(actions::AUDIT_LOG_PATH(), ec);
    // Called after the resets above, which would otherwise undo the failure it sets up.
    c.arrange();
    api.pending = json::parse(R"([{"id": "r1", "operation_type": "calendly_remove_user"},
                                  {"id": "r2", "operation_type": "linear_get_users"}])");
    auto out = pass();
    ASSERT_FALSE(out.error) << out.error_text();
    // A browser that cannot start fails r2 as well, giving 0 completed and 2 failed. When only the
    // picture fails, r2 completes and the counts are 1 and 1.
    const bool second_fails = browser->initialize_fails;
    EXPECT_EQ(out.counts, (json{{"total", 2}, {"completed", second_fails ? 0 : 1}, {"failed", second_fails ? 2 : 1}}));

    const auto audit = read_audit();
    ASSERT_EQ(audit.size(), 2u);
    const std::string shot = audit[0]["artifacts"].get<std::string>() + "/error.png";
    // find returns the end when the line was not printed; `at` is then the number of lines, and
    // the assertion below stops the test before it reads past them.
    const std::size_t at = static_cast<std::size_t>(
        std::find(lines.begin(), lines.end(), "  ! Screenshot failed: " + shot + ": " + c.shot_error) - lines.begin());
    ASSERT_LT(at + 1, lines.size()) << output;
    // The failed picture is told first and the run's own line follows directly, with the original
    // cause and not the picture's error.
    EXPECT_EQ(lines[at + 1], "  x calendly_remove_user: exception " + c.cause);
    EXPECT_EQ(lines[at + 2], "--- Operation 2/2: linear_get_users (connection: ) ---");
    EXPECT_EQ(audit[0]["error"], c.cause);
    EXPECT_EQ(audit[1]["operation_run_id"], "r2");

    const auto fails = api.calls_of("fail");
    ASSERT_FALSE(fails.empty());
    EXPECT_EQ(fails[0].run_id, "r1");
    EXPECT_EQ(fails[0].body, c.cause);
    // Two claims show that the pass went on to r2, even in the case where r2 then fails too.
    EXPECT_EQ(api.calls_of("claim").size(), 2u) << "the second run was not handled";
    EXPECT_EQ(browser->calls().back(), "shutdown");
  }
}

// A stop while the error picture is taken: the run's own line still comes, the run keeps
// its real cause, and the pass then ends with the stop.
TEST_F(DispatcherPass, StopDuringTheErrorPictureStillPrintsTheRunsLine) {
  register_throwing("calendly_remove_user", "Row not found");
  register_recording("linear_get_users", ok_result());
  // The stop arrives exactly while error.png is being taken, when the run has already failed but
  // its line has not been printed yet.
  browser->stopping_shots = {"error.png"};
  api.pending = json::parse(R"([{"id": "r1", "operation_type": "calendly_remove_user"},
                                {"id": "r2", "operation_type": "linear_get_users"}])");
  // A stop request is kept for the whole process. One left from an earlier test would end this
  // pass at once, and one left behind here would end the passes of later tests.
  common::clear_stop_for_tests();
  auto out = pass();
  common::clear_stop_for_tests();
  bool stopped = false;
  // The pass hands back an exception pointer, whose type can be seen only by throwing it again.
  // Any other exception leaves `stopped` false, so the check below fails with its message and the
  // remaining checks still run.
  try {
    if (out.error) std::rethrow_exception(out.error);
  } catch (const common::StopRequested& stop) {
    stopped = stop.signal == SIGTERM;
  } catch (...) {
  }
  EXPECT_TRUE(stopped) << "the pass did not end with the stop";
  // Being the last line also means that neither a summary nor a heading for r2 was printed after
  // it.
  EXPECT_EQ(lines.back(), "  x calendly_remove_user: exception Row not found") << output;
  const auto audit = read_audit();
  ASSERT_EQ(audit.size(), 1u);
  // The stop came later than the failure, so it must not take the place of the real cause in the
  // audit or in the report.
  EXPECT_EQ(audit[0]["error"], "Row not found");
  const auto fails = api.calls_of("fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].body, "Row not found");
  EXPECT_EQ(api.calls_of("claim").size(), 1u) << "a run was claimed after the stop";
  EXPECT_EQ(browser->calls().back(), "shutdown");
}

// A record the pass cannot read is skipped and counted; the runs behind it are handled.
TEST_F(DispatcherPass, UnreadableRunRecordsAreSkipped) {
  register_recording("linear_get_users", ok_result());
  // An id may be text or a whole number: 17 is handled as a run, 1.5 is not. An absent, null or
  // empty id leaves nothing to report to. r6 has a usable id but an operation_type of null, which
  // is refused and not treated as absent. The bare 42 checks that a record is tested for being a
  // map before its fields are read.
  api.pending = json::parse(R"([{"operation_type": "linear_get_users"},
                                {"id": null, "operation_type": "linear_get_users"},
                                {"id": 17, "operation_type": "linear_get_users"},
                                {"id": "", "operation_type": "linear_get_users"},
                                {"id": 1.5, "operation_type": "linear_get_users"},
                                {"id": "r6", "operation_type": null},
                                42,
                                {"id": "r8", "operation_type": "linear_get_users"}])");
  auto out = pass();
  ASSERT_FALSE(out.error) << out.error_text();
  // Records that are skipped still count in the total and as failed, so 2 and 6 add up to 8 and a
  // caller notices that something was wrong.
  EXPECT_EQ(out.counts, (json{{"total", 8}, {"completed", 2}, {"failed", 6}}));
  EXPECT_THAT(lines, ElementsAre("Fetching pending operations...", "Found 8 operation(s)",
                                 "  x Skipped run record 1/8: no \"id\"",
                                 "  x Skipped run record 2/8: \"id\" is null",
                                 "--- Operation 3/8: linear_get_users (connection: ) ---",
                                 "  OK: linear_get_users completed successfully",
                                 "  x Skipped run record 4/8: \"id\" is empty",
                                 "  x Skipped run record 5/8: \"id\" is neither text nor a whole number: 1.5",
                                 "  x Skipped run record 6/8: operation key is not text: null",
                                 "  x Skipped run record 7/8: not a map",
                                 "--- Operation 8/8: linear_get_users (connection: ) ---",
                                 "  OK: linear_get_users completed successfully", "Summary: 2 completed, 6 failed"));

  // Only the record that names a run is reported, so that it leaves the queue; nothing
  // becomes a run named "None".
  ASSERT_EQ(api.calls.size(), 5u);
  // The backend is addressed with the text "17", since the id becomes part of a request. The audit
  // keeps the number 17, as received, which is checked further down.
  EXPECT_EQ(api.calls[0].what + " " + api.calls[0].run_id, "claim 17");
  EXPECT_EQ(api.calls[1].what + " " + api.calls[1].run_id, "complete 17");
  EXPECT_EQ(api.calls[2].what + " " + api.calls[2].run_id, "fail r6");
  // Reported without a claim, like an unknown operation. The text says that the record was
  // unreadable, so it is not mistaken for a failed workflow.
  EXPECT_EQ(api.calls[2].body, "Unreadable run record: operation key is not text: null");
  EXPECT_EQ(api.calls[3].what + " " + api.calls[3].run_id, "claim r8");
  const auto audit = read_audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["operation_run_id"], 17);
  EXPECT_EQ(audit[1]["operation_run_id"], "r8");
  EXPECT_EQ(contexts.size(), 2u);
}

// An unregistered destructive key leaves its (empty) artifact directory behind.
TEST_F(DispatcherPass, UnknownDestructiveRunLeavesAnEmptyArtifactDirectory) {
  // Nothing is registered in this test, so the key is unknown. It is still one of the destructive
  // ones, which alone decides about the directory; the directory is therefore made before the
  // registry is asked.
  api.pending = json::parse(R"([{"id": "r1", "operation_type": "openai_delete_user"}])");
  auto out = pass();
  EXPECT_EQ(out.counts, (json{{"total", 1}, {"completed", 0}, {"failed", 1}}));
  const fs::path dir = actions::ARTIFACTS_DIR() / "20260301_120000_r1";
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  // No claim means no audit line either: the audit covers claimed runs only, and this run appears
  // just in the counts and as a failure report.
  EXPECT_TRUE(api.calls_of("claim").empty());
  EXPECT_FALSE(fs::exists(actions::AUDIT_LOG_PATH()));
}

// Blocking browser work runs off the event loop: heartbeats go on meanwhile.
TEST_F(DispatcherPass, HeartbeatsFlowWhileBrowserWorkBlocks) {
  // Atomic because the flags are set on the thread that does the browser work and read by the test
  // on its own thread.
  std::atomic<bool> flowed_in_preparation{false};
  std::atomic<bool> flowed_in_workflow{false};
  browser->on_initialize = [&] {
    // Only the first run's preparation waits. The second run initialises the browser again, and
    // without the condition it would wait once more and overwrite the first result.
    if (browser->calls_starting("initialize").size() == 1) flowed_in_preparation = api.wait_for_more_heartbeats(3, 10);
  };
  register_recording("linear_quick", ok_result());
  automation::register_operation(automation::Operation{
      "linear_blocking",
      [&](WorkflowContext, std::optional<json>) -> asio::awaitable<WorkflowResult> {
        // The wait does not co_await anything, so the thread is truly held. If the workflow ran on
        // the event loop, the heartbeats would need that same thread and no new ones could arrive.
        flowed_in_workflow = api.wait_for_more_heartbeats(3, 10);  // blocks its thread
        co_return ok_result();
      },
      nullptr, nullptr});
  api.pending = json::parse(R"([{"id": "r1", "operation_type": "linear_quick"},
                                {"id": "r2", "operation_type": "linear_blocking"}])");
  auto out = pass();
  EXPECT_EQ(out.counts, (json{{"total", 2}, {"completed", 2}, {"failed", 0}}));
  EXPECT_TRUE(flowed_in_preparation) << "no heartbeat while the browser was prepared";
  EXPECT_TRUE(flowed_in_workflow) << "no heartbeat while the workflow worked";
  EXPECT_EQ(api.loops_started, api.loops_ended);
}

// A stop request during a run: the run is reported as far as it got, audited once, no
// further run is claimed, the browser is shut down and the pass ends with the stop.
TEST_F(DispatcherPass, StopDuringARunEndsThePassAfterReportingIt) {
  struct Case {
    const char* name;
    int sig;
    std::optional<std::string> step;  // the workflow stops with this step; none: it returns
    std::string report;                // "fail" or "complete"
    std::string error;                 // reported and audited
  };
  // The signal's name and the step make up the message. An empty step is replaced by "running the
  // workflow". In the third case the stop is requested but the workflow still returns normally, so
  // its success is reported as usual and the stop takes effect before the next run.
  const Case cases[] = {
      {"stopped at a named step", SIGTERM, "clicking the menu", "fail", "Interrupted by SIGTERM while clicking the menu"},
      {"stopped without a step", SIGINT, "", "fail", "Interrupted by SIGINT while running the workflow"},
      {"stopped once the workflow returned", SIGHUP, std::nullopt, "complete", ""},
  };
  for (const auto& c : cases) {
    common::clear_stop_for_tests();
    automation::clear_registry();
    api.calls.clear();
    // Without the old file the number of records seen during the report, and the one expected at
    // the end, count this case alone.
    fs::remove(actions::AUDIT_LOG_PATH());
    automation::register_operation(automation::Operation{
        "linear_stopping",
        [&c](WorkflowContext, std::optional<json>) -> asio::awaitable<WorkflowResult> {
          // The request marks the stop for the whole process, as a signal would; throwing is how a
          // step that notices it breaks off. Both are needed to imitate a workflow interrupted
          // halfway.
          common::request_stop(c.sig);
          if (c.step) throw common::StopRequested{c.sig, *c.step};
          co_return ok_result();
        },
        nullptr, nullptr});
    api.pending = json::parse(R"([{"id": "r1", "operation_type": "linear_stopping"},
                                  {"id": "r2", "operation_type": "linear_stopping"}])");
    // A stopped run's audit line is written before it is reported failed.
    std::optional<std::size_t> audited_at_fail;
    // Reads the audit file at the moment the report is made, which is the only time the order of
    // the two can be seen; after the pass both exist either way.
    api.on_call = [&](const FakeOperations::Call& call) {
      if (call.what == "fail") audited_at_fail = read_audit().size();
    };
    const auto out = pass();
    // The callback refers to a variable of this loop round, so it is removed before that variable
    // goes out of scope.
    api.on_call = nullptr;
    // Cleared before the assertions, because a failing ASSERT leaves the test at once and would
    // pass the stop on to the next one.
    common::clear_stop_for_tests();

    bool stopped = false;
    try {
      if (out.error) std::rethrow_exception(out.error);
    } catch (const common::StopRequested& stop) {
      stopped = stop.signal == c.sig;
    } catch (...) {
    }
    EXPECT_TRUE(stopped) << c.name << ": the pass did not end with the stop";
    // One claim and one report, both for r1. Any third call would mean that r2 was touched after
    // the stop.
    ASSERT_EQ(api.calls.size(), 2u) << c.name;
    EXPECT_EQ(api.calls[0].what + api.calls[0].run_id, "claimr1") << c.name;
    EXPECT_EQ(api.calls[1].what + api.calls[1].run_id, c.report + "r1") << c.name;
    const auto audit = read_audit();
    ASSERT_EQ(audit.size(), 1u) << c.name;
    if (c.report == "fail") {
      EXPECT_EQ(audited_at_fail, std::optional<std::size_t>(1)) << c.name << ": reported before it was audited";
      EXPECT_EQ(api.calls[1].body, c.error) << c.name;
      EXPECT_EQ(audit[0]["error"], c.error) << c.name;
      EXPECT_EQ(lines.back(), "  x linear_stopping: " + c.error) << c.name;
    } else {
      // The work was finished, so the audit records a completion even though the pass as a whole
      // ends with an exception.
      EXPECT_EQ(audit[0]["status"], "COMPLETED") << c.name;
    }
    EXPECT_EQ(browser->calls().back(), "shutdown") << c.name;
    EXPECT_EQ(api.loops_started, api.loops_ended) << c.name;
  }
}

// A cancelled pass still releases the lock, stops the heartbeat, audits and shuts down.
TEST_F(DispatcherPass, CancellationPassesThroughTheFinalSteps) {
  std::atomic<bool> started{false};
  automation::register_operation(automation::Operation{
      "linear_endless",
      [&](WorkflowContext, std::optional<json>) -> asio::awaitable<WorkflowResult> {
        // Set from inside the workflow, so the cancellation cannot arrive before the run has been
        // claimed and its browser prepared.
        started = true;
        // An hour of real time, not of the fake clock: the wait can only end through cancellation,
        // and a pass that ignored it would hang here.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
        co_return ok_result();
      },
      nullptr, nullptr});
  api.pending = json::parse(R"([{"id": "r1", "operation_type": "linear_endless"},
                                {"id": "r2", "operation_type": "linear_endless"}])");
  // The fixture's pass() has no way to start work beside the pass, so this test captures the
  // printing and calls run_pass itself.
  CapturePrinter capture;
  auto out = run_pass(api, json::object(), [&](asio::io_context& ctx, asio::cancellation_signal& cancel) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          // Checks the flag from the same loop, with a timer of 1 ms between looks. A plain loop
          // without the timer would hold the loop's thread and keep the pass from ever getting to
          // the workflow.
          while (!started) {
            t.expires_after(std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
          }
          // The terminal type is the one that a spawned coroutine accepts by default; weaker types
          // would be filtered out unless the pass had enabled them.
          cancel.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
  });
  // Asserted first: without an error the pass ended in some other way, and the checks below would
  // describe the wrong situation.
  ASSERT_TRUE(out.error);
  const auto audit = read_audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["status"], "FAILED");
  // The run did not succeed, so it is FAILED, but with null for the error, since neither the
  // workflow nor the browser gave a reason.
  EXPECT_EQ(audit[0]["error"], nullptr);
  EXPECT_TRUE(api.calls_of("fail").empty()) << "a cancellation was reported as a failure";
  // One release stands for one run: the second was never begun, and the first gave back its lock
  // although it was cut off in the middle of an await.
  EXPECT_EQ(browser->calls_starting("lock false").size(), 1u);
  EXPECT_EQ(browser->calls().back(), "shutdown");
  EXPECT_EQ(api.loops_started, api.loops_ended);
}

}  // namespace
}  // namespace vellumgrid::testing
