// Signal to program end, for each command that drives the browser, while the browser
// waits on a loopback page that takes the request and never answers ("never"), whose
// script never ends ("spin"), or whose script starts spinning once it loaded ("late spin").
//
//   stop_bench [rounds]      (default 3)
//
// Each round starts the built program on a fresh home, waits until the browser asked
// for the page, lets the navigation run for half a second, sends the signal and times
// the exit. It then checks that no process runs on the round's browser profile.
// Goal: under 5 s (aim 2 s) for every command, whatever the page does.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agentctl/agent_process.hpp"
#include "common/browser/procs.hpp"
#include "support/backend/fake_backend.hpp"

namespace fs = std::filesystem;
using vellumgrid::testing::FakeBackend;
using vellumgrid::testing::json;
using vgtest::ChildProcess;

namespace {

// One row of the benchmark: what to start, what to show its browser and how to end it.
struct Command {
  std::string name;
  std::string program;  // "agent" or "sync"
  std::vector<std::string> args;
  int sig;
  // The value is the first path segment of the page's address, so it must match a route of the
  // backend script; "latespin" is used as well.
  std::string page;   // "never" or "spin"
  std::string input;  // standard input, left open
};

fs::path sync_program() { return VG_SYNCCTL_BIN; }

// Answers for one round. The first request for pending operations gets run-1 and the next an empty
// list, so the agent has one piece of work that opens the browser. The other routes are the three
// pages and plain successes for the calls made about a run.
json backend_script() {
  const auto ok = [](const std::string& action) {
    return json{{"method", "POST"}, {"path", "/agent-browser/operations/*/" + action}, {"json", {{"ok", true}}}};
  };
  const json run = {{"id", "run-1"},
                    {"operation_type", "calendly_remove_user"},
                    {"params", {{"email", "carol@example.com"}}},
                    {"connection_id", "conn-1"}};
  return json{
      {"routes",
       {{{"method", "GET"},
         {"path", "/agent-browser/operations/pending"},
         {"responses", {{{"json", json::array({run})}}, {{"json", json::array()}}}}},
        {{"method", "GET"}, {"path", "/never/page"}, {"action", "stall"}},
        {{"method", "GET"},
         {"path", "/spin/page"},
         {"body", "<html><body><p>Loading</p><script>for (;;) {}</script></body></html>"},
         {"headers", {{"Content-Type", "text/html; charset=utf-8"}}}},
        {{"method", "GET"},
         {"path", "/latespin/page"},
         {"body", "<html><body><p>Loading</p><script>setTimeout(function () { for (;;) {} }, 300);</script>"
                  "</body></html>"},
         {"headers", {{"Content-Type", "text/html; charset=utf-8"}}}},
        ok("claim"), ok("complete"), ok("fail"), ok("heartbeat")}}};
}

// Looks for a live process that has the profile flag as one whole argument. Comparing whole
// arguments keeps a profile whose path merely begins the same from matching.
bool profile_in_use(const fs::path& profile) {
  const std::string flag = "--user-data-dir=" + profile.string();
  for (const auto& p : vellumgrid::common::browser::procs::list_processes()) {
    // A zombie has already exited and just waits for its parent to collect it, so it does not hold
    // the profile.
    if (p.state == 'Z') continue;
    for (const auto& a : p.argv)
      if (a == flag) return true;
  }
  return false;
}

// Seconds from the signal to the exit; negative when the round went wrong.
double one_round(const Command& c, FakeBackend& backend, const fs::path& root) {
  const fs::path home = root / "home";
  fs::create_directories(home / "user");
  fs::create_directories(home / "xdg");
  // The two programs find the page by different settings, so the same address goes into the
  // members URL, the login URLs and the default_url of the connection file.
  const std::string page = backend.base_url() + "/" + c.page + "/page";
  // The platform, the sync app and the network probe all point at the fake backend, so a round
  // needs no outside network. The home directories lie under root, away from the user's own.
  std::map<std::string, std::string> env{
      {"HOME", (home / "user").string()},
      {"XDG_CONFIG_HOME", (home / "xdg").string()},
      {"VELLUMGRID_HOME_DIR", (home / "vellumgrid").string()},
      {"VELLUMGRID_KEYRING_AVAILABLE", "false"},
      {"VELLUMGRID_BROWSER_HEADLESS", "1"},
      {"VELLUMGRID_PLATFORM_NAME", "Linux"},
      {"VELLUMGRID_API_URL", backend.base_url()},
      {"VELLUMGRID_API_KEY", "sk-bench"},
      {"VELLUMGRID_WORKSPACE_ID", "ws-bench"},
      {"VELLUMGRID_SYNC_APP_URL", backend.base_url()},
      {"VELLUMGRID_SYNC_APPS", "linear"},
      {"VELLUMGRID_LINEAR_MEMBERS_URL", page},
      {"VELLUMGRID_NETWORK_PROBE_HOST", "127.0.0.1"},
      {"VELLUMGRID_NETWORK_PROBE_PORT", std::to_string(backend.port())},
      {"VELLUMGRID_INTEGRATION_LOGIN_URLS", json{{"calendly", page}}.dump()},
  };
  // The directory has to exist before the connection file is opened in it.
  fs::create_directories(home / "vellumgrid");
  {
    const json connections = json::array({{{"name", "Calendly"},
                                           {"integration_key", "calendly"},
                                           {"connection_id", "conn-1"},
                                           {"default_url", page}}});
    std::FILE* f = std::fopen((home / "vellumgrid" / "connections.json").c_str(), "w");
    std::fputs(connections.dump().c_str(), f);
    std::fclose(f);
  }
  backend.set_script(backend_script());
  // The backend is shared by all rounds and its request log keeps earlier visits. The count must
  // be taken before the child starts: after two visits to the same page it is 2, and the wait
  // below ends at 3.
  const std::size_t before = [&] {
    std::size_t n = 0;
    for (const auto& r : backend.requests())
      if (r.path == "/" + c.page + "/page") ++n;
    return n;
  }();
  std::vector<std::string> argv{c.program == "agent" ? vgtest::agent_program().string() : sync_program().string()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  ChildProcess child(argv, env, std::nullopt);
  // Of the commands in the table, setup alone has input; it asks for its settings on standard
  // input.
  if (!c.input.empty()) child.write_input(c.input);
  // Covers program and browser start-up together, so a child that never reaches the page cannot
  // hang the benchmark.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (;;) {
    std::size_t n = 0;
    for (const auto& r : backend.requests())
      if (r.path == "/" + c.page + "/page") ++n;
    // One more request than before means that this round's browser has begun loading the page.
    if (n > before) break;
    if (std::chrono::steady_clock::now() >= give_up) {
      std::fprintf(stderr, "%s: the browser never asked for the page\n%s%s\n", c.name.c_str(), child.out().c_str(),
                   child.err().c_str());
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Half a second puts the signal in the middle of the navigation. It also exceeds the 300 ms
  // timer of the late-spin page, so that page's script is normally already looping.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto signalled = std::chrono::steady_clock::now();
  child.send_signal(c.sig);
  // What counts is that the program ended, not with which status. An empty result means it was
  // still running after 60 seconds.
  const auto status = child.wait(60);
  // Taken before the pause below, so the pause does not count towards the stop time.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  if (!status) {
    std::fprintf(stderr, "%s: did not end within 60 s\n", c.name.c_str());
    return -1;
  }
  // Gives browser processes that are already on their way out a moment to vanish before they count
  // as left behind.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (profile_in_use(home / "vellumgrid" / "browser-profile")) {
    std::fprintf(stderr, "%s: a browser process was left on the profile\n", c.name.c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round is run, even for 0 or text that is not a number.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  FakeBackend backend;
  // The backend must be up before this table is built, because the input for setup contains its
  // address. That input is three lines: workspace, address and app.
  const std::vector<Command> commands = {
      {"vellumgrid-agent run, never", "agent", {"run"}, SIGINT, "never", ""},
      {"vellumgrid-agent run, spin", "agent", {"run"}, SIGTERM, "spin", ""},
      {"vellumgrid-agent run, late spin", "agent", {"run"}, SIGINT, "latespin", ""},
      {"vellumgrid-agent daemon, never", "agent", {"daemon"}, SIGTERM, "never", ""},
      {"vellumgrid-agent login, never", "agent", {"login"}, SIGINT, "never", ""},
      {"vellumgrid-sync run, never", "sync", {"run"}, SIGINT, "never", ""},
      {"vellumgrid-sync run, spin", "sync", {"run"}, SIGTERM, "spin", ""},
      {"vellumgrid-sync run, late spin", "sync", {"run"}, SIGINT, "latespin", ""},
      {"vellumgrid-sync run --if-needed, never", "sync", {"run", "--if-needed"}, SIGTERM, "never", ""},
      {"vellumgrid-sync daemon, never", "sync", {"daemon"}, SIGTERM, "never", ""},
      {"vellumgrid-sync setup, never", "sync", {"setup"}, SIGINT, "never",
       "ws-bench\n" + backend.base_url() + "\nlinear\n"},
  };
  int failures = 0;
  std::printf("%-50s %8s %8s %8s\n", "command, page (signal)", "median", "max", "rounds");
  for (const auto& c : commands) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      // mkdtemp writes the final name into this array, so it must be writable, and dir points into
      // it. The array is made anew each round because the X placeholders are gone after one use.
      char tmpl[] = "/tmp/vg-stop-bench-XXXXXX";
      const char* dir = ::mkdtemp(tmpl);
      if (!dir) return 2;
      const double s = one_round(c, backend, dir);
      std::error_code ec;
      // The home is removed after failed rounds too, before the next one starts.
      fs::remove_all(dir, ec);
      if (s < 0) {
        // A failed round is left out of the times, so the rounds column shows how many succeeded,
        // and it makes the exit status 1.
        ++failures;
        continue;
      }
      times.push_back(s);
    }
    // With no good round there is nothing to take a median of. The command then has no row, just
    // its messages on standard error.
    if (times.empty()) continue;
    std::sort(times.begin(), times.end());
    const std::string label = c.name + " (" + (c.sig == SIGINT ? "SIGINT" : "SIGTERM") + ")";
    // The times are sorted, so the last is the slowest. The middle index is 1 for three rounds and
    // also for two, where it picks the slower one.
    std::printf("%-50s %7.2fs %7.2fs %8zu\n", label.c_str(), times[times.size() / 2], times.back(), times.size());
    // A full table can take minutes, so each row is pushed out when it is ready, even into a pipe.
    std::fflush(stdout);
  }
  // The status reflects failed rounds alone. A time above the goal shows in the table but does not
  // change it.
  return failures == 0 ? 0 : 1;
}
