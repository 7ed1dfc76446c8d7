// The built vellumgrid-agent program as a subprocess: command table, status, setup
// through a pipe, login without a browser, run and daemon against a loopback backend,
// with real signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "agent_env.hpp"
#include "common/browser/procs.hpp"
#include "common/interrupt.hpp"
#include "fake_backend.hpp"
#include "silent_resolver.hpp"

namespace {

using vellumgrid::testing::FakeBackend;
using vgtest::AgentHome;
using vgtest::ChildProcess;
using vgtest::ExitStatus;
using vgtest::json;
using vgtest::run_agent;
using Lines = std::vector<std::string>;

const ExitStatus kOk{0, 0};
const ExitStatus kFailed{1, 0};

const Lines kNextSteps{
    "",
    "Next steps:",
    "  vellumgrid-agent login    — open browser to authenticate integrations",
    "  vellumgrid-agent run      — process pending operations once",
    "  vellumgrid-agent daemon   — start the polling daemon",
    "  vellumgrid-agent status   — check configuration",
};

bool contains_line(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::size_t index_of(const Lines& lines, const std::string& line) {
  return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

std::vector<std::string> paths_of(const FakeBackend& backend) {
  std::vector<std::string> out;
  for (const auto& r : backend.requests()) out.push_back(r.method + " " + r.path);
  return out;
}

json pending_route(json answers) {
  return {{"method", "GET"}, {"path", "/agent-browser/operations/pending"}, {"responses", std::move(answers)}};
}

json ok_route(const std::string& method, const std::string& path) {
  return {{"method", method}, {"path", path}, {"json", json::object()}};
}

// Routes of a backend whose pending list answers `answers` in turn.
json backend_script(json answers) {
  return {{"routes",
           {pending_route(std::move(answers)), ok_route("POST", "/agent-browser/operations/*/claim"),
            ok_route("POST", "/agent-browser/operations/*/complete"),
            ok_route("POST", "/agent-browser/operations/*/fail"),
            ok_route("POST", "/agent-browser/operations/*/heartbeat")}}};
}

class AgentProgram : public ::testing::Test {
protected:
  std::map<std::string, std::string> env(const FakeBackend& backend,
                                         std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e{
        {"VELLUMGRID_API_URL", backend.base_url()},
        {"VELLUMGRID_API_KEY", "sk-test-4f9c2e"},
        {"VELLUMGRID_WORKSPACE_ID", "ws-42"},
    };
    for (auto& [k, v] : extra) e[k] = v;
    return home.env(e);
  }

  AgentHome home;
};

// ---- command table ------------------------------------------------------------------

TEST_F(AgentProgram, CommandWords) {
  const Lines usage{
      "Vellumgrid Local Agent v0.3",
      "Usage:",
      "  vellumgrid-agent setup        Interactive first-time configuration",
      "  vellumgrid-agent login         Re-authenticate browser sessions",
      "  vellumgrid-agent run           Process pending operations once and exit",
      "  vellumgrid-agent daemon        Start polling daemon",
      "  vellumgrid-agent status        Show configuration and connection status",
  };
  struct Case {
    std::vector<std::string> args;
    ExitStatus status;
    Lines lines;
  };
  const Case cases[] = {
      {{}, kOk, usage},
      {{"RUN"}, kFailed, {"Unknown command: RUN"}},
      {{"Run", "now"}, kFailed, {"Unknown command: Run"}},
      {{"runall"}, kFailed, {"Unknown command: runall"}},
      {{"--help"}, kFailed, {"Unknown command: --help"}},
      {{""}, kFailed, {"Unknown command: "}},
  };
  for (const auto& c : cases) {
    const auto r = run_agent(c.args, home.env());
    const std::string label = c.args.empty() ? "(none)" : "'" + c.args[0] + "'";
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.lines, c.lines) << label;
    EXPECT_EQ(r.err, "") << label;
  }
  // Neither the usage text nor an unknown word touches the home directory.
  EXPECT_FALSE(std::filesystem::exists(home.home()));
}

TEST_F(AgentProgram, ConfigurationIsLoadedBeforeTheCommandWord) {
  std::filesystem::create_directories(home.home());
  std::ofstream(home.home() / "settings.json") << "{not json";
  const auto r = run_agent({}, home.env());
  EXPECT_EQ(r.status, kFailed);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("settings.json"), std::string::npos) << r.err;
}

// ---- status -------------------------------------------------------------------------

TEST_F(AgentProgram, StatusShowsSettingsAndConnectionsButNeverTheKey) {
  home.write_connections(json::array({
      {{"name", "Sales Calendly"}, {"integration_key", "calendly"}, {"connection_id", "c-1"}},
      json::object(),
      {{"name", "Sales Calendly"}, {"integration_key", "calendly"}, {"connection_id", "c-1"}},
      {{"name", 7}, {"integration_key", nullptr}, {"connection_id", 12}},
  }));
  const auto r = run_agent({"status", "--verbose"},
                           home.env({{"VELLUMGRID_API_URL", "http://127.0.0.1:9/api"},
                                     {"VELLUMGRID_WORKSPACE_ID", "ws-42"},
                                     {"VELLUMGRID_API_KEY", "sk-live-very-secret"},
                                     {"VELLUMGRID_MACHINE_ID", "desk-7"}}));
  EXPECT_EQ(r.status, kOk);
  const std::string profile = (home.home() / "browser-profile").string();
  EXPECT_EQ(r.lines, (Lines{
                         "API URL:        http://127.0.0.1:9/api",
                         "Workspace ID:   ws-42",
                         "API key set:    True",
                         "Keyring ready:  False",
                         "Machine ID:     desk-7",
                         "Browser profile: " + profile + " (exists=True)",
                         "Connections:    4",
                         "  - Sales Calendly (calendly) id=c-1",
                         "  - unnamed (?) id=?",
                         "  - Sales Calendly (calendly) id=c-1",
                         "  - 7 (None) id=12",
                     }));
  EXPECT_EQ(r.out.find("very-secret"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(AgentProgram, StatusWithNothingConfigured) {
  const auto r = run_agent({"status"}, home.env());
  EXPECT_EQ(r.status, kOk);
  ASSERT_EQ(r.lines.size(), 7u) << r.out;
  EXPECT_EQ(r.lines[1], "Workspace ID:   (not set)");
  EXPECT_EQ(r.lines[2], "API key set:    False");
  EXPECT_EQ(r.lines[6], "Connections:    0");
  // status lets the configuration create its directories first.
  EXPECT_TRUE(std::filesystem::is_directory(home.home() / "logs"));
}

// ---- run and daemon without a workspace ---------------------------------------------------

TEST_F(AgentProgram, RunAndDaemonNeedAWorkspace) {
  FakeBackend backend(backend_script(json::array({{{"json", json::array()}}})));
  for (const std::string command : {"run", "daemon"}) {
    const auto r = run_agent({command}, env(backend, {{"VELLUMGRID_WORKSPACE_ID", ""}}));
    EXPECT_EQ(r.status, kFailed) << command;
    EXPECT_EQ(r.lines, Lines{"ERROR: VELLUMGRID_WORKSPACE_ID not set. Run 'vellumgrid-agent setup' first."}) << command;
    EXPECT_FALSE(std::filesystem::exists(home.home())) << command;
  }
  EXPECT_EQ(backend.request_count(), 0u);
}

// ---- run ------------------------------------------------------------------------------------

TEST_F(AgentProgram, RunEndsWithZeroWhateverThePassFound) {
  struct Case {
    const char* name;
    json pending;
    std::string expected_line;  // the start of a line the pass prints
  };
  const Case cases[] = {
      {"nothing pending", {{"json", json::array()}}, "No pending operations."},
      {"unknown operation", {{"json", json::array({{{"id", "r-9"}, {"operation_type", "nosuch_thing"}}})}},
       "  x Unknown operation: nosuch_thing"},
      {"backend refuses", {{"status", 403}, {"json", {{"detail", "no"}}}}, "ERROR: Failed to fetch operations: "},
      {"unreadable records", {{"json", json::array({{{"operation_type", "nosuch_thing"}}, 42})}},
       "  x Skipped run record 2/2: not a map"},
  };
  for (const auto& c : cases) {
    FakeBackend backend(backend_script(json::array({c.pending})));
    const auto r = run_agent({"run", "now"}, env(backend));
    EXPECT_EQ(r.status, kOk) << c.name;
    EXPECT_EQ(r.lines.at(0), "Fetching pending operations...") << c.name;
    const bool found = std::any_of(r.lines.begin(), r.lines.end(),
                                   [&](const std::string& line) { return line.rfind(c.expected_line, 0) == 0; });
    EXPECT_TRUE(found) << c.name << "\n" << r.out;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// Marks the browser profile as held by a browser on another computer: the program
// refuses to start its browser there, before it starts anything.
void hold_profile_elsewhere(const AgentHome& home) {
  const auto profile = home.home() / "browser-profile";
  std::filesystem::create_directories(profile);
  std::filesystem::create_symlink("elsewhere.invalid-4242", profile / "SingletonLock");
}

// A run whose pass ends with an error: its browser cannot start, and its audit line
// cannot be written (a directory stands where the audit log goes).
json run_whose_pass_raises(const AgentHome& home) {
  hold_profile_elsewhere(home);
  std::filesystem::create_directories(home.audit_log());
  return {{"id", "r-1"},
          {"operation_type", "calendly_change_role"},
          {"params", {{"email", "a@example.com"}, {"role", "admin"}}}};
}

TEST_F(AgentProgram, RunPassThatRaisesEndsWithOneAndAnErrorLine) {
  FakeBackend backend(backend_script(json::array({{{"json", json::array({run_whose_pass_raises(home)})}}})));
  const auto r = run_agent({"run"}, env(backend, {{"VELLUMGRID_BROWSER_HEADLESS", "1"}}));
  EXPECT_EQ(r.status, kFailed);
  EXPECT_NE(r.err.find("audit.log"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("sk-test"), std::string::npos);
}

// A browser that cannot start (here its profile is held by a browser on another computer,
// which the program finds before it starts anything): the destructive run's error picture
// cannot be taken, the backend is told the real cause, and the next run is still handled.
TEST_F(AgentProgram, RunWhoseBrowserCannotStartDoesNotStopThePass) {
  const json runs = json::array({
      {{"id", "r-1"}, {"operation_type", "calendly_remove_user"}, {"params", {{"email", "a@example.com"}}}},
      {{"id", "r-2"},
       {"operation_type", "calendly_change_role"},
       {"params", {{"email", "b@example.com"}, {"role", "admin"}}}},
  });
  FakeBackend backend(backend_script(json::array({{{"json", runs}}})));
  hold_profile_elsewhere(home);

  const auto r = run_agent({"run"}, env(backend, {{"VELLUMGRID_BROWSER_HEADLESS", "1"}}));
  EXPECT_EQ(r.status, kOk) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.lines.back(), "Summary: 0 completed, 2 failed") << r.out;

  std::map<std::string, std::string> reported;  // request path -> failure text
  for (const auto& req : backend.requests()) {
    if (req.path.size() > 5 && req.path.substr(req.path.size() - 5) == "/fail")
      reported[req.path] = json::parse(req.body).at("error").get<std::string>();
  }
  ASSERT_EQ(reported.size(), 2u) << r.out;
  for (const auto& [path, text] : reported)
    EXPECT_NE(text.find("is locked by a browser on another computer (elsewhere.invalid)"), std::string::npos)
        << path << ": " << text;
  const std::string& cause = reported.at("/agent-browser/operations/r-1/fail");

  const std::size_t x = index_of(r.lines, "  x calendly_remove_user: exception " + cause);
  ASSERT_LT(x, r.lines.size()) << r.out;
  EXPECT_EQ(r.lines[x - 1].rfind("  ! Screenshot failed: ", 0), 0u) << r.out;
  EXPECT_NE(r.lines[x - 1].find("error.png: The browser is not started"), std::string::npos) << r.out;
  EXPECT_TRUE(contains_line(r.lines, "--- Operation 2/2: calendly_change_role (connection: ) ---")) << r.out;
  const std::string& second_cause = reported.at("/agent-browser/operations/r-2/fail");
  EXPECT_TRUE(contains_line(r.lines, "  x calendly_change_role: exception " + second_cause)) << r.out;
}

TEST_F(AgentProgram, RunSendsTheKeyOnlyInTheAuthorizationHeader) {
  FakeBackend backend(backend_script(json::array({{{"json", json::array()}}})));
  const auto r = run_agent({"run"}, env(backend));
  ASSERT_EQ(r.status, kOk);
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer sk-test-4f9c2e");
  EXPECT_EQ(requests[0].query, "workspace_id=ws-42");
  EXPECT_EQ(r.out.find("sk-test"), std::string::npos);
}

TEST_F(AgentProgram, StopSignalDuringRunEndsItByThatSignal) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // The listing would take 30 s: the stop abandons it at once.
    FakeBackend backend(backend_script(json::array({{{"json", json::array()}, {"delay", 30}}})));
    ChildProcess run({vgtest::agent_program().string(), "run"}, env(backend));
    ASSERT_TRUE(backend.wait_for_requests(1)) << run.out() << run.err();
    run.send_signal(sig);
    const auto status = run.wait(5);
    ASSERT_TRUE(status) << "run did not end on signal " << sig;
    EXPECT_EQ(*status, (ExitStatus{-1, sig}));
    EXPECT_EQ(run.out_lines(), Lines{"Fetching pending operations..."}) << sig;
    EXPECT_EQ(run.err(), "") << sig;
  }
}

// ---- daemon -----------------------------------------------------------------------------------

class Daemon : public AgentProgram {
protected:
  std::unique_ptr<ChildProcess> start(const FakeBackend& backend, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> settings{{"VELLUMGRID_POLL_INTERVAL_SECONDS", "30"},
                                                {"VELLUMGRID_POLL_MAX_IDLE_SECONDS", "60"},
                                                {"VELLUMGRID_POLL_MAX_ERROR_SECONDS", "300"}};
    for (auto& [k, v] : extra) settings[k] = v;
    return std::make_unique<ChildProcess>(std::vector<std::string>{vgtest::agent_program().string(), "daemon"},
                                          env(backend, settings));
  }

  long pid_in_file() const {
    std::ifstream in(home.pid_file());
    long pid = 0;
    in >> pid;
    return pid;
  }
};

TEST_F(Daemon, StopSignalWhileSleepingEndsAtOnce) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    FakeBackend backend(backend_script(json::array({{{"json", json::array()}}})));
    auto daemon = start(backend);
    ASSERT_TRUE(daemon->wait_for_output("Sleeping 60s\n")) << daemon->out() << daemon->err();
    EXPECT_EQ(pid_in_file(), daemon->pid());
    daemon->send_signal(sig);
    // The sleep of 60 s ends at once: far less than a second.
    const auto status = daemon->wait(5);
    ASSERT_TRUE(status) << "daemon did not stop on signal " << sig;
    EXPECT_EQ(*status, kOk) << sig;
    EXPECT_EQ(daemon->out_lines(), (Lines{
                                       "Daemon started. Press Ctrl+C to stop.",
                                       "",
                                       "-- poll cycle 1 --",
                                       "Fetching pending operations...",
                                       "No pending operations.",
                                       "Sleeping 60s",
                                       "",
                                       "Received shutdown signal, finishing current operation...",
                                       "Daemon stopped.",
                                   }))
        << sig;
    EXPECT_EQ(daemon->err(), "") << sig;
    EXPECT_FALSE(std::filesystem::exists(home.pid_file())) << sig;
    EXPECT_EQ(backend.request_count(), 1u) << sig;
  }
}

// Started as a background job of a non-interactive shell (which ignores SIGINT for it),
// or through nohup (which ignores SIGHUP): that signal leaves the daemon running, SIGTERM
// still stops it in order.
TEST_F(Daemon, ASignalIgnoredAtStartLeavesItRunning) {
  struct Case {
    int ignored;
    std::string command;  // for sh -c; $0 is the program
  };
  for (const Case& c : {Case{SIGINT, "\"$0\" daemon & wait"}, Case{SIGHUP, "nohup \"$0\" daemon & wait"}}) {
    SCOPED_TRACE(strsignal(c.ignored));
    FakeBackend backend(backend_script(json::array({{{"json", json::array()}}})));
    ChildProcess shell({"/bin/sh", "-c", c.command, vgtest::agent_program().string()},
                       env(backend, {{"VELLUMGRID_POLL_INTERVAL_SECONDS", "30"},
                                     {"VELLUMGRID_POLL_MAX_IDLE_SECONDS", "60"}}));
    ASSERT_TRUE(shell.wait_for_output("Sleeping 60s\n")) << shell.out() << shell.err();
    const long pid = pid_in_file();
    ASSERT_GT(pid, 1);
    ::kill(static_cast<pid_t>(pid), c.ignored);
    EXPECT_FALSE(vgtest::wait_until_gone(static_cast<pid_t>(pid), 1)) << shell.out();
    EXPECT_EQ(shell.out().find("Received shutdown signal"), std::string::npos) << shell.out();
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    const auto status = shell.wait(10);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, kOk);
    const Lines lines = shell.out_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
              (Lines{"", "Received shutdown signal, finishing current operation...", "Daemon stopped."}));
    EXPECT_FALSE(std::filesystem::exists(home.pid_file()));
  }
}

TEST_F(Daemon, StopSignalDuringAPassEndsItWithoutWaitingForTheListing) {
  const json run = {{"id", "r-7"}, {"operation_type", "nosuch_thing"}, {"params", json::object()}};
  for (const int sig : {SIGTERM, SIGINT}) {
    // The listing would answer after 30 s: the stop abandons it, and the run it would
    // bring is neither reported nor claimed.
    FakeBackend backend(backend_script(json::array({{{"json", json::array({run})}, {"delay", 30}}})));
    auto daemon = start(backend);
    ASSERT_TRUE(backend.wait_for_requests(1)) << daemon->out() << daemon->err();
    daemon->send_signal(sig);
    const auto status = daemon->wait(5);
    ASSERT_TRUE(status) << "daemon did not stop on signal " << sig;
    EXPECT_EQ(*status, kOk) << sig;
    EXPECT_EQ(daemon->out_lines(), (Lines{
                                       "Daemon started. Press Ctrl+C to stop.",
                                       "",
                                       "-- poll cycle 1 --",
                                       "Fetching pending operations...",
                                       "",
                                       "Received shutdown signal, finishing current operation...",
                                       "Daemon stopped.",
                                   }))
        << sig;
    EXPECT_EQ(paths_of(backend), (std::vector<std::string>{"GET /agent-browser/operations/pending"})) << sig;
    EXPECT_FALSE(std::filesystem::exists(home.pid_file())) << sig;
  }
}

TEST_F(Daemon, SecondDaemonIsRefusedSilently) {
  FakeBackend backend(backend_script(json::array({{{"json", json::array()}}})));
  auto first = start(backend);
  ASSERT_TRUE(first->wait_for_output("Sleeping 60s\n")) << first->out() << first->err();
  const auto requests_before = backend.request_count();

  const auto second = run_agent({"daemon"}, env(backend));
  EXPECT_EQ(second.status, kFailed);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(backend.request_count(), requests_before);
  EXPECT_EQ(pid_in_file(), first->pid());

  // A one-shot run does not look at the PID file.
  EXPECT_EQ(run_agent({"run"}, env(backend)).status, kOk);

  first->send_signal(SIGTERM);
  EXPECT_EQ(first->wait(5), kOk);
  EXPECT_FALSE(std::filesystem::exists(home.pid_file()));
}

TEST_F(Daemon, StalePidFileIsTakenOver) {
  std::filesystem::create_directories(home.home());
  std::ofstream(home.pid_file()) << "0\n";
  FakeBackend backend(backend_script(json::array({{{"json", json::array()}}})));
  auto daemon = start(backend);
  ASSERT_TRUE(daemon->wait_for_output("Sleeping 60s\n")) << daemon->out() << daemon->err();
  EXPECT_EQ(pid_in_file(), daemon->pid());
  daemon->send_signal(SIGTERM);
  EXPECT_EQ(daemon->wait(5), kOk);
}

TEST_F(Daemon, SleepsFollowTheBackoffAndCycleErrorsAreReported) {
  // Idle passes double up to the idle cap; a pass that raises is reported and takes
  // the error back-off; the daemon goes on.
  FakeBackend backend(backend_script(json::array({
      {{"json", json::array()}},
      {{"json", json::array()}},
      {{"json", json::array({run_whose_pass_raises(home)})}},
      {{"json", json::array()}},
  })));
  auto daemon = start(backend, {{"VELLUMGRID_BROWSER_HEADLESS", "1"},
                                {"VELLUMGRID_POLL_INTERVAL_SECONDS", "0.01"},
                                {"VELLUMGRID_POLL_MAX_IDLE_SECONDS", "0.04"},
                                {"VELLUMGRID_POLL_MAX_ERROR_SECONDS", "30"}});
  ASSERT_TRUE(daemon->wait_for_output("-- poll cycle 5 --")) << daemon->out() << daemon->err();
  daemon->send_signal(SIGTERM);
  ASSERT_EQ(daemon->wait(10), kOk);
  Lines sleeps, errors;
  for (const auto& line : daemon->out_lines()) {
    if (line.rfind("Sleeping ", 0) == 0) sleeps.push_back(line);
    if (line.rfind("Daemon cycle error: ", 0) == 0) errors.push_back(line);
  }
  ASSERT_GE(sleeps.size(), 4u) << daemon->out();
  EXPECT_EQ(Lines(sleeps.begin(), sleeps.begin() + 4),
            (Lines{"Sleeping 0.02s", "Sleeping 0.04s", "Sleeping 0.08s", "Sleeping 0.04s"}));
  EXPECT_EQ(errors.size(), 1u) << daemon->out();
  EXPECT_FALSE(std::filesystem::exists(home.pid_file()));
}

// ---- a stop while the backend does not answer ----------------------------------------------------

// Two runs whose browser cannot start (the profile is held elsewhere), so the first one
// fails at once and is reported; the backend takes the request named `stalled` ("fail"
// or "claim" of run r-2...) and never answers it. The program is stopped while that
// request waits.
class StopWhileTheBackendStalls : public Daemon {
protected:
  struct Outcome {
    std::optional<ExitStatus> status;  // nullopt: still running 10 s after the signal (then killed)
    double seconds_to_exit = 0;
    std::string out, err;
    std::vector<vellumgrid::testing::RecordedRequest> after_signal;  // requests that came after it
    std::vector<json> audit;
  };

  static json runs() {
    return json::array({{{"id", "r-1"},
                         {"operation_type", "calendly_change_role"},
                         {"params", {{"email", "a@example.com"}, {"role", "admin"}}}},
                        {{"id", "r-2"},
                         {"operation_type", "calendly_change_role"},
                         {"params", {{"email", "b@example.com"}, {"role", "admin"}}}}});
  }

  // `stalled_path`: the request that never gets an answer.
  static json script(const std::string& stalled_path) {
    return {{"routes",
             {{{"method", "POST"}, {"path", stalled_path}, {"action", "stall"}},
              pending_route(json::array({{{"json", runs()}}, {{"json", json::array()}}})),
              ok_route("POST", "/agent-browser/operations/*/claim"), ok_route("POST", "/agent-browser/operations/*/fail"),
              ok_route("POST", "/agent-browser/operations/*/heartbeat")}}};
  }

  std::vector<json> read_audit() const {
    std::vector<json> entries;
    std::ifstream in(home.audit_log());
    for (std::string line; std::getline(in, line);) entries.push_back(json::parse(line));
    return entries;
  }

  // Starts `command`, waits until the stalled request came, sends `signals` (the later
  // ones `between` seconds apart) and waits 10 s for the end, as a container stop does;
  // then the program is killed.
  Outcome stop_while_stalled(FakeBackend& backend, const std::string& command, const std::string& stalled_path,
                             const std::vector<int>& signals, double between = 0.3) {
    hold_profile_elsewhere(home);
    ChildProcess child({vgtest::agent_program().string(), command}, stop_env(backend));
    const auto asked = [&] {
      for (const auto& r : backend.requests())
        if (r.path == stalled_path) return true;
      return false;
    };
    return stop_when(child, backend, command, stalled_path + " waits", asked, signals, between);
  }

  std::map<std::string, std::string> stop_env(const FakeBackend& backend,
                                              std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> settings{{"VELLUMGRID_BROWSER_HEADLESS", "1"},
                                                {"VELLUMGRID_POLL_INTERVAL_SECONDS", "30"},
                                                {"VELLUMGRID_POLL_MAX_ERROR_SECONDS", "60"}};
    for (auto& [k, v] : extra) settings[k] = v;
    return env(backend, settings);
  }

  // Waits until `ready` holds, then stops `child` as stop_while_stalled does. `moment`
  // names the moment for the measurement line.
  Outcome stop_when(ChildProcess& child, FakeBackend& backend, const std::string& command, const std::string& moment,
                    const std::function<bool()>& ready, const std::vector<int>& signals, double between) {
    Outcome o;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ready()) {
      ADD_FAILURE() << "never came: " << moment << "\n" << child.out() << child.err();
      return o;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // well inside the wait
    const std::size_t before = backend.request_count();
    const auto signalled = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < signals.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::duration<double>(between));
      child.send_signal(signals[i]);
    }
    o.status = child.wait(10);
    o.seconds_to_exit = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::printf("[ measured ] %s, stopped while %s: %.2f s to exit\n", command.c_str(), moment.c_str(),
                o.seconds_to_exit);
    const auto all = backend.requests();
    o.after_signal.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
    o.out = child.out();
    o.err = child.err();
    o.audit = read_audit();
    return o;
  }

  static std::size_t count_of(const std::vector<vellumgrid::testing::RecordedRequest>& requests,
                              const std::string& path) {
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.path == path; }));
  }

  // What every stop below leaves: the program ended within the bound, sent no claim and
  // no retry after the signal, and nothing of it runs.
  void expect_ended_in_order(const Outcome& o, const std::string& command, int sig, double bound) {
    ASSERT_TRUE(o.status) << command << " still ran 10 s after the signal\n" << o.out << o.err;
    EXPECT_EQ(*o.status, command == "run" ? (ExitStatus{-1, sig}) : kOk) << o.out << o.err;
    EXPECT_LT(o.seconds_to_exit, bound) << o.out;
    for (const auto& r : o.after_signal) {
      EXPECT_EQ(r.path.find("/claim"), std::string::npos) << "claimed after the signal: " << r.path;
      EXPECT_EQ(r.path.find("/fail"), std::string::npos) << "sent again after the signal: " << r.path;
    }
    EXPECT_EQ(o.out.find("retrying in"), std::string::npos) << o.out;
    if (command == "daemon") {
      const Lines lines = vgtest::split_lines(o.out);
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines.back(), "Daemon stopped.") << o.out;
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "Received shutdown signal, finishing current operation..."), 1)
          << o.out;
      EXPECT_FALSE(std::filesystem::exists(home.pid_file()));
      EXPECT_EQ(o.out.find("-- poll cycle 2 --"), std::string::npos) << o.out;
    }
  }
};

// The first run's failure report waits when the signal comes: it is given a few seconds,
// then given up; the run's audit line is written, the second run is never claimed.
TEST_F(StopWhileTheBackendStalls, DuringTheFailReport) {
  for (const std::string command : {"run", "daemon"}) {
    SCOPED_TRACE(command);
    std::filesystem::remove_all(home.home());
    FakeBackend backend(script("/agent-browser/operations/r-1/fail"));
    const auto o = stop_while_stalled(backend, command, "/agent-browser/operations/r-1/fail", {SIGTERM});
    expect_ended_in_order(o, command, SIGTERM, 6);
    EXPECT_EQ(count_of(backend.requests(), "/agent-browser/operations/r-1/fail"), 1u);
    EXPECT_EQ(count_of(backend.requests(), "/agent-browser/operations/r-2/claim"), 0u);
    ASSERT_EQ(o.audit.size(), 1u) << o.out;
    EXPECT_EQ(o.audit[0].value("operation_run_id", ""), "r-1");
    EXPECT_EQ(o.audit[0].value("status", ""), "FAILED");
    EXPECT_NE(o.audit[0].value("error", "").find("is locked by a browser on another computer"), std::string::npos)
        << o.audit[0].dump();
  }
}

// The second run's claim waits when the signal comes: it is given the same few seconds
// and not sent again; nothing is reported for a run the backend may not have given us.
TEST_F(StopWhileTheBackendStalls, DuringTheClaim) {
  for (const std::string command : {"run", "daemon"}) {
    SCOPED_TRACE(command);
    std::filesystem::remove_all(home.home());
    FakeBackend backend(script("/agent-browser/operations/r-2/claim"));
    const auto o = stop_while_stalled(backend, command, "/agent-browser/operations/r-2/claim", {SIGTERM});
    expect_ended_in_order(o, command, SIGTERM, 6);
    EXPECT_EQ(count_of(backend.requests(), "/agent-browser/operations/r-2/claim"), 1u);
    EXPECT_EQ(count_of(backend.requests(), "/agent-browser/operations/r-2/fail"), 0u);
    EXPECT_TRUE(contains_line(vgtest::split_lines(o.out),
                              "  x Claim abandoned: Interrupted by SIGTERM before the backend answered"))
        << o.out;
    // The first run's line only.
    ASSERT_EQ(o.audit.size(), 1u) << o.out;
    EXPECT_EQ(o.audit[0].value("operation_run_id", ""), "r-1");
  }
}

// A second signal ends what the first one still waits for at once.
TEST_F(StopWhileTheBackendStalls, ASecondSignalEndsTheWaitAtOnce) {
  for (const std::string command : {"run", "daemon"}) {
    SCOPED_TRACE(command);
    std::filesystem::remove_all(home.home());
    FakeBackend backend(script("/agent-browser/operations/r-1/fail"));
    const auto o =
        stop_while_stalled(backend, command, "/agent-browser/operations/r-1/fail", {SIGTERM, SIGINT}, 0.3);
    // Far less than the few seconds a report is given after a single signal.
    expect_ended_in_order(o, command, SIGTERM, 2);
    ASSERT_EQ(o.audit.size(), 1u) << o.out;
  }
}

// The daemon says so when the signal arrives, not once the pass has ended.
TEST_F(StopWhileTheBackendStalls, TheDaemonAnnouncesTheStopWhenItArrives) {
  FakeBackend backend(script("/agent-browser/operations/r-1/fail"));
  hold_profile_elsewhere(home);
  ChildProcess child({vgtest::agent_program().string(), "daemon"},
                     env(backend, {{"VELLUMGRID_BROWSER_HEADLESS", "1"}}));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count_of(backend.requests(), "/agent-browser/operations/r-1/fail") == 0 &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(count_of(backend.requests(), "/agent-browser/operations/r-1/fail"), 1u) << child.out() << child.err();
  child.send_signal(SIGTERM);
  EXPECT_TRUE(child.wait_for_output("\nReceived shutdown signal, finishing current operation...\n", 2))
      << child.out();
  EXPECT_EQ(child.out().find("Daemon stopped."), std::string::npos) << "the daemon ended before the report did";
  ASSERT_EQ(child.wait(10), kOk) << child.out();
  const Lines lines = child.out_lines();
  EXPECT_EQ(lines.back(), "Daemon stopped.");
}

// ---- a stop while the backend's name is looked up ----------------------------------------------

// The backend is reached by name on a network whose name servers take queries and never
// answer: a lookup there ends only when the system resolver gives up (about 20 s with
// two servers). The program is stopped while one is under way: while it lists the
// pending runs (the name never resolved), or while a claimed run waits on the backend
// (the claim's connection was closed after the name stopped resolving, so every later
// request, the stopped run's report too, looks it up again).
class StopWhileTheNameIsLookedUp : public StopWhileTheBackendStalls {
protected:
  static constexpr const char* kName = "backend.vellumgrid.test";

  // Every answer closes its connection and says so, so each request looks the name up.
  static json closing(json answer) {
    answer["headers"] = {{"Connection", "close"}};
    answer["close"] = true;
    return answer;
  }

  static json script() {
    json claim = closing(ok_route("POST", "/agent-browser/operations/*/claim"));
    claim["delay"] = 1;  // long enough for the test to take the name away before the answer comes
    return {{"routes",
             {pending_route(json::array({closing({{"json", runs()}}), closing({{"json", json::array()}})})),
              claim, closing(ok_route("POST", "/agent-browser/operations/*/fail")),
              closing(ok_route("POST", "/agent-browser/operations/*/heartbeat"))}}};
  }

  std::string url_by_name(const FakeBackend& backend) const {
    return "http://" + std::string(kName) + ":" + std::to_string(backend.port());
  }
};

TEST_F(StopWhileTheNameIsLookedUp, OneOrTwoSignalsEndTheWaitWithinTheBound) {
  vgtest::SilentResolver net(2);
  if (!net.available()) GTEST_SKIP() << net.why_not();
  struct Case {
    const char* moment;
    std::vector<int> signals;
    double bound;  // seconds from the first signal to the end
  };
  // A listing is abandoned at once; a claimed run's report is given its few seconds after one signal.
  const Case cases[] = {{"listing", {SIGTERM}, 2},
                        {"listing", {SIGINT, SIGTERM}, 2},
                        {"run", {SIGTERM}, 6},
                        {"run", {SIGTERM, SIGINT}, 2}};
  for (const std::string command : {"run", "daemon"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(command + " stopped in the " + c.moment + "'s lookup by " + std::to_string(c.signals.size()) +
                   " signal(s)");
      std::filesystem::remove_all(home.home());
      hold_profile_elsewhere(home);
      const bool claimed_run = std::string(c.moment) == "run";
      net.forget_hosts();
      if (claimed_run) net.map_host(kName, "127.0.0.1");
      FakeBackend backend(script());
      const std::size_t asked_before = net.queries().size();
      ChildProcess child(net.wrap({vgtest::agent_program().string(), command}),
                         stop_env(backend, {{"VELLUMGRID_API_URL", url_by_name(backend)}}));
      const auto looked_up = [&] {
        const auto q = net.queries();
        return std::count(q.begin() + static_cast<std::ptrdiff_t>(asked_before), q.end(), kName) > 0;
      };
      if (claimed_run) {
        // The name goes away once the claim arrived, before its answer closes the connection.
        const auto claimed = [&] { return count_of(backend.requests(), "/agent-browser/operations/r-1/claim") > 0; };
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!claimed() && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(claimed()) << child.out() << child.err();
        net.forget_hosts();
      }
      const auto o = stop_when(child, backend, command, std::string("the ") + c.moment + "'s lookup", looked_up,
                               c.signals, 0.3);
      expect_ended_in_order(o, command, c.signals.front(), c.bound);
      EXPECT_EQ(count_of(backend.requests(), "/agent-browser/operations/r-1/fail"), 0u) << "the name never resolved";
      EXPECT_EQ(count_of(backend.requests(), "/agent-browser/operations/r-2/claim"), 0u);
      if (claimed_run) {
        // The stopped run keeps its audit line; its report found no backend in time.
        ASSERT_EQ(o.audit.size(), 1u) << o.out;
        EXPECT_EQ(o.audit[0].value("operation_run_id", ""), "r-1");
        EXPECT_EQ(o.audit[0].value("status", ""), "FAILED");
      } else {
        EXPECT_EQ(o.audit.size(), 0u) << o.out;
        EXPECT_EQ(backend.request_count(), 0u);
      }
    }
  }
}

// ---- setup ---------------------------------------------------------------------------------------

const json kThreeConnections = json::array({
    {{"name", "Sales Calendly"}, {"integration_key", "calendly"}, {"connection_id", "c-1"}, {"extra", {{"k", 1}}}},
    {{"name", "ChatGPT Team"}, {"integration_key", "chatgpt"}, {"connection_id", "c-2"}},
    {{"integration_key", "linear"}, {"connection_id", "c-3"}},
});

json connections_script(json answer) {
  return {{"routes", {{{"method", "GET"}, {"path", "/agent-browser/operations/connections"}, {"responses", {answer}}}}}};
}

std::vector<std::string> ids_of(const json& records) {
  std::vector<std::string> ids;
  if (!records.is_array()) return ids;
  for (const auto& r : records) ids.push_back(r.value("connection_id", "?"));
  return ids;
}

class Setup : public AgentProgram {
protected:
  // The three settings, then `rest`.
  vgtest::RunResult setup(const FakeBackend& backend, const std::string& rest,
                          std::map<std::string, std::string> extra = {}) {
    // The environment would win over what setup stores: leave the three settings out.
    auto e = home.env(extra);
    return run_agent({"setup"}, e, backend.base_url() + "\nsk-setup-123\nws-9\n" + rest);
  }
};

TEST_F(Setup, FullDialogueWithTheDefaultSelection) {
  FakeBackend backend(connections_script({{"json", kThreeConnections}}));
  const auto r = setup(backend, "\nn\n");
  ASSERT_EQ(r.status, kOk) << r.out << r.err;
  const std::string settings = (home.home() / "settings.json").string();
  Lines expected{
      "Running one-time setup...",
      "",
      "Backend API URL [http://localhost:8000]: API key: Workspace ID:   Settings saved to " + settings,
      "  API key stored in " + settings + " (readable only by you).",
      "",
      "Fetching browser-managed connections for your workspace...",
      "",
      "  Found 3 connection(s):",
      "    1. Sales Calendly (calendly)",
      "    2. ChatGPT Team (chatgpt)",
      "    3. unnamed (linear)",
      "",
      "  Enter the numbers of the connections to manage, separated by commas.",
      "  Selection (e.g. 1,3,5 or 'all') [all]:   Saved 3 connection(s) to " + home.connections_file().string(),
      "",
      "  Log in to integrations now? (y/n) [y]: ",
      "Setup complete!",
  };
  expected.insert(expected.end(), kNextSteps.begin(), kNextSteps.end());
  EXPECT_EQ(r.lines, expected);
  EXPECT_EQ(r.err, "");
  // Records are stored whole.
  EXPECT_EQ(home.read_connections(), kThreeConnections);
  // The discovery used the values just entered.
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer sk-setup-123");
  EXPECT_EQ(requests[0].query, "workspace_id=ws-9");
  EXPECT_EQ(r.out.find("sk-setup-123"), std::string::npos);
}

TEST_F(Setup, StopSignalDuringTheDiscoveryEndsItByThatSignal) {
  // The backend would answer after 30 s: the stop abandons the request at once, and
  // nothing is stored.
  FakeBackend backend(connections_script({{"json", kThreeConnections}, {"delay", 30}}));
  ChildProcess child({vgtest::agent_program().string(), "setup"}, home.env(),
                     backend.base_url() + "\nsk-setup-123\nws-9\n");
  ASSERT_TRUE(backend.wait_for_requests(1)) << child.out() << child.err();
  child.send_signal(SIGTERM);
  const auto status = child.wait(5);
  ASSERT_TRUE(status) << "setup did not end on SIGTERM";
  EXPECT_EQ(*status, (ExitStatus{-1, SIGTERM})) << child.out() << child.err();
  EXPECT_EQ(child.err(), "");
  EXPECT_FALSE(std::filesystem::exists(home.connections_file()));
}

// Reads the terminal's master side until `want` shows up, the time is up or the other
// side is gone.
bool read_terminal_until(int master, const std::string& want, std::string& all, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (all.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once every process has closed the terminal
    all.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// `setup` run by a script on a terminal, stopped while it waits for the key: the terminal
// echoes again afterwards, although the stop had put /dev/null in place of the program's
// standard input (the script's shell does not restore the terminal as an interactive one
// would).
TEST_F(Setup, StopAtTheKeyPromptLeavesTheTerminalEchoing) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : home.env()) env_text.push_back(k + "=" + v);
  for (const char* keep : {"PATH", "LANG"})
    if (const char* v = std::getenv(keep)) env_text.push_back(std::string(keep) + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = vgtest::agent_program().string();

  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(vellumgrid::common::signal_name(sig));
    int master = -1;
    const pid_t shell = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(shell, 0);
    if (shell == 0) {
      const char* argv[] = {"/bin/sh", "-c", "\"$0\" setup; echo \"exited=$?\"", program.c_str(), nullptr};
      ::execve(argv[0], const_cast<char**>(argv), envp.data());
      ::_exit(127);
    }
    // Our own hold on the terminal, to read its settings once the script has ended.
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    std::string out;
    EXPECT_TRUE(read_terminal_until(master, "Backend API URL", out, 30)) << out;
    ASSERT_EQ(::write(master, "\n", 1), 1);
    ASSERT_TRUE(read_terminal_until(master, "API key: ", out, 30)) << out;
    termios t{};
    ASSERT_EQ(::tcgetattr(terminal, &t), 0);
    EXPECT_FALSE(t.c_lflag & ECHO) << "the prompt did not turn echo off";
    pid_t agent = -1;
    for (const auto& p : vellumgrid::common::browser::procs::list_processes())
      if (p.ppid == shell && !p.argv.empty() && p.argv[0] == program) agent = p.pid;
    ASSERT_GT(agent, 0) << out;
    ::kill(agent, sig);
    EXPECT_TRUE(read_terminal_until(master, "exited=" + std::to_string(128 + sig), out, 30)) << out;
    int status = 0;
    ::waitpid(shell, &status, 0);
    ASSERT_EQ(::tcgetattr(terminal, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO) << "echo stayed off after " << vellumgrid::common::signal_name(sig) << "\n" << out;
    EXPECT_TRUE(t.c_lflag & ICANON);
    ::close(terminal);
    ::close(master);
    EXPECT_FALSE(std::filesystem::exists(home.home() / "settings.json"));
  }
}

// Ctrl+Z at the hidden key prompt of a terminal's shell, then `fg`: the terminal is put
// back while the program is stopped, and echo is off again before the key is typed.
TEST_F(Setup, SuspendAndResumeAtTheKeyPromptKeepTheKeyHidden) {
  FakeBackend backend(connections_script({{"json", json::array()}}));
  const auto echo_becomes = [](const vgtest::PtyShell& shell, bool want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (shell.echo_on() != want) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  std::filesystem::create_directories(home.root() / "terminal");
  vgtest::PtyShell shell(home.env(), home.root() / "terminal");
  shell.type("'" + vgtest::agent_program().string() + "' setup");
  ASSERT_TRUE(shell.wait_for_output("Backend API URL")) << shell.output();
  shell.type(backend.base_url());
  ASSERT_TRUE(shell.wait_for_output("API key: ")) << shell.output();
  ASSERT_TRUE(echo_becomes(shell, false)) << "the prompt did not turn echo off";

  shell.press("\x1a");  // Ctrl+Z
  ASSERT_TRUE(shell.wait_for_output("Stopped", 10)) << shell.output();
  // (The shell's line editor now owns the terminal's settings.)

  // `fg` names the job as it resumes it: from then on the shell has put its own settings
  // back (echo on), and the program is to turn echo off before the key comes.
  const std::size_t mark = shell.output().size();
  shell.type("fg");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shell.output().find("vellumgrid-agent' setup", mark) == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(shell.output().find("vellumgrid-agent' setup", mark), std::string::npos) << shell.output();
  ASSERT_TRUE(echo_becomes(shell, false)) << "echo stayed on after fg\n" << shell.output();
  shell.type("sk-hidden-5150");
  ASSERT_TRUE(shell.wait_for_output("Workspace ID")) << shell.output();
  shell.type("ws-1");
  ASSERT_TRUE(shell.wait_for_output("Setup complete!", 30)) << shell.output();
  EXPECT_EQ(shell.output().find("sk-hidden-5150"), std::string::npos) << shell.output();
  std::ifstream settings(home.home() / "settings.json");
  EXPECT_EQ(json::parse(settings).value("API_KEY", ""), "sk-hidden-5150");
}

TEST_F(Setup, SelectionAnswers) {
  const std::string invalid = "  Invalid input. Using all connections.";
  const std::string none_valid = "  No valid selections. Using all connections.";
  struct Case {
    const char* answer;
    std::vector<std::string> saved;
    std::string message;  // empty: no selection message
  };
  const std::vector<std::string> all{"c-1", "c-2", "c-3"};
  const Case cases[] = {
      {"", all, ""},
      {"  ALL  ", all, ""},
      {"2,1", {"c-2", "c-1"}, ""},
      {" 2 , 3 ", {"c-2", "c-3"}, ""},
      {"1,1", {"c-1", "c-1"}, ""},
      {"0", all, none_valid},
      {"5", all, none_valid},
      {"-1", all, none_valid},
      {"1,x", all, invalid},
      {"1,3,", all, invalid},
      {"1 3", all, invalid},
  };
  for (const auto& c : cases) {
    FakeBackend backend(connections_script({{"json", kThreeConnections}}));
    const auto r = setup(backend, std::string(c.answer) + "\nn\n");
    ASSERT_EQ(r.status, kOk) << c.answer << "\n" << r.out << r.err;
    EXPECT_EQ(ids_of(home.read_connections()), c.saved) << '"' << c.answer << '"';
    const std::string saved_line = "  Saved " + std::to_string(c.saved.size()) + " connection(s) to " +
                                   home.connections_file().string();
    // The prompt stays open on its line (the answer came through a pipe): the next
    // line is the selection message, if any, then the saved line.
    const std::string after_prompt = c.message.empty() ? saved_line : c.message + "\n" + saved_line;
    EXPECT_NE(r.out.find("[all]: " + after_prompt + "\n"), std::string::npos) << c.answer << "\n" << r.out;
    if (c.message.empty()) {
      EXPECT_EQ(r.out.find("Using all connections."), std::string::npos) << c.answer;
    }
  }
}

TEST_F(Setup, NothingFetchedKeepsTheStoredListAndSkipsTheLoginQuestion) {
  const json stored = json::array({{{"name", "Old"}, {"integration_key", "calendly"}, {"connection_id", "old-1"}}});
  struct Case {
    const char* name;
    json answer;
    Lines lines;
  };
  const Case cases[] = {
      {"backend error",
       {{"status", 404}, {"json", {{"detail", "Not Found"}}}},
       {"  You can add connections manually later in ~/.vellumgrid/connections.json"}},
      {"empty workspace", {{"json", json::array()}}, {"  No connections found for this workspace."}},
      {"null answer", {{"json", nullptr}}, {"  No connections found for this workspace."}},
  };
  for (const auto& c : cases) {
    home.write_connections(stored);
    FakeBackend backend(connections_script(c.answer));
    const auto r = setup(backend, "");  // nothing more to read: no further prompt may come
    ASSERT_EQ(r.status, kOk) << c.name << "\n" << r.out << r.err;
    const auto start = index_of(r.lines, "Fetching browser-managed connections for your workspace...");
    ASSERT_LT(start, r.lines.size()) << r.out;
    Lines after(r.lines.begin() + static_cast<long>(start) + 1, r.lines.end());
    Lines expected;
    if (std::string(c.name) == "backend error") {
      ASSERT_FALSE(after.empty());
      EXPECT_EQ(after[0].rfind("  Could not fetch connections: ", 0), 0u) << after[0];
      after.erase(after.begin());
    }
    expected = c.lines;
    expected.push_back("");
    expected.push_back("Setup complete!");
    expected.insert(expected.end(), kNextSteps.begin(), kNextSteps.end());
    EXPECT_EQ(after, expected) << c.name;
    EXPECT_EQ(home.read_connections(), stored) << c.name;
  }
}

TEST_F(Setup, LoginAnswer) {
  // No login page is configured, so the walk-through only reports that: no browser.
  // The question's line is closed by the next line printed (the answer came through a pipe).
  const Lines walked{"  Skipping calendly — no browser login required.", "",
                     "  Skipping chatgpt — no browser login required.", "",
                     "  Skipping linear — no browser login required.", "  No integrations require browser login.", ""};
  struct Case {
    const char* answer;
    bool walks;
  };
  const Case cases[] = {{"N", false}, {"  n  ", false}, {"no", true}, {"", true}, {"y", true}, {"yes", true}};
  for (const auto& c : cases) {
    FakeBackend backend(connections_script({{"json", kThreeConnections}}));
    const auto r = setup(backend, std::string("\n") + c.answer + "\n");
    ASSERT_EQ(r.status, kOk) << c.answer << r.out << r.err;
    const auto question = index_of(r.lines, "  Log in to integrations now? (y/n) [y]: ");
    ASSERT_LT(question, r.lines.size()) << r.out;
    const auto done = index_of(r.lines, "Setup complete!");
    const Lines between(r.lines.begin() + static_cast<long>(question) + 1, r.lines.begin() + static_cast<long>(done));
    EXPECT_EQ(between, c.walks ? walked : Lines{}) << '"' << c.answer << '"';
  }
}

TEST_F(Setup, MenuBarStepOnlyOnMacOS) {
  struct Case {
    const char* platform;
    bool note;
  };
  for (const Case c : {Case{"Darwin", true}, Case{"Linux", false}, Case{"Windows", false}}) {
    FakeBackend backend(connections_script({{"json", kThreeConnections}}));
    const auto r = setup(backend, "\nn\n", {{"VELLUMGRID_PLATFORM_NAME", c.platform}});
    ASSERT_EQ(r.status, kOk) << c.platform << r.out << r.err;
    const auto done = index_of(r.lines, "Setup complete!");
    ASSERT_GE(done, 3u);
    const Lines before(r.lines.begin() + static_cast<long>(done) - 3, r.lines.begin() + static_cast<long>(done) + 1);
    if (c.note) {
      EXPECT_EQ(before, (Lines{"Note: Could not auto-start menu bar app: the menu bar app is not available on this platform",
                               "  You can start it manually with: vellumgrid-tray", "", "Setup complete!"}))
          << r.out;
    } else {
      EXPECT_EQ(r.out.find("menu bar"), std::string::npos) << c.platform;
    }
    EXPECT_EQ(r.out.find("Menu bar app installed"), std::string::npos);
  }
}

TEST_F(Setup, EndOfInputAtTheSelectionPromptEndsSetup) {
  home.write_connections(json::array());
  FakeBackend backend(connections_script({{"json", kThreeConnections}}));
  const auto r = setup(backend, "");
  EXPECT_EQ(r.status, kFailed);
  EXPECT_NE(r.err, "");
  EXPECT_EQ(r.out.find("Setup complete!"), std::string::npos);
  EXPECT_EQ(home.read_connections(), json::array());
}

// ---- login without a browser ------------------------------------------------------------------------

TEST_F(AgentProgram, LoginWithoutStoredConnections) {
  for (const bool file_exists : {false, true}) {
    if (file_exists) home.write_connections(json::array());
    const auto r = run_agent({"login"}, home.env());
    EXPECT_EQ(r.status, kFailed);
    EXPECT_EQ(r.lines, Lines{"No connections configured. Run 'vellumgrid-agent setup' first."});
  }
}

TEST_F(AgentProgram, LoginWhereNoIntegrationHasALoginPage) {
  home.write_connections(json::array({
      {{"integration_key", "calendly"}},
      {{"integration_key", "Calendly "}},
      json::object(),
      {{"integration_key", ""}},
      {{"integration_key", "linear"}},
  }));
  const auto r = run_agent({"login"}, home.env({{"VELLUMGRID_INTEGRATION_LOGIN_URLS", R"({"openai": ""})"}}));
  EXPECT_EQ(r.status, kOk);
  EXPECT_EQ(r.lines, (Lines{"", "  Skipping calendly — no browser login required.", "",
                            "  Skipping linear — no browser login required.", "  No integrations require browser login."}));
}

}  // namespace
