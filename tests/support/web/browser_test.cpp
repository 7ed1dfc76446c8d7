/*
 * Runs tests against a real browser and finds processes that such tests leave behind. SetUp
 * prepares the environment, then builds the temporary directory, the server and the manager in
 * that order, because the manager's profile and download paths lie in that directory; TearDown
 * ends the browser before it removes them. The process searches read procs::list_processes() and
 * tie a process to its test by an environment variable, by its profile argument or by its chain of
 * parents.
 */
#include "support/web/browser_test.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <map>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellumgrid::testsupport {

namespace fs = std::filesystem;
namespace procs = common::browser::procs;

namespace {

fs::path test_root() { return fs::temp_directory_path() / "vellumgrid-browser-tests"; }

// Makes the label one short path component: a slash or dot becomes an underscore, so
// "BrowserTest.ReadsTheTitle" gives "BrowserTest_ReadsTheTitle".
std::string safe_label(const std::string& label) {
  std::string out;
  for (char c : label) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return out.substr(0, 60);
}

// The environ file separates its entries with NUL bytes, hence the getline delimiter. An
// unreadable file or a missing entry gives an empty string, which the caller takes as "not started
// by a test".
std::string owner_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  const std::string key = "VG_TEST_OWNER_PID=";
  while (std::getline(in, entry, '\0'))
    if (entry.rfind(key, 0) == 0) return entry.substr(key.size());
  return {};
}

bool is_browser_program(const procs::ProcInfo& p) {
  if (p.argv.empty()) return false;
  auto name = fs::path(p.argv[0]).filename().string();
  return name.find("chrom") != std::string::npos;
}

}  // namespace

TempDir::TempDir(const std::string& label) {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test processes apart, the counter keeps objects within one
  // process apart: "4711-0-tmp", then "4711-1-tmp".
  path_ = test_root() / (std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + safe_label(label));
  // Process ids are reused, so an earlier run may have left a directory of this very name.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void test_environment() {
  static std::once_flag once;
  // Child processes inherit these variables when they start, so this must run before the first
  // browser does.
  std::call_once(once, [] {
    fs::path xdg = test_root() / "xdg-config";
    fs::create_directories(xdg);
    ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    ::setenv("VG_TEST_OWNER_PID", std::to_string(::getpid()).c_str(), 1);
  });
}

std::vector<procs::ProcInfo> leftover_test_browsers(double settle_seconds) {
  std::vector<procs::ProcInfo> left;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(settle_seconds);
  for (;;) {
    left.clear();
    for (auto& p : procs::list_processes()) {
      if (p.state == 'Z' || !is_browser_program(p)) continue;
      std::string owner = owner_of(p.pid);
      if (owner.empty()) continue;
      long owner_pid = std::atol(owner.c_str());
      // A browser whose owner is this process or still runs belongs to a test in progress, perhaps
      // a parallel one.
      if (owner_pid == ::getpid() || procs::is_running(static_cast<pid_t>(owner_pid))) continue;
      left.push_back(std::move(p));
    }
    // The deadline is tested after the scan, so a settle time of 0 still gives one full look.
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return left;
}

std::vector<procs::ProcInfo> processes_using_profile(const fs::path& profile) {
  // The whole argument is compared, so "/tmp/a/profile" does not match a browser on
  // "/tmp/a/profile2". Normalising removes "." and ".." but does not resolve symbolic links.
  const std::string flag = "--user-data-dir=" + fs::absolute(profile).lexically_normal().string();
  std::vector<procs::ProcInfo> out;
  for (auto& p : procs::list_processes()) {
    if (p.state == 'Z') continue;
    for (const auto& a : p.argv)
      if (a == flag) {
        out.push_back(p);
        break;
      }
  }
  return out;
}

Subreaper::Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

Subreaper::~Subreaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  // Orphans that ended are our zombies: reap them (the test's own children were waited
  // for by now, as they are declared after this object).
  for (const auto& p : procs::list_processes())
    if (p.ppid == ::getpid() && p.state == 'Z') ::waitpid(p.pid, nullptr, WNOHANG);
}

std::vector<procs::ProcInfo> Subreaper::descendants() const {
  const pid_t self = ::getpid();
  auto all = procs::list_processes();
  std::map<pid_t, pid_t> parent;
  // The map is filled before any climb, as a parent may come later in the list than its child.
  for (const auto& p : all) parent[p.pid] = p.ppid;
  std::vector<procs::ProcInfo> out;
  for (auto& p : all) {
    if (p.state == 'Z' || p.state == 'X' || p.pid == self) continue;
    pid_t up = p.ppid;
    // Climbs from parent to parent until it meets this process, pid 1 or an unknown parent (0).
    // With self 100 and parents 300 -> 200 -> 100, process 300 counts. The limit of 64 steps ends
    // the climb even if the parents form a loop.
    for (int depth = 0; up > 1 && up != self && depth < 64; ++depth) up = parent.count(up) ? parent[up] : 0;
    if (up == self) out.push_back(std::move(p));
  }
  return out;
}

bool Subreaper::wait_for_no_descendants(double seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!descendants().empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string Subreaper::describe(const std::vector<procs::ProcInfo>& list) {
  std::ostringstream out;
  for (const auto& p : list) {
    std::ostringstream line;
    line << "pid " << p.pid << " (ppid " << p.ppid << "):";
    for (const auto& a : p.argv) line << ' ' << a;
    out << line.str().substr(0, 300) << "\n";
  }
  return out.str();
}

void BrowserTest::SetUp() {
  test_environment();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  temp_ = std::make_unique<TempDir>(info ? std::string(info->test_suite_name()) + "." + info->name() : "browser");
  server_ = std::make_unique<FixtureServer>();
  manager_ = std::make_unique<common::browser::BrowserManager>();
  manager_->initialize("test", profile_dir(), /*headless=*/true, download_dir());
}

void BrowserTest::TearDown() {
  if (manager_) {
    // Read before the shutdown, as the check after it needs the id of the group that was running.
    const long group = manager_->process_group();
    manager_->shutdown();
    EXPECT_TRUE(procs::running_members(static_cast<pid_t>(group)).empty())
        << "processes of the browser's group are left after shutdown";
    EXPECT_TRUE(processes_using_profile(profile_dir()).empty()) << "a browser still uses the test profile";
    manager_.reset();
  }
  clock_guard_.reset();
  clock_.reset();
  server_.reset();
  temp_.reset();
}

common::ScaledClock& BrowserTest::use_scaled_clock(double factor, common::ScaledClock::Pace pace) {
  // The guard is built on the clock, so on a second call it must go before the old clock is
  // replaced.
  clock_guard_.reset();
  clock_ = std::make_unique<common::ScaledClock>(factor, pace);
  clock_guard_ = std::make_unique<common::ClockGuard>(*clock_);
  return *clock_;
}

}  // namespace vellumgrid::testsupport
