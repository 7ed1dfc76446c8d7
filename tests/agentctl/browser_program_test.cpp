// The built program driving real headless Chromium: one `run` that removes a member on
// the imitation Calendly console for a run queued on the loopback backend, and the
// login walk-through with its prompts answered.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "agent_env.hpp"
#include "console_state.hpp"
#include "fake_backend.hpp"
#include "support/web/browser_test.hpp"
#include "support/web/fixture_server.hpp"

namespace {

using vellumgrid::testing::FakeBackend;
using vellumgrid::testsupport::FixtureServer;
using vellumgrid::testsupport::RecordedRequest;
using vellumgrid::testsupport::Reply;
using vellumgrid::tests::calendly::ConsoleState;
using vgtest::AgentHome;
using vgtest::ChildProcess;
using vgtest::ExitStatus;
using vgtest::json;
using Lines = std::vector<std::string>;
using vellumgrid::common::browser::procs::ProcInfo;

// Every process below `root`, found through the parent ids.
std::vector<ProcInfo> descendants_of(pid_t root) {
  const auto all = vellumgrid::common::browser::procs::list_processes();
  std::set<pid_t> tree{root};
  std::vector<ProcInfo> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (tree.count(p.pid) || !tree.count(p.ppid)) continue;
      tree.insert(p.pid);
      found.push_back(p);
      grew = true;
    }
  }
  return found;
}

// Those of `earlier` that still run as the same program (zombies hold nothing).
std::vector<ProcInfo> still_running(const std::vector<ProcInfo>& earlier) {
  std::vector<ProcInfo> left;
  for (const auto& now : vellumgrid::common::browser::procs::list_processes())
    for (const auto& then : earlier)
      if (now.pid == then.pid && now.state != 'Z' && now.argv == then.argv) left.push_back(now);
  return left;
}

std::vector<json> read_jsonl(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<json> entries;
  for (std::string line; std::getline(in, line);) entries.push_back(json::parse(line));
  return entries;
}

class AgentBrowser : public ::testing::Test {
protected:
  void SetUp() override {
    vellumgrid::testsupport::test_environment();
    server.on("*", "/calendly/api/(.*)", [this](const RecordedRequest& r) {
      const auto answer = console.handle(r.method, r.matches.at(0), r.body);
      return Reply::json(answer.body, answer.status);
    });
  }

  void TearDown() override {
    // The program shut its browser down: nothing runs on its profile any more.
    EXPECT_TRUE(vellumgrid::testsupport::processes_using_profile(home.home() / "browser-profile").empty());
  }

  vgtest::RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                        const std::string& input, bool scaled) {
    std::vector<std::string> argv{(scaled ? vgtest::scaled_agent_program() : vgtest::agent_program()).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, env, input);
    const auto status = child.wait(120);
    vgtest::RunResult r;
    r.status = status.value_or(ExitStatus{-1, 9});
    r.out = child.out();
    r.err = child.err();
    r.lines = vgtest::split_lines(r.out);
    return r;
  }

  AgentHome home;
  ConsoleState console;
  FixtureServer server;
};

TEST_F(AgentBrowser, RunRemovesTheQueuedMemberAndReportsIt) {
  const json queued = {{"id", "run-1"},
                       {"operation_type", "calendly_remove_user"},
                       {"params", {{"email", "carol@example.com"}}},
                       {"connection_id", "conn-1"}};
  FakeBackend backend(json{{"routes",
                        {{{"method", "GET"},
                          {"path", "/agent-browser/operations/pending"},
                          {"responses", {{{"json", json::array({queued})}}, {{"json", json::array()}}}}},
                         {{"method", "POST"}, {"path", "/agent-browser/operations/*/claim"}, {"json", {{"ok", true}}}},
                         {{"method", "POST"}, {"path", "/agent-browser/operations/*/complete"}, {"json", {{"ok", true}}}},
                         {{"method", "POST"}, {"path", "/agent-browser/operations/*/fail"}, {"json", {{"ok", true}}}},
                         {{"method", "POST"}, {"path", "/agent-browser/operations/*/heartbeat"}, {"json", {{"ok", true}}}}}}});
  home.write_connections(json::array({{{"name", "Calendly"},
                                       {"integration_key", "calendly"},
                                       {"connection_id", "conn-1"},
                                       {"default_url", server.url("/calendly/users.html")}}}));

  const auto r = run({"run"},
                     home.env({{"VELLUMGRID_API_URL", backend.base_url()},
                               {"VELLUMGRID_API_KEY", "sk-test-77"},
                               {"VELLUMGRID_WORKSPACE_ID", "ws-1"},
                               {"VELLUMGRID_BROWSER_HEADLESS", "1"}}),
                     "", /*scaled=*/true);
  ASSERT_EQ(r.status, (ExitStatus{0, 0})) << r.out << r.err;
  EXPECT_NE(r.out.find("  OK: calendly_remove_user completed successfully"), std::string::npos) << r.out << r.err;

  // The member is gone from the console, and only that member.
  EXPECT_EQ(console.changes(), std::vector<std::string>{"remove carol@example.com"});
  EXPECT_FALSE(console.member("carol@example.com"));

  // The backend saw the listing, the claim and the completion with the workflow's output.
  std::vector<std::string> posts;
  json completed;
  for (const auto& req : backend.requests()) {
    EXPECT_EQ(req.header("Authorization").value_or(""), "Bearer sk-test-77");
    if (req.method != "POST" || req.path.find("/heartbeat") != std::string::npos) continue;
    posts.push_back(req.path);
    if (req.path.find("/complete") != std::string::npos) completed = json::parse(req.body);
  }
  EXPECT_EQ(posts, (std::vector<std::string>{"/agent-browser/operations/run-1/claim",
                                             "/agent-browser/operations/run-1/complete"}));
  EXPECT_EQ(completed.value("output", json()).value("success", false), true) << completed.dump();

  // One audit line for the claimed run.
  std::ifstream audit(home.audit_log());
  std::string line;
  std::vector<json> entries;
  while (std::getline(audit, line)) entries.push_back(json::parse(line));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].dump().find("run-1") != std::string::npos, true) << entries[0].dump();
  EXPECT_EQ(r.out.find("sk-test-77"), std::string::npos);
}

// A stop signal while the workflow waits for the row menu of its member: two runs are
// queued, the first one's member has a menu button that renders 4 s after its row.
class StoppedMidWorkflow : public AgentBrowser {
protected:
  struct Outcome {
    std::optional<ExitStatus> status;
    double seconds_to_exit = 0;
    std::string out, err;
    std::vector<ProcInfo> started;  // the program's descendants just before the signal
    std::vector<ProcInfo> left;     // of those, what still runs after its exit
  };

  static json queued(const std::string& id, const std::string& email) {
    return {{"id", id},
            {"operation_type", "calendly_remove_user"},
            {"params", {{"email", email}}},
            {"connection_id", "conn-1"}};
  }

  std::map<std::string, std::string> program_env() const {
    return home.env({{"VELLUMGRID_API_URL", backend.base_url()},
                     {"VELLUMGRID_API_KEY", "sk-test-77"},
                     {"VELLUMGRID_WORKSPACE_ID", "ws-1"},
                     {"VELLUMGRID_BROWSER_HEADLESS", "1"},
                     {"VELLUMGRID_LOG_LEVEL", "info"},
                     {"VELLUMGRID_POLL_INTERVAL_SECONDS", "30"}});
  }

  // Two runs queued for the Calendly connection, whose page is `default_url`; `page` is a
  // further route of the backend.
  void queue_two_runs(const std::string& default_url, const json& page = nullptr, const json& first = nullptr) {
    home.write_connections(json::array({{{"name", "Calendly"},
                                         {"integration_key", "calendly"},
                                         {"connection_id", "conn-1"},
                                         {"default_url", default_url}}}));
    const auto ok = [](const std::string& action) {
      return json{{"method", "POST"}, {"path", "/agent-browser/operations/*/" + action}, {"json", {{"ok", true}}}};
    };
    json routes = {{{"method", "GET"},
                    {"path", "/agent-browser/operations/pending"},
                    {"responses",
                     {{{"json", json::array({queued("run-1", "late@example.com"), queued("run-2", "carol@example.com")})}},
                      {{"json", json::array()}}}}},
                   ok("claim"), ok("complete"), ok("fail"), ok("heartbeat")};
    if (!page.is_null()) routes.push_back(page);
    if (!first.is_null()) routes.insert(routes.begin(), first);
    backend.set_script(json{{"routes", routes}});
  }

  // The run's page is served by the backend's loopback server, which takes the request
  // and never answers: the browser's navigation is in flight when the signal comes.
  Outcome stop_while_the_page_never_answers(const std::string& command, int sig) {
    queue_two_runs(backend.base_url() + "/never/users",
                   json{{"method", "GET"}, {"path", "/never/users"}, {"action", "stall"}});
    ChildProcess child({vgtest::agent_program().string(), command}, program_env());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto page_asked = [&] {
      for (const auto& r : backend.requests())
        if (r.path == "/never/users") return true;
      return false;
    };
    while (!page_asked() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!page_asked()) {
      ADD_FAILURE() << "the browser never asked for the page\n" << child.out() << child.err();
      return {};
    }
    // Well inside the navigation command, far from its end (the page-load limit).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return signal_and_wait(child, command, sig);
  }

  // `first`: a backend route that comes before the others (one that never answers).
  Outcome stop_while_opening_the_menu(const std::string& command, int sig, const json& first = nullptr) {
    console.set_late_ms(4000);
    queue_two_runs(server.url("/calendly/users.html"), nullptr, first);

    ChildProcess child({vgtest::agent_program().string(), command}, program_env());
    // The member's row was found; its menu button is not there yet.
    const std::string found = "Found user late@example.com, clicking kebab menu";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (child.err().find(found) == std::string::npos && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (child.err().find(found) == std::string::npos) {
      ADD_FAILURE() << "the workflow did not reach the row menu\n" << child.out() << child.err();
      return {};
    }
    return signal_and_wait(child, command, sig);
  }

  static Outcome signal_and_wait(ChildProcess& child, const std::string& command, int sig) {
    Outcome o;
    o.started = descendants_of(child.pid());
    const auto signalled = std::chrono::steady_clock::now();
    child.send_signal(sig);
    o.status = child.wait(30);
    o.seconds_to_exit = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::printf("[ measured ] %s, %s to exit: %.2f s\n", command.c_str(), strsignal(sig), o.seconds_to_exit);
    o.left = still_running(o.started);
    o.out = child.out();
    o.err = child.err();
    return o;
  }

  // What the program did to the console and the backend after it was stopped.
  void expect_run_stopped_and_reported(const Outcome& o, const std::string& signal_name,
                                       const std::string& step = "opening the row menu") {
    const std::string error = "Interrupted by " + signal_name + " while " + step;
    EXPECT_NE(o.out.find("  x calendly_remove_user: " + error + "\n"), std::string::npos) << o.out << o.err;

    // Nothing was clicked on the console, and the menu never opened.
    EXPECT_EQ(console.changes(), std::vector<std::string>{});
    EXPECT_TRUE(console.member("late@example.com"));
    EXPECT_TRUE(console.member("carol@example.com"));
    EXPECT_TRUE(server.requests_to("/calendly/api/users/remove").empty());

    // The stopped run was reported failed with the reason; the second run was never claimed.
    std::vector<std::string> posts;
    json failed;
    for (const auto& req : backend.requests()) {
      if (req.method != "POST" || req.path.find("/heartbeat") != std::string::npos) continue;
      posts.push_back(req.path);
      if (req.path.find("/fail") != std::string::npos) failed = json::parse(req.body);
    }
    EXPECT_EQ(posts, (std::vector<std::string>{"/agent-browser/operations/run-1/claim",
                                               "/agent-browser/operations/run-1/fail"}));
    EXPECT_EQ(failed.value("error", ""), error);

    // One audit line, for the stopped run.
    const auto entries = read_jsonl(home.audit_log());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].value("operation_run_id", ""), "run-1");
    EXPECT_EQ(entries[0].value("status", ""), "FAILED");
    EXPECT_EQ(entries[0].value("error", ""), error);

    // chromedriver and Chromium ran below the program, and none of them is left.
    bool had_driver = false;
    for (const auto& p : o.started)
      if (!p.argv.empty() && p.argv[0].find("chromedriver") != std::string::npos) had_driver = true;
    EXPECT_TRUE(had_driver) << o.started.size() << " descendants";
    EXPECT_GT(o.started.size(), 2u);
    EXPECT_TRUE(o.left.empty()) << o.left.size() << " processes left, first: "
                                << (o.left.empty() || o.left[0].argv.empty() ? "" : o.left[0].argv[0]);
  }

  FakeBackend backend;
};

TEST_F(StoppedMidWorkflow, RunStopsAtTheNextStepReportsTheRunAndEndsByTheSignal) {
  const Outcome o = stop_while_opening_the_menu("run", SIGINT);
  ASSERT_TRUE(o.status) << "run did not end on SIGINT\n" << o.out << o.err;
  EXPECT_EQ(*o.status, (ExitStatus{-1, SIGINT})) << o.out << o.err;
  expect_run_stopped_and_reported(o, "SIGINT");
  EXPECT_EQ(o.out.find("Summary:"), std::string::npos) << o.out;
}

TEST_F(StoppedMidWorkflow, DaemonStopsThePassClaimsNothingMoreAndExits) {
  const Outcome o = stop_while_opening_the_menu("daemon", SIGTERM);
  ASSERT_TRUE(o.status) << "daemon did not end on SIGTERM\n" << o.out << o.err;
  EXPECT_EQ(*o.status, (ExitStatus{0, 0})) << o.out << o.err;
  expect_run_stopped_and_reported(o, "SIGTERM");
  const Lines lines = vgtest::split_lines(o.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Daemon stopped.") << o.out;
  EXPECT_EQ(o.out.find("-- poll cycle 2 --"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("Sleeping"), std::string::npos) << o.out;
  EXPECT_FALSE(std::filesystem::exists(home.pid_file()));
}

// The same stop while the backend takes the run's failure report and never answers it
// (an overloaded server, a stuck proxy): the run's audit line is written first, the report
// is given a few seconds and not sent again, the browser is ended, and the program is
// gone well within the 10 s a container stop waits before SIGKILL.
class StoppedWhileTheReportIsNeverAnswered : public StoppedMidWorkflow, public ::testing::WithParamInterface<std::string> {};

TEST_P(StoppedWhileTheReportIsNeverAnswered, TheAuditLineIsWrittenAndTheProgramEndsWithinTheBound) {
  const std::string command = GetParam();
  const json stalled = {{"method", "POST"}, {"path", "/agent-browser/operations/*/fail"}, {"action", "stall"}};
  const Outcome o = stop_while_opening_the_menu(command, SIGTERM, stalled);
  ASSERT_TRUE(o.status) << command << " did not end on SIGTERM\n" << o.out << o.err;
  EXPECT_EQ(*o.status, command == "run" ? (ExitStatus{-1, SIGTERM}) : (ExitStatus{0, 0})) << o.out << o.err;
  EXPECT_LT(o.seconds_to_exit, 10.0);
  expect_run_stopped_and_reported(o, "SIGTERM");
  EXPECT_EQ(o.out.find("retrying in"), std::string::npos) << o.out;
}

INSTANTIATE_TEST_SUITE_P(Commands, StoppedWhileTheReportIsNeverAnswered, ::testing::Values("run", "daemon"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A stop while the backend takes the second run's claim and never answers it, the first
// run done and its browser still open: the claim is given a few seconds and not sent again,
// nothing is reported for a run the backend may not have given us, and the browser ends.
class StoppedWhileTheClaimIsNeverAnswered : public StoppedMidWorkflow, public ::testing::WithParamInterface<std::string> {};

TEST_P(StoppedWhileTheClaimIsNeverAnswered, NothingMoreIsSentAndNothingIsLeft) {
  const std::string command = GetParam();
  queue_two_runs(server.url("/calendly/users.html"), nullptr,
                 json{{"method", "POST"}, {"path", "/agent-browser/operations/run-2/claim"}, {"action", "stall"}});
  ChildProcess child({vgtest::agent_program().string(), command}, program_env());
  const auto claimed = [&] {
    for (const auto& r : backend.requests())
      if (r.path == "/agent-browser/operations/run-2/claim") return true;
    return false;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!claimed() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(claimed()) << child.out() << child.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t before = backend.request_count();
  const Outcome o = signal_and_wait(child, command, SIGTERM);
  ASSERT_TRUE(o.status) << command << " did not end on SIGTERM\n" << o.out << o.err;
  EXPECT_EQ(*o.status, command == "run" ? (ExitStatus{-1, SIGTERM}) : (ExitStatus{0, 0})) << o.out << o.err;
  EXPECT_LT(o.seconds_to_exit, 10.0);
  EXPECT_NE(o.out.find("  x Claim abandoned: Interrupted by SIGTERM before the backend answered\n"), std::string::npos)
      << o.out;

  const auto requests = backend.requests();
  for (std::size_t i = before; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].method, "GET") << "sent after the signal: " << requests[i].path;
  std::vector<std::string> posts;
  for (const auto& req : requests)
    if (req.method == "POST" && req.path.find("/heartbeat") == std::string::npos) posts.push_back(req.path);
  EXPECT_EQ(posts, (std::vector<std::string>{"/agent-browser/operations/run-1/claim",
                                             "/agent-browser/operations/run-1/complete",
                                             "/agent-browser/operations/run-2/claim"}));
  // The first run's line only.
  const auto entries = read_jsonl(home.audit_log());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value("operation_run_id", ""), "run-1");
  EXPECT_EQ(entries[0].value("status", ""), "COMPLETED");
  EXPECT_EQ(console.changes(), std::vector<std::string>{"remove late@example.com"});

  EXPECT_GT(o.started.size(), 2u) << "the first run's browser was not open at the signal";
  EXPECT_TRUE(o.left.empty()) << o.left.size() << " processes left";
}

INSTANTIATE_TEST_SUITE_P(Commands, StoppedWhileTheClaimIsNeverAnswered, ::testing::Values("run", "daemon"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Ctrl+C or SIGTERM while the browser waits for a page that never answers: the program
// gives up the navigation at once, reports the run, ends the browser and ends by the
// signal, long before the browser's page-load limit (300 s) would have ended the command.
class StoppedWhileAPageNeverAnswers : public StoppedMidWorkflow, public ::testing::WithParamInterface<int> {};

TEST_P(StoppedWhileAPageNeverAnswers, RunGivesUpTheNavigationAndEndsByTheSignal) {
  const int sig = GetParam();
  const Outcome o = stop_while_the_page_never_answers("run", sig);
  ASSERT_TRUE(o.status) << "run did not end on the signal\n" << o.out << o.err;
  EXPECT_EQ(*o.status, (ExitStatus{-1, sig})) << o.out << o.err;
  // The aim is 2 s; this bound only keeps a loaded machine from failing the test.
  EXPECT_LT(o.seconds_to_exit, 15.0);
  expect_run_stopped_and_reported(o, sig == SIGINT ? "SIGINT" : "SIGTERM", "preparing the browser");
  EXPECT_FALSE(std::filesystem::exists(home.home() / "browser-profile" / "vellumgrid-browser.json"));
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedWhileAPageNeverAnswers, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// The daemon started from an interactive shell whose terminal then closes (a closed
// window, a dropped ssh connection): the shell passes the hangup on to its jobs.
class HungUpTerminal : public AgentBrowser {
protected:
  void SetUp() override {
    AgentBrowser::SetUp();
    home.write_connections(json::array({{{"name", "Calendly"},
                                         {"integration_key", "calendly"},
                                         {"connection_id", "conn-1"},
                                         {"default_url", server.url("/calendly/users.html")}}}));
    queue(json::array());
    std::filesystem::create_directories(terminal_dir());
  }

  // The backend lists `pending` once, then nothing.
  void queue(const json& pending) {
    const auto ok = [](const std::string& action) {
      return json{{"method", "POST"}, {"path", "/agent-browser/operations/*/" + action}, {"json", {{"ok", true}}}};
    };
    backend.set_script(json{{"routes",
                             {{{"method", "GET"},
                               {"path", "/agent-browser/operations/pending"},
                               {"responses", {{{"json", pending}}, {{"json", json::array()}}}}},
                              ok("claim"), ok("complete"), ok("fail"), ok("heartbeat")}}});
  }

  std::filesystem::path terminal_dir() const { return home.root() / "terminal"; }

  std::map<std::string, std::string> shell_env() const {
    // The faster program: a poll every second of real time, a quick workflow.
    return home.env({{"VELLUMGRID_API_URL", backend.base_url()},
                     {"VELLUMGRID_API_KEY", "sk-test-77"},
                     {"VELLUMGRID_WORKSPACE_ID", "ws-1"},
                     {"VELLUMGRID_BROWSER_HEADLESS", "1"},
                     {"VELLUMGRID_POLL_INTERVAL_SECONDS", "20"},
                     {"VELLUMGRID_POLL_MAX_IDLE_SECONDS", "20"},
                     {"VELLUMGRID_POLL_MAX_ERROR_SECONDS", "20"}});
  }

  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Waits (real time) until the file holds `text`.
  static bool wait_for_text(const std::filesystem::path& path, const std::string& text, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (read_text(path).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Types `command` into a fresh interactive shell, waits until the daemon it starts
  // writes `log` and its PID file, then closes the terminal. The daemon's process id.
  pid_t start_and_hang_up(const std::string& command, const std::filesystem::path& log) {
    vgtest::PtyShell shell(shell_env(), terminal_dir());
    shell.type(command);
    if (!wait_for_text(log, "Daemon started.", 30) || !std::filesystem::exists(home.pid_file())) {
      ADD_FAILURE() << "the daemon did not start\n" << shell.output() << read_text(log);
      return -1;
    }
    const pid_t pid = std::stoi(read_text(home.pid_file()));
    shell.hang_up();
    const auto status = shell.wait(30);
    EXPECT_TRUE(status) << "the shell did not end when its terminal closed";
    return pid;
  }

  // The daemon ends with its last lines and gives its PID file back.
  void expect_stopped_in_order(pid_t pid, const std::filesystem::path& log) {
    ASSERT_TRUE(vgtest::wait_until_gone(pid, 30)) << read_text(log);
    const Lines lines = vgtest::split_lines(read_text(log));
    ASSERT_GE(lines.size(), 3u);
    // The notice comes when the signal does (a pass under way may still print its end).
    EXPECT_EQ(lines.back(), "Daemon stopped.");
    const auto notice = std::find(lines.begin(), lines.end(), "Received shutdown signal, finishing current operation...");
    ASSERT_NE(notice, lines.end()) << read_text(log);
    EXPECT_EQ(*(notice - 1), "");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), *notice), 1);
    EXPECT_FALSE(std::filesystem::exists(home.pid_file()));
  }

  FakeBackend backend;
};

TEST_F(HungUpTerminal, ANohupDaemonOutlivesItWorksTheQueueAndStopsInOrderOnSigterm) {
  const std::filesystem::path log = terminal_dir() / "nohup.out";
  const pid_t pid = start_and_hang_up("nohup '" + vgtest::scaled_agent_program().string() + "' daemon &", log);
  ASSERT_GT(pid, 0);
  // The hangup reached the job before the shell ended; the daemon let it pass.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(vellumgrid::common::browser::procs::is_running(pid)) << read_text(log);
  EXPECT_EQ(read_text(log).find("Received shutdown signal"), std::string::npos) << read_text(log);

  queue(json::array({{{"id", "run-1"},
                      {"operation_type", "calendly_remove_user"},
                      {"params", {{"email", "carol@example.com"}}},
                      {"connection_id", "conn-1"}}}));
  EXPECT_TRUE(wait_for_text(log, "  OK: calendly_remove_user completed successfully", 90)) << read_text(log);
  EXPECT_EQ(console.changes(), std::vector<std::string>{"remove carol@example.com"});

  ::kill(pid, SIGTERM);
  expect_stopped_in_order(pid, log);
}

TEST_F(HungUpTerminal, APlainDaemonStopsInOrderOnTheHangup) {
  const std::filesystem::path log = terminal_dir() / "daemon.log";
  const pid_t pid =
      start_and_hang_up("'" + vgtest::scaled_agent_program().string() + "' daemon >daemon.log 2>&1 &", log);
  ASSERT_GT(pid, 0);
  expect_stopped_in_order(pid, log);
}

// A run killed outright while its workflow drives the browser: the browser goes with it
// (the death watcher), or, with the watcher switched off, the next run ends it and says so.
TEST_F(AgentBrowser, ABrowserOfAKilledRunDoesNotBlockTheNextRun) {
  const auto queued = [](const std::string& id, const std::string& email) {
    return json{{"id", id},
                {"operation_type", "calendly_remove_user"},
                {"params", {{"email", email}}},
                {"connection_id", "conn-1"}};
  };
  home.write_connections(json::array({{{"name", "Calendly"},
                                       {"integration_key", "calendly"},
                                       {"connection_id", "conn-1"},
                                       {"default_url", server.url("/calendly/users.html")}}}));
  const std::filesystem::path profile = home.home() / "browser-profile";
  for (const bool watcher : {true, false}) {
    SCOPED_TRACE(watcher ? "with the death watcher" : "without the death watcher");
    // The killed run takes carol, the next one bob.
    FakeBackend backend(json{
        {"routes",
         {{{"method", "GET"},
           {"path", "/agent-browser/operations/pending"},
           {"responses", {{{"json", json::array({queued("run-1", "carol@example.com")})}},
                          {{"json", json::array({queued("run-2", "bob@example.com")})}},
                          {{"json", json::array()}}}}},
          {{"method", "POST"}, {"path", "/agent-browser/operations/*/claim"}, {"json", {{"ok", true}}}},
          {{"method", "POST"}, {"path", "/agent-browser/operations/*/complete"}, {"json", {{"ok", true}}}},
          {{"method", "POST"}, {"path", "/agent-browser/operations/*/fail"}, {"json", {{"ok", true}}}},
          {{"method", "POST"}, {"path", "/agent-browser/operations/*/heartbeat"}, {"json", {{"ok", true}}}}}}});
    std::map<std::string, std::string> extra{{"VELLUMGRID_API_URL", backend.base_url()},
                                             {"VELLUMGRID_API_KEY", "sk-test-77"},
                                             {"VELLUMGRID_WORKSPACE_ID", "ws-1"},
                                             {"VELLUMGRID_BROWSER_HEADLESS", "1"}};
    if (!watcher) extra["VELLUMGRID_BROWSER_NO_WATCHER"] = "1";
    const auto env = home.env(extra);
    vellumgrid::testsupport::Subreaper reaper;
    server.clear_requests();
    pid_t killed = -1;
    {
      // Real pauses: the workflow is still at work when the page has loaded.
      ChildProcess killed_run({vgtest::agent_program().string(), "run"}, env);
      killed = killed_run.pid();
      for (int i = 0; i < 1200 && server.requests_to("/calendly/users.html").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_FALSE(server.requests_to("/calendly/users.html").empty()) << killed_run.out() << killed_run.err();
      ASSERT_FALSE(vellumgrid::testsupport::processes_using_profile(profile).empty());
      killed_run.send_signal(SIGKILL);
      ASSERT_TRUE(killed_run.wait(30));
    }
    if (watcher) {
      EXPECT_TRUE(reaper.wait_for_no_descendants(5))
          << vellumgrid::testsupport::Subreaper::describe(reaper.descendants());
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_FALSE(vellumgrid::testsupport::processes_using_profile(profile).empty());
    }

    const auto next = run({"run"}, env, "", /*scaled=*/true);
    ASSERT_EQ(next.status, (ExitStatus{0, 0})) << next.out << next.err;
    EXPECT_NE(next.out.find("  OK: calendly_remove_user completed successfully"), std::string::npos) << next.out;
    const std::string recovered = "Ended a browser left running on " + profile.string() + " by process " +
                                  std::to_string(killed) + ", which no longer runs";
    EXPECT_EQ(std::count(next.lines.begin(), next.lines.end(), recovered), watcher ? 0 : 1) << next.out;
    EXPECT_FALSE(console.member("bob@example.com"));
    EXPECT_TRUE(reaper.wait_for_no_descendants(5))
        << vellumgrid::testsupport::Subreaper::describe(reaper.descendants());
    EXPECT_FALSE(std::filesystem::exists(profile / "vellumgrid-browser.json"));
    console.set_members(ConsoleState::default_roster());
  }
}

// Output of a program run to its end ("" when it cannot be run).
std::string output_of(const std::vector<std::string>& argv) {
  return vellumgrid::common::browser::procs::program_output(argv, 30).value_or("");
}

// While a browser is open the program has a watcher in the browser's process group that
// shows as what it is: its own command line and short name, never a second copy of the
// program, so that a search for the program's command line finds the program alone.
TEST_F(AgentBrowser, TheBrowserWatcherShowsAsItselfAndNotAsTheProgram) {
  home.write_connections(json::array({{{"integration_key", "calendly"}}}));
  const json urls = {{"calendly", server.url("/agentctl/signin.html?app=calendly")}};
  const std::string program = vgtest::agent_program().string();
  ChildProcess login({program, "login"},
                     home.env({{"VELLUMGRID_INTEGRATION_LOGIN_URLS", urls.dump()}, {"VELLUMGRID_BROWSER_HEADLESS", "1"}}),
                     std::nullopt);
  ASSERT_TRUE(login.wait_for_output("  Press Enter after you have logged in to calendly...", 60))
      << login.out() << login.err();
  const std::filesystem::path profile = std::filesystem::absolute(home.home() / "browser-profile").lexically_normal();

  std::vector<ProcInfo> watchers;
  pid_t driver = -1;
  for (const auto& p : descendants_of(login.pid())) {
    if (p.ppid == login.pid() && p.pid == p.pgid) driver = p.pid;  // chromedriver leads the browser's group
    if (!p.argv.empty() && p.argv[0] == "vg-browserwatch") watchers.push_back(p);
  }
  EXPECT_GT(driver, 0);
  EXPECT_EQ(watchers.size(), 1u) << vellumgrid::testsupport::Subreaper::describe(descendants_of(login.pid()));
  for (const auto& w : watchers) {
    EXPECT_EQ(w.argv, (std::vector<std::string>{"vg-browserwatch", "--profile", profile.string(), "--group",
                                                 std::to_string(driver), "--grace", "2"}));
    EXPECT_EQ(w.pgid, driver);
    std::ifstream comm("/proc/" + std::to_string(w.pid) + "/comm");
    std::string short_name;
    std::getline(comm, short_name);
    EXPECT_EQ(short_name, "vg-browserwatch");
    // Its short name finds it.
    EXPECT_NE(output_of({"/usr/bin/pgrep", "-x", "vg-browserwatch"}).find(std::to_string(w.pid) + "\n"),
              std::string::npos);
  }
  // What a user types to find the program finds it, and nothing of its browser (other
  // tests may run the program at the same time: only this one's processes are looked at).
  std::set<pid_t> found;
  std::istringstream pgrep(output_of({"/usr/bin/pgrep", "-f", program + " login"}));
  for (pid_t pid; pgrep >> pid;) found.insert(pid);
  EXPECT_TRUE(found.count(login.pid()));
  for (const auto& p : descendants_of(login.pid()))
    EXPECT_FALSE(found.count(p.pid)) << "pgrep -f finds " << vellumgrid::testsupport::Subreaper::describe({p});

  login.send_signal(SIGINT);
  ASSERT_TRUE(login.wait(30));
  EXPECT_TRUE(still_running(watchers).empty()) << "the watcher outlived the program";
}

TEST_F(AgentBrowser, LoginVisitsEachIntegrationOnceAndWaitsForEnter) {
  home.write_connections(json::array({
      {{"name", "Sales"}, {"integration_key", "calendly"}},
      {{"name", "ChatGPT"}, {"integration_key", "chatgpt"}},
      {{"name", "Support"}, {"integration_key", "Calendly"}},
      {{"name", "Eng"}, {"integration_key", "linear"}},
      {{"name", "OpenAI"}, {"integration_key", "openai"}},
  }));
  const std::string calendly = server.url("/agentctl/signin.html?app=calendly");
  const std::string openai = server.url("/agentctl/signin.html?app=openai");
  const json urls = {{"calendly", calendly}, {"openai", openai}};
  const auto r = run({"login"},
                     home.env({{"VELLUMGRID_INTEGRATION_LOGIN_URLS", urls.dump()}, {"VELLUMGRID_BROWSER_HEADLESS", "1"}}),
                     "\nanything at all\n", /*scaled=*/false);
  ASSERT_EQ(r.status, (ExitStatus{0, 0})) << r.out << r.err;
  // The prompts stay open on their lines: the answers came through a pipe.
  EXPECT_EQ(r.lines, (Lines{
                         "",
                         "  Skipping linear — no browser login required.",
                         "",
                         "Opening calendly login page: " + calendly,
                         "  Please log in to your account in the browser window.",
                         "  Press Enter after you have logged in to calendly...",
                         "Opening openai login page: " + openai,
                         "  Please log in to your account in the browser window.",
                         "  Press Enter after you have logged in to openai...",
                     }))
      << r.out;
  std::vector<std::string> visited;
  for (const auto& req : server.requests())
    if (req.path == "/agentctl/signin.html") visited.push_back(req.query_value("app"));
  EXPECT_EQ(visited, (std::vector<std::string>{"calendly", "openai"}));
}

TEST_F(AgentBrowser, LoginEndOfInputShutsTheBrowserDown) {
  home.write_connections(json::array({{{"integration_key", "calendly"}}}));
  const json urls = {{"calendly", server.url("/agentctl/signin.html?app=calendly")}};
  const auto r = run({"login"},
                     home.env({{"VELLUMGRID_INTEGRATION_LOGIN_URLS", urls.dump()}, {"VELLUMGRID_BROWSER_HEADLESS", "1"}}),
                     "", /*scaled=*/false);
  EXPECT_EQ(r.status, (ExitStatus{1, 0})) << r.out << r.err;
  EXPECT_NE(r.err, "");
  // TearDown checks that no browser is left on the profile.
}

TEST_F(AgentBrowser, LoginInterruptedAtThePromptShutsTheBrowserDown) {
  home.write_connections(json::array({{{"integration_key", "calendly"}}}));
  const json urls = {{"calendly", server.url("/agentctl/signin.html?app=calendly")}};
  ChildProcess login({vgtest::agent_program().string(), "login"},
                     home.env({{"VELLUMGRID_INTEGRATION_LOGIN_URLS", urls.dump()}, {"VELLUMGRID_BROWSER_HEADLESS", "1"}}),
                     std::nullopt);
  ASSERT_TRUE(login.wait_for_output("  Press Enter after you have logged in to calendly...", 60))
      << login.out() << login.err();
  login.send_signal(SIGINT);
  const auto status = login.wait(30);
  ASSERT_TRUE(status) << "login did not end on SIGINT";
  EXPECT_EQ(*status, (ExitStatus{-1, SIGINT}));
  EXPECT_EQ(login.err(), "");
  // TearDown checks that no browser is left on the profile.
}

}  // namespace
