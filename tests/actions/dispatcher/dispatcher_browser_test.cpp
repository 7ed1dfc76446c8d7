// Passes with real parts: the backend client against the fake backend on loopback, and a
// real headless Chromium (through the real browser manager) against fixture pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "actions/apilink.hpp"
#include "actions/dispatcher.hpp"
#include "actions/dispatcher/dispatcher_test_util.hpp"
#include "automation/operation.hpp"
#include "common/browser/manager.hpp"
#include "common/browser/webdriver.hpp"
#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/printer.hpp"
#include "support/backend/fake_backend.hpp"
#include "support/web/browser_test.hpp"
#include "support/web/fixture_server.hpp"

namespace vellumgrid::testing {
namespace {

namespace asio = boost::asio;
using common::CapturePrinter;
using common::ClockGuard;
using automation::WorkflowContext;
using automation::WorkflowResult;
using common::browser::By;
using ::testing::HasSubstr;

const char* kPending = "/agent-browser/operations/pending";

// Width and height from a PNG's header, or nullopt when the bytes are no PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const fs::path& file) {
  // Binary mode keeps the signature's line-end bytes as they are. A file that cannot be opened
  // yields an empty string, which the length check below turns into nullopt.
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 33 bytes are the 8-byte signature plus the complete first chunk: 4 for its length, 4 for its
  // type, 13 of data and 4 of checksum. The type therefore starts at offset 12, and once this test
  // passes the reads up to offset 23 stay in range.
  if (bytes.size() < 33 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  // PNG stores numbers with the high byte first. Each byte passes through uint8_t because char may
  // be signed: 0x89 would otherwise widen to 0xFFFFFF89 and spoil the sum. The bytes 00 00 03 20
  // give 800.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  return std::make_pair(be32(16), be32(20));
}

// Each test registers an operation, lets serve() set the pending list and calls pass(). What
// happened is then read from three places: the requests the fake backend recorded, the printed
// text and the audit file below the temporary home.
class DispatcherBrowser : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::test_environment();
    setenv("VELLUMGRID_BROWSER_HEADLESS", "1", 1);
    point_config_at(tmp.path());
    common::config().MACHINE_ID = "test-machine";
    automation::clear_registry();
  }
  void TearDown() override {
    // The registry outlives the test, while the registered workflows hold references to the test's
    // local variables. Emptying it keeps a later pass from calling into variables that are gone.
    automation::clear_registry();
    // The profile directory lies in this test's own temporary directory, so a process found using
    // it can only come from this test. The check runs in TearDown, while the members and the
    // directory still exist.
    EXPECT_TRUE(testsupport::processes_using_profile(common::config().BROWSER_PROFILE_DIR).empty())
        << "the pass left a browser running";
  }

  // Serves `runs` as the pending list; every report is accepted.
  void serve(const json& runs) {
    backend.set_script(json{{"routes",
                             {{{"method", "GET"}, {"path", kPending}, {"json", runs}},
                              {{"method", "POST"}, {"path", "/agent-browser/operations/*/claim"}, {"json", {{"status", "RUNNING"}}}},
                              {{"method", "POST"}, {"path", "/agent-browser/operations/*/complete"}, {"json", {{"ok", true}}}},
                              {{"method", "POST"}, {"path", "/agent-browser/operations/*/fail"}, {"json", {{"ok", true}}}},
                              {{"method", "POST"}, {"path", "/agent-browser/operations/*/heartbeat"}, {"json", {{"ok", true}}}}}}});
  }

  PassOutcome pass(const json& metadata) {
    // Created after the loop and gone before it: its connections live on the loop.
    actions::VellumgridAPILink api(backend.base_url(), "test-key", "ws-1");
    // Captures printing for this call only; `output` is overwritten by each pass, so a test with
    // several passes has to read it in between.
    CapturePrinter capture;
    auto out = run_pass_on(loop, api, metadata);
    output = capture.text();
    return out;
  }

  // Requests that reached the backend for `run_id`, by the last path segment.
  std::vector<std::string> actions_for(const std::string& run_id) const {
    std::vector<std::string> out;
    const std::string prefix = "/agent-browser/operations/" + run_id + "/";
    // rfind with position 0 looks at the start of the path only. The slash at the end of the
    // prefix keeps "run-1" from also collecting the requests of "run-10".
    for (const auto& r : backend.requests())
      if (r.path.rfind(prefix, 0) == 0) out.push_back(r.path.substr(prefix.size()));
    return out;
  }
  // The same without heartbeats, which may come in between when the browser starts slowly.
  std::vector<std::string> reports_for(const std::string& run_id) const {
    auto out = actions_for(run_id);
    out.erase(std::remove(out.begin(), out.end(), "heartbeat"), out.end());
    return out;
  }
  json body_of(const std::string& run_id, const std::string& action) const {
    // The first matching request wins. Without one the result is null, which equals none of the
    // expected bodies, so a report that was never sent fails the comparison.
    for (const auto& r : backend.requests())
      if (r.path == "/agent-browser/operations/" + run_id + "/" + action) return json::parse(r.body);
    return nullptr;
  }

  long heartbeats(const std::string& run_id) const {
    const auto a = actions_for(run_id);
    return std::count(a.begin(), a.end(), "heartbeat");
  }

  TempDir tmp;
  asio::io_context loop;
  testsupport::FixtureServer web;
  FakeBackend backend;
  std::string output;
};

TEST_F(DispatcherBrowser, SignInPageIsRefusedBeforeTheWorkflow) {
  bool workflow_ran = false;
  automation::register_operation(automation::Operation{
      "calendly_change_role",
      [&](WorkflowContext, std::optional<json>) -> asio::awaitable<WorkflowResult> {
        workflow_ran = true;
        co_return WorkflowResult{true, json::object(), std::nullopt};
      },
      nullptr, nullptr});
  serve(json::parse(R"([{"id": "run-1", "operation_type": "calendly_change_role", "connection_id": "c1",
                         "params": {"email": "ada@example.org"}}])"));
  const std::string page = web.url("/dispatcher/signin.html");
  // The metadata is keyed by connection id: "c1" here is the run's connection_id, and its
  // default_url is where the browser is sent.
  auto out = pass(json{{"c1", {{"default_url", page}}}});
  ASSERT_FALSE(out.error) << out.error_text();
  EXPECT_EQ(out.counts, (json{{"total", 1}, {"completed", 0}, {"failed", 1}}));
  EXPECT_FALSE(workflow_ran);

  const std::string message = "Not authenticated to calendly. Browser is on login page: " + page +
                              "\n  Run 'vellumgrid-agent login' to authenticate first.";
  // The claim comes first because the login check needs the browser on its page, and the browser
  // is prepared only for claimed runs. The refusal is therefore reported as a failure of a claimed
  // run.
  EXPECT_EQ(reports_for("run-1"), (std::vector<std::string>{"claim", "fail"}));
  EXPECT_EQ(body_of("run-1", "fail"), (json{{"error", message}}));
  const auto audit = read_audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["error"], message);
  // Changing a role is not among the destructive operations, so the run has no artifact directory,
  // even though it failed.
  EXPECT_EQ(audit[0]["artifacts"], nullptr);
  EXPECT_THAT(output, HasSubstr("  x calendly_change_role: exception " + message + "\n"));
}

TEST_F(DispatcherBrowser, DestructiveRunLeavesBeforeAndAfterPictures) {
  common::ScaledClock scaled(0.1);  // the 2 s pause before the after picture takes 0.2 s
  common::ClockGuard guard(scaled);
  automation::register_operation(automation::Operation{
      "calendly_remove_user",
      [](WorkflowContext ctx, std::optional<json> params) -> asio::awaitable<WorkflowResult> {
        auto& d = *ctx.driver;
        d.find_element(By::css_selector, "tr[data-email='ada@example.org'] button.remove").click();
        co_return WorkflowResult{true, json{{"removed", d.find_element(By::id, "status").text()}}, std::nullopt};
      },
      nullptr, nullptr});
  serve(json::parse(R"([{"id": "run/2", "operation_type": "calendly_remove_user", "connection_id": "c1"}])"));
  auto out = pass(json{{"c1", {{"default_url", web.url("/dispatcher/members.html")}}}});
  ASSERT_FALSE(out.error) << out.error_text();
  EXPECT_EQ(out.counts, (json{{"total", 1}, {"completed", 1}, {"failed", 0}}));
  // The run id reaches the backend as one path segment.
  EXPECT_EQ(reports_for("run%2F2"), (std::vector<std::string>{"claim", "complete"}));
  EXPECT_EQ(body_of("run%2F2", "complete"), (json{{"output", {{"removed", "Removed ada@example.org"}}}}));

  const auto audit = read_audit();
  ASSERT_EQ(audit.size(), 1u);
  const fs::path dir = audit[0]["artifacts"].get<std::string>();
  EXPECT_EQ(dir.parent_path(), actions::ARTIFACTS_DIR());
  // The slash of "run/2" is an underscore in the directory name but "%2F" in the request path.
  // Only the shape of the time is checked, since this clock follows real time.
  EXPECT_THAT(dir.filename().string(), ::testing::MatchesRegex("[0-9]{8}_[0-9]{6}_run_2"));
  for (const char* name : {"before.png", "after.png"}) {
    auto size = png_size(dir / name);
    ASSERT_TRUE(size) << name << " is not a PNG";
    // A valid header alone would also fit an image of one pixel; the lower bound makes sure that a
    // page-sized picture was taken.
    EXPECT_GT(size->first, 100u) << name;
    EXPECT_GT(size->second, 100u) << name;
    EXPECT_THAT(output, HasSubstr("  Screenshot saved: " + (dir / name).string() + "\n"));
  }
  EXPECT_FALSE(fs::exists(dir / "error.png"));
  // The clock records the pause that was asked for, 2.0, not the 0.2 seconds it really took.
  EXPECT_THAT(scaled.pauses(), ::testing::Contains(2.0));
}

TEST_F(DispatcherBrowser, HeartbeatsKeepTheirIntervalWhileTheWorkflowBlocks) {
  // 30 s intervals, run 100 times faster: a heartbeat every 0.3 s of real time.
  common::ScaledClock scaled(0.01);
  common::ClockGuard guard(scaled);
  common::config().HEARTBEAT_INTERVAL_SECONDS = 30;
  // Starts below zero so that a workflow that never ran fails the comparison at the end instead of
  // passing as "no beats".
  long beats_during_workflow = -1;
  automation::register_operation(automation::Operation{
      "linear_export",
      [&](WorkflowContext ctx, std::optional<json>) -> asio::awaitable<WorkflowResult> {
        // Browser work that never yields, about three heartbeat intervals long.
        const auto before = heartbeats("run-3");
        const std::string title = ctx.driver->title();
        // 95 s hold three intervals of 30 s and take 0.95 s of real time. Two beats are demanded,
        // which leaves room for one that falls just outside the measured stretch. The sleep blocks
        // its thread, so beats can arrive only if the heartbeat runs elsewhere.
        common::clock().sleep(95);
        beats_during_workflow = heartbeats("run-3") - before;
        co_return WorkflowResult{true, json{{"title", title}}, std::nullopt};
      },
      nullptr, nullptr});
  serve(json::parse(R"([{"id": "run-3", "operation_type": "linear_export", "connection_id": "c1"}])"));
  auto out = pass(json{{"c1", {{"default_url", web.url("/dispatcher/members.html")}}}});
  ASSERT_FALSE(out.error) << out.error_text();
  EXPECT_EQ(out.counts, (json{{"total", 1}, {"completed", 1}, {"failed", 0}}));
  EXPECT_GE(beats_during_workflow, 2) << "heartbeats stalled while the workflow worked";

  EXPECT_EQ(reports_for("run-3"), (std::vector<std::string>{"claim", "complete"}));
  EXPECT_EQ(body_of("run-3", "complete"), (json{{"output", {{"title", "Members"}}}}));
}

}  // namespace
}  // namespace vellumgrid::testing
