// SIGINT and SIGTERM while the built vellumgrid-sync reads an admin page in real headless
// Chromium: the browser is closed, nothing the program started is left running, the sync
// lock is given back, `run` ends by the signal and the daemon with its last lines and
// status 0, and the next sync and a vellumgrid-agent run work on the same profile.
//
// The test process is a child subreaper: whatever the program leaves running becomes
// the test's own child, so a browser in a process group of its own is still counted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "agentctl/agent_process.hpp"
#include "common/browser/procs.hpp"
#include "common/json.hpp"
#include "console_state.hpp"
#include "fake_backend.hpp"
#include "fake_programs.hpp"
#include "support/web/browser_test.hpp"
#include "support/web/fixture_server.hpp"
#include "sync_home.hpp"

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;
using common::json;
using testsupport::RecordedRequest;
using testsupport::Reply;
using vgtest::ChildProcess;
using vgtest::ExitStatus;
using Lines = std::vector<std::string>;

const std::string kDash = "\xE2\x80\x94";

// The processes below this one (zombies reaped on the way), after up to `settle`
// seconds for ones that are ending.
std::vector<common::browser::procs::ProcInfo> descendants(double settle = 5) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(settle);
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const auto all = common::browser::procs::list_processes();
    std::set<pid_t> ours = {::getpid()};
    std::vector<common::browser::procs::ProcInfo> found;
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& p : all) {
        if (p.state == 'Z' || ours.count(p.pid) || !ours.count(p.ppid)) continue;
        ours.insert(p.pid);
        found.push_back(p);
        grew = true;
      }
    }
    if (found.empty() || std::chrono::steady_clock::now() >= until) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string describe(const std::vector<common::browser::procs::ProcInfo>& procs) {
  std::string out;
  for (const auto& p : procs) {
    out += std::to_string(p.pid) + ":";
    for (const auto& a : p.argv) out += " " + a;
    out += "\n";
  }
  return out;
}

class StopSyncTest : public vgsync::SyncHomeTest {
protected:
  void SetUp() override {
    SyncHomeTest::SetUp();
    testsupport::test_environment();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    server_ = std::make_unique<testsupport::FixtureServer>();
    const std::string page = read(testsupport::fixtures_dir() / "webapp" / "connections.html");
    server_->on("GET", "/([^/]+)/connections", [page](const RecordedRequest&) { return Reply::html(page); });
    server_->on("POST", "/api/(upload|save)", [](const RecordedRequest&) { return Reply::json("{}"); });
    // An admin page that never shows its users table: the export waits for it.
    const std::string signin = read(testsupport::fixtures_dir() / "sync" / "signin.html");
    server_->on("GET", "/stalled/members", [signin](const RecordedRequest&) { return Reply::html(signin); });
    server_->on("*", "/calendly/api/(.*)", [this](const RecordedRequest& r) {
      const auto answer = console_.handle(r.method, r.matches.at(0), r.body);
      return Reply::json(answer.body, answer.status);
    });
    fakes_ = std::make_unique<vgsync::FakePrograms>();
    fakes_->install("notify-send");
    env_ = {
        {"VELLUMGRID_WORKSPACE_ID", "standard"},
        {"VELLUMGRID_SYNC_APP_URL", server_->url("")},
        {"VELLUMGRID_SYNC_APPS", "calendly,linear"},
        {"VELLUMGRID_CALENDLY_ADMIN_USERS_URL", server_->url("/sync/calendly/users.html")},
        {"VELLUMGRID_LINEAR_MEMBERS_URL", server_->url("/stalled/members")},
        {"VELLUMGRID_NETWORK_PROBE_HOST", "127.0.0.1"},
        {"VELLUMGRID_NETWORK_PROBE_PORT", std::to_string(server_->port())},
        {"VELLUMGRID_BROWSER_HEADLESS", "1"},
        // The upload's fixed pauses go faster; the wait for the missing table still takes
        // 7.5 s, far longer than the test waits before its signal.
        {"VELLUMGRID_TEST_CLOCK_SCALE", "0.25"},
        {"VELLUMGRID_PLATFORM_NAME", "Linux"},
        {"VELLUMGRID_HOME_DIR", home().string()},
        {"VELLUMGRID_KEYRING_AVAILABLE", "false"},
        {"HOME", (home() / "user").string()},
        {"XDG_CONFIG_HOME", common::get_env("XDG_CONFIG_HOME").value_or("")},
        {"VG_TEST_OWNER_PID", std::to_string(::getpid())},
    };
    fs::create_directories(home() / "user");
  }
  void TearDown() override {
    // A failed test leaves no browser behind either.
    for (const auto& p : descendants(0)) ::kill(p.pid, SIGKILL);
    descendants(5);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    fakes_.reset();
    server_.reset();
    SyncHomeTest::TearDown();
  }

  fs::path program() const { return fs::path(VG_BINARY_DIR) / "src" / "syncctl" / "vellumgrid-sync"; }

  // Starts the program and waits until its export of Linear waits for the users table.
  std::unique_ptr<ChildProcess> start_stalled(const std::string& command) {
    server_->clear_requests();
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{program().string(), command}, env_);
    const auto hit = server_->wait_for_request([](const RecordedRequest& r) { return r.path == "/stalled/members"; }, 90);
    EXPECT_TRUE(hit) << child->out() << child->err();
    // The page is in; the export now polls it for the table.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return child;
  }

  // Nothing of the program is left, the lock is free, the records are whole.
  void expect_nothing_left() {
    const auto left = descendants();
    EXPECT_TRUE(left.empty()) << describe(left);
    EXPECT_TRUE(testsupport::processes_using_profile(home() / "browser-profile").empty());
    EXPECT_FALSE(fs::exists(paths().SYNC_LOCK_PATH));
    // Every line parses; Calendly finished before the stop and is recorded, Linear is not.
    const auto log = records(paths().SYNC_LOG_PATH);
    const auto audit = records(paths().AUDIT_LOG_PATH);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["app"], "calendly");
    EXPECT_EQ(audit.back()["app"], "calendly");
  }

  std::unique_ptr<testsupport::FixtureServer> server_;
  std::unique_ptr<vgsync::FakePrograms> fakes_;
  vellumgrid::tests::calendly::ConsoleState console_;
  std::map<std::string, std::string> env_;
};

TEST_F(StopSyncTest, RunStoppedMidExportLeavesNothingAndTheNextRunsWork) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    std::error_code ec;
    fs::remove(paths().SYNC_LOG_PATH, ec);
    fs::remove(paths().AUDIT_LOG_PATH, ec);
    auto run = start_stalled("run");
    run->send_signal(sig);
    const auto status = run->wait(60);
    ASSERT_TRUE(status) << run->out() << run->err();
    EXPECT_EQ(*status, (ExitStatus{-1, sig})) << run->out() << run->err();
    EXPECT_EQ(run->err(), "");
    EXPECT_NE(run->out().find("Calendly sync completed successfully"), std::string::npos) << run->out();
    EXPECT_EQ(run->out().find("Sync cycle finished"), std::string::npos) << run->out();
    expect_nothing_left();
  }

  // The next sync takes the lock and the profile.
  env_["VELLUMGRID_LINEAR_MEMBERS_URL"] = server_->url("/sync/linear/members.html");
  ChildProcess next({program().string(), "run"}, env_);
  const auto status = next.wait(120);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, 0})) << next.out() << next.err();
  EXPECT_NE(next.out().find("Sync cycle finished " + kDash + " 2/2 succeeded"), std::string::npos) << next.out();

  // So does the agent: a queued removal runs in the browser on the same profile.
  const json queued = {{"id", "run-1"},
                       {"operation_type", "calendly_remove_user"},
                       {"params", {{"email", "carol@example.com"}}},
                       {"connection_id", "conn-1"}};
  vellumgrid::testing::FakeBackend backend(json{
      {"routes",
       {{{"method", "GET"},
         {"path", "/agent-browser/operations/pending"},
         {"responses", {{{"json", json::array({queued})}}, {{"json", json::array()}}}}},
        {{"method", "POST"}, {"path", "/agent-browser/operations/*/claim"}, {"json", {{"ok", true}}}},
        {{"method", "POST"}, {"path", "/agent-browser/operations/*/complete"}, {"json", {{"ok", true}}}},
        {{"method", "POST"}, {"path", "/agent-browser/operations/*/fail"}, {"json", {{"ok", true}}}},
        {{"method", "POST"}, {"path", "/agent-browser/operations/*/heartbeat"}, {"json", {{"ok", true}}}}}}});
  write(home() / "connections.json", json::array({{{"name", "Calendly"},
                                                   {"integration_key", "calendly"},
                                                   {"connection_id", "conn-1"},
                                                   {"default_url", server_->url("/calendly/users.html")}}})
                                         .dump());
  auto agent_env = env_;
  agent_env["VELLUMGRID_API_URL"] = backend.base_url();
  agent_env["VELLUMGRID_API_KEY"] = "sk-test-77";
  ChildProcess agent({vgtest::scaled_agent_program().string(), "run"}, agent_env);
  const auto agent_status = agent.wait(120);
  ASSERT_TRUE(agent_status);
  EXPECT_EQ(*agent_status, (ExitStatus{0, 0})) << agent.out() << agent.err();
  EXPECT_NE(agent.out().find("  OK: calendly_remove_user completed successfully"), std::string::npos)
      << agent.out() << agent.err();
  EXPECT_TRUE(descendants().empty());
}

// Ctrl+C or SIGTERM while the browser waits for an admin page that takes the request and
// never answers: the navigation is given up at once, long before the browser's page-load
// limit (300 s) would end it, and the run ends as at any other step.
TEST_F(StopSyncTest, RunStoppedWhileAPageNeverAnswersEndsAtOnce) {
  vellumgrid::testing::FakeBackend never(
      json{{"routes", json::array({{{"method", "GET"}, {"path", "/never/members"}, {"action", "stall"}}})}});
  env_["VELLUMGRID_LINEAR_MEMBERS_URL"] = never.base_url() + "/never/members";
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    const std::size_t asked_before = never.request_count();
    ChildProcess run({program().string(), "run"}, env_);
    ASSERT_TRUE(never.wait_for_requests(asked_before + 1, std::chrono::seconds(90))) << run.out() << run.err();
    // Well inside the navigation command.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto signalled = std::chrono::steady_clock::now();
    run.send_signal(sig);
    const auto status = run.wait(30);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::printf("[ measured ] run, %s to exit: %.2f s\n", strsignal(sig), seconds);
    ASSERT_TRUE(status) << "run did not end on the signal\n" << run.out() << run.err();
    EXPECT_EQ(*status, (ExitStatus{-1, sig})) << run.out() << run.err();
    // The aim is 2 s; this bound only keeps a loaded machine from failing the test.
    EXPECT_LT(seconds, 15.0);
    EXPECT_EQ(run.out().find("Sync cycle finished"), std::string::npos) << run.out();
    expect_nothing_left();
  }
}

TEST_F(StopSyncTest, DaemonStoppedMidCycleEndsWithItsLastLines) {
  auto daemon = start_stalled("daemon");
  ASSERT_TRUE(fs::exists(paths().PID_FILE_PATH));
  daemon->send_signal(SIGTERM);
  const auto status = daemon->wait(60);
  ASSERT_TRUE(status) << daemon->out() << daemon->err();
  EXPECT_EQ(*status, (ExitStatus{0, 0})) << daemon->out() << daemon->err();
  const Lines lines = vgtest::split_lines(daemon->out());
  ASSERT_GE(lines.size(), 3u) << daemon->out();
  // No error, retry or sleep for the stopped cycle: the notice and the last line.
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
            (Lines{"", "Received shutdown signal, stopping daemon...", "Daemon stopped."}))
      << daemon->out();
  EXPECT_EQ(daemon->out().find("Sync cycle error"), std::string::npos) << daemon->out();
  EXPECT_EQ(daemon->out().find("Sleeping"), std::string::npos) << daemon->out();
  EXPECT_FALSE(fs::exists(paths().PID_FILE_PATH));
  expect_nothing_left();
}

// The daemon started from an interactive shell whose terminal then closes while its
// first cycle drives the browser (a closed window, a dropped ssh connection): the shell
// passes the hangup on to its jobs.
class HungUpTerminalTest : public StopSyncTest {
protected:
  void SetUp() override {
    StopSyncTest::SetUp();
    env_["VELLUMGRID_LINEAR_MEMBERS_URL"] = server_->url("/sync/linear/members.html");
    // 2 s of real time between cycles on the test clock.
    env_["VELLUMGRID_SYNC_INTERVAL_SECONDS"] = "8";
    fs::create_directories(terminal_dir());
  }

  fs::path terminal_dir() const { return home() / "terminal"; }

  // Waits (real time) until the file holds `text` `times` times.
  static bool wait_for_text(const fs::path& path, const std::string& text, double seconds, std::size_t times = 1) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const std::string now = read(path);
      std::size_t found = 0;
      for (auto at = now.find(text); at != std::string::npos; at = now.find(text, at + 1)) ++found;
      if (found >= times) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Types `command` into a fresh interactive shell and closes its terminal once the
  // daemon's first cycle has the browser open on Calendly's page. The daemon's id.
  pid_t start_and_hang_up(const std::string& command, const fs::path& log) {
    vgtest::PtyShell shell(env_, terminal_dir());
    shell.type(command);
    const auto hit = server_->wait_for_request(
        [](const RecordedRequest& r) { return r.path == "/sync/calendly/users.html"; }, 90);
    if (!hit || !fs::exists(paths().PID_FILE_PATH)) {
      ADD_FAILURE() << "the daemon's cycle did not reach the browser\n" << shell.output() << read(log);
      return -1;
    }
    const pid_t pid = std::stoi(read(paths().PID_FILE_PATH));
    shell.hang_up();
    EXPECT_TRUE(shell.wait(30)) << "the shell did not end when its terminal closed";
    return pid;
  }

  // The daemon's last lines after an orderly stop, and nothing of it left.
  void expect_stopped_in_order(const fs::path& log) {
    const Lines lines = vgtest::split_lines(read(log));
    ASSERT_GE(lines.size(), 3u) << read(log);
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
              (Lines{"", "Received shutdown signal, stopping daemon...", "Daemon stopped."}))
        << read(log);
    EXPECT_FALSE(fs::exists(paths().PID_FILE_PATH));
    EXPECT_FALSE(fs::exists(paths().SYNC_LOCK_PATH));
    const auto left = descendants();
    EXPECT_TRUE(left.empty()) << describe(left);
  }
};

TEST_F(HungUpTerminalTest, ANohupDaemonOutlivesItKeepsSyncingAndStopsInOrderOnSigterm) {
  const fs::path log = terminal_dir() / "nohup.out";
  const pid_t pid = start_and_hang_up("nohup '" + program().string() + "' daemon &", log);
  ASSERT_GT(pid, 0);
  // The hangup reached the job before the shell ended; the daemon let it pass.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(common::browser::procs::is_running(pid)) << read(log);
  // The cycle under way when the terminal closed ends as usual, and the next one runs.
  const std::string finished = "Sync cycle finished " + kDash + " 2/2 succeeded";
  EXPECT_TRUE(wait_for_text(log, finished, 120, 2)) << read(log);
  EXPECT_NE(read(log).find("-- sync cycle 2 --"), std::string::npos) << read(log);
  EXPECT_EQ(read(log).find("Received shutdown signal"), std::string::npos) << read(log);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(vgtest::wait_until_gone(pid, 30)) << read(log);
  expect_stopped_in_order(log);
}

TEST_F(HungUpTerminalTest, APlainDaemonStopsInOrderOnTheHangup) {
  const fs::path log = terminal_dir() / "daemon.log";
  const pid_t pid = start_and_hang_up("'" + program().string() + "' daemon >daemon.log 2>&1 &", log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(vgtest::wait_until_gone(pid, 30)) << read(log);
  EXPECT_EQ(read(log).find("Sync cycle finished"), std::string::npos) << read(log);
  expect_stopped_in_order(log);
}

}  // namespace
}  // namespace vellumgrid::syncctl
