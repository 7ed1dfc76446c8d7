// Start-to-exit time and peak memory of `vellumgrid-sync run --if-needed` when no sync is
// due: what the background job costs at every start.
//
//   bench_syncctl_if_needed [runs]
//
// Each run is a fresh process (fork + exec, reaped with wait4 for its rusage) against a
// temporary home holding a sync env file and an audit log in which every app uploaded a
// minute ago, behind a short history and behind a history of years.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string iso(std::time_t t) {
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.123456+00:00", std::gmtime(&t));
  return buf;
}

struct Sample {
  double ms;
  long maxrss_kib;
  int status;
};

Sample run_once(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {ms, ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

void report(const char* label, std::vector<Sample> samples) {
  std::sort(samples.begin(), samples.end(), [](const Sample& x, const Sample& y) { return x.ms < y.ms; });
  const auto pct = [&](double p) { return samples[static_cast<std::size_t>(p * (samples.size() - 1))].ms; };
  long rss = 0;
  for (const auto& s : samples) rss = std::max(rss, s.maxrss_kib);
  std::printf("%-44s runs %zu  time ms: min %.2f  median %.2f  p95 %.2f  max %.2f  peak RSS %.2f MiB  %s\n", label,
              samples.size(), samples.front().ms, pct(0.5), pct(0.95), samples.back().ms, rss / 1024.0,
              pct(0.5) < 15 && rss < 15 * 1024 ? "(goal met: < 15 ms, < 15 MiB)" : "(GOAL MISSED: 15 ms, 15 MiB)");
}

// A home whose audit log holds `records` older uploads and then, a minute ago, one of
// every app.
fs::path make_home(int records) {
  char tmpl[] = "/tmp/vg-bench-syncctl-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  fs::create_directories(home / "sync");
  fs::create_directories(home / "logs");
  std::ofstream(home / "sync" / "sync.env") << "export VELLUMGRID_WORKSPACE_ID=\"ws-bench\"\n"
                                               "export VELLUMGRID_SYNC_APP_URL=\"http://127.0.0.1:9\"\n"
                                               "export VELLUMGRID_SYNC_INTERVAL_SECONDS=\"86400\"\n"
                                               "export VELLUMGRID_SYNC_APPS=\"calendly,chatgpt,linear\"\n";
  std::ofstream audit(home / "logs" / "data-sync-audit.jsonl");
  const std::time_t now = std::time(nullptr);
  const char* apps[] = {"calendly", "chatgpt", "linear"};
  for (int i = 0; i < records; ++i) {
    audit << R"({"timestamp": ")" << iso(now - 86400L * 3 * 365 + i * 60) << R"(", "app": ")" << apps[i % 3]
          << R"(", "status": "success", "csv_uploaded": "/home/u/.vellumgrid/exports/x_users_20260101_000000.csv"})"
          << "\n";
  }
  for (const char* app : apps) {
    audit << R"({"timestamp": ")" << iso(now - 60) << R"(", "app": ")" << app
          << R"(", "status": "success", "csv_uploaded": "/x.csv"})" << "\n";
  }
  return home;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const fs::path bin = VG_SYNCCTL_BIN;
  struct Variant {
    const char* label;
    int records;
  };
  // A year of hourly cycles of three apps is about 26000 records.
  const Variant variants[] = {{"run --if-needed, nothing due, 1000 records", 1000},
                              {"run --if-needed, nothing due, 100000 records", 100000}};
  for (const auto& v : variants) {
    const fs::path home = make_home(v.records);
    const std::vector<std::string> args = {bin.string(), "run", "--if-needed"};
    const std::vector<std::string> env = {"VELLUMGRID_HOME_DIR=" + home.string(), "HOME=" + home.string(),
                                          "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    const fs::path out = home / "out.txt";
    // What the program printed, once, so a broken set-up cannot pass as fast.
    const Sample first = run_once(args, env, out);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    if (first.status != 0 || line.rfind("Sync not needed", 0) != 0) {
      std::fprintf(stderr, "unexpected output (exit %d): %s\n", first.status, line.c_str());
      return 1;
    }
    for (int i = 0; i < 5; ++i) run_once(args, env, out);  // warm the page cache
    std::vector<Sample> samples;
    for (int i = 0; i < runs; ++i) samples.push_back(run_once(args, env, out));
    std::printf("%s (%.1f MB log): %s\n", v.label, fs::file_size(home / "logs" / "data-sync-audit.jsonl") / 1e6,
                line.c_str());
    report(v.label, samples);
    fs::remove_all(home);
  }
  return 0;
}
