// Benchmark of the vellumgrid-agent program as built.
//
//   agentctl_bench [status_runs] [idle_seconds]      (defaults 200 and 60)
//
// 1. `vellumgrid-agent status`: wall time from spawn to exit and peak resident memory
//    per run, against a temporary home with a settings file and three connections.
//    Measured with the keychain switched off (VELLUMGRID_KEYRING_AVAILABLE=false) and
//    with the keychain allowed (the Secret Service is asked when there is one).
// 2. `vellumgrid-agent daemon` idle for idle_seconds with a 1-second poll against the
//    fake backend on loopback (nothing pending): resident memory sampled every second
//    and CPU time over the whole window, then SIGTERM.
// Goals: status under 15 ms median and 15 MiB; the idle daemon under 20 MiB and 1% of
// one core.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/backend/fake_backend.hpp"

namespace fs = std::filesystem;
using vellumgrid::testing::FakeBackend;
using vellumgrid::testing::json;
using Clock = std::chrono::steady_clock;

// Times two subcommands of the agent by running the built program as a child process and reading
// what the kernel recorded about it. Each run goes from environment(), which decides what the
// child sees, through spawn() to a wait call that reaps it. bench_status() takes peak memory from
// the usage returned with the exit, while bench_daemon() samples /proc, which works only until the
// child is reaped. main() prepares the temporary home that both use.
extern char** environ;

namespace {

struct Spawned {
  pid_t pid = -1;
};

std::vector<std::string> environment(const std::map<std::string, std::string>& vars, bool inherit) {
  std::map<std::string, std::string> all;
  if (inherit) {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      const auto eq = kv.find('=');
      // rfind at position 0 is a starts-with test. The caller's own VELLUMGRID_ variables are
      // dropped so that only the values in vars reach the measured program.
      if (eq == std::string::npos || kv.rfind("VELLUMGRID_", 0) == 0) continue;
      all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  } else if (const char* path = std::getenv("PATH")) {
    all["PATH"] = path;
  }
  for (const auto& [k, v] : vars) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, bool quiet) {
  std::vector<char*> argv, envp;
  // argv and envp hold pointers into these copies, so the strings must stay unchanged until
  // posix_spawn has returned. The copies are needed because the parameters are const and
  // posix_spawn takes char*.
  std::vector<std::string> a = args, e = env;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  pid_t pid = -1;
  // Takes argv[0] as a path without searching PATH, and reports failure by its return value, not
  // errno. On success the caller must wait for the child.
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  return pid;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Nearest rank by rounding; v must hold at least one value. With 200 values, p = 0.9 gives 0.9 *
  // 199 + 0.5 = 179.6, so index 179, and p = 0.5 gives index 100.
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

void bench_status(const fs::path& home, int runs, bool keychain) {
  std::map<std::string, std::string> vars{{"VELLUMGRID_HOME_DIR", home.string()}, {"HOME", home.string()}};
  if (!keychain) vars["VELLUMGRID_KEYRING_AVAILABLE"] = "false";
  // The Secret Service is reached over the session bus, whose address comes from the caller's
  // environment, so the keychain run inherits it; the other run gets PATH and vars alone.
  const auto env = environment(vars, /*inherit=*/keychain);
  std::vector<double> ms;
  long peak_kib = 0;
  for (int i = 0; i < runs + 5; ++i) {
    const auto t0 = Clock::now();
    const pid_t pid = spawn({VG_AGENT_PROGRAM, "status"}, env, true);
    int status = 0;
    rusage ru{};
    // wait4 returns the usage of this one child, so the peaks of different runs stay apart. The
    // clock is read after it, so the time includes the exit.
    wait4(pid, &status, 0, &ru);
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "status failed (%d)\n", status);
      std::exit(1);
    }
    if (i < 5) continue;  // warm the page cache first
    ms.push_back(elapsed);
    peak_kib = std::max(peak_kib, ru.ru_maxrss);
  }
  std::printf("status (%s): %d runs, median %.2f ms, p90 %.2f ms, max %.2f ms; peak RSS %.1f MiB\n",
              keychain ? "keychain allowed" : "keychain off", runs, percentile(ms, 0.5), percentile(ms, 0.9),
              *std::max_element(ms.begin(), ms.end()), static_cast<double>(peak_kib) / 1024.0);
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The number starts after the six characters of "VmRSS:"; atol skips the blanks and stops before
  // the unit. The result is -1 when the process or the line is gone.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or a ')', so the split
  // starts after the last one. The first field read is then number 3, which puts field 14 at index
  // 11.
  const auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  const double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void bench_daemon(const fs::path& home, int seconds) {
  FakeBackend backend(json{{"routes",
                            {{{"method", "GET"},
                              {"path", "/agent-browser/operations/pending"},
                              {"json", json::array()}}}}});
  const auto env = environment({{"VELLUMGRID_HOME_DIR", home.string()},
                                {"HOME", home.string()},
                                {"VELLUMGRID_KEYRING_AVAILABLE", "false"},
                                {"VELLUMGRID_API_URL", backend.base_url()},
                                {"VELLUMGRID_API_KEY", "bench-key"},
                                {"VELLUMGRID_WORKSPACE_ID", "ws-bench"},
                                {"VELLUMGRID_POLL_INTERVAL_SECONDS", "1"},
                                {"VELLUMGRID_POLL_MAX_IDLE_SECONDS", "1"}},
                               false);
  const pid_t pid = spawn({VG_AGENT_PROGRAM, "daemon"}, env, true);
  // Start-up and the first pass are not part of the idle window.
  backend.wait_for_requests(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t polls_before = backend.request_count();
  const double cpu_before = cpu_seconds(pid);
  const auto t0 = Clock::now();
  long rss_max = 0, rss_last = 0;
  for (int i = 0; i < seconds; ++i) {
    // Deadlines are counted from t0, so time spent reading /proc does not add up: the third sample
    // is due at t0 + 3 s whatever the earlier ones took.
    std::this_thread::sleep_until(t0 + std::chrono::seconds(i + 1));
    rss_last = rss_kib(pid);
    rss_max = std::max(rss_max, rss_last);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // Must be read before the daemon is reaped, since its /proc entry goes away then. With 0.03 s
  // used over 60 s the report shows 0.050%.
  const double cpu = cpu_seconds(pid) - cpu_before;
  const std::size_t polls = backend.request_count() - polls_before;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("daemon idle: %.0f s, %zu polls; RSS max %.1f MiB (last %.1f MiB); CPU %.3f s = %.3f%% of one core; "
              "exit %d after SIGTERM\n",
              wall, polls, static_cast<double>(rss_max) / 1024.0, static_cast<double>(rss_last) / 1024.0, cpu,
              100.0 * cpu / wall, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;

  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/agentctl-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path home = tmpl;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // first child starts.
  std::ofstream(home / "settings.json") << R"({"API_URL": "http://127.0.0.1:9", "WORKSPACE_ID": "ws-bench"})";
  std::ofstream(home / "connections.json")
      << R"([{"name": "A", "integration_key": "calendly", "connection_id": "c-1"},
            {"name": "B", "integration_key": "chatgpt", "connection_id": "c-2"},
            {"name": "C", "integration_key": "linear", "connection_id": "c-3"}])";

  bench_status(home, runs, /*keychain=*/false);
  bench_status(home, std::max(1, runs / 4), /*keychain=*/true);
  if (seconds > 0) bench_daemon(home, seconds);

  fs::remove_all(home);
  return 0;
}
