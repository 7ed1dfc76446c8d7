// Runs after every browser test (ctest fixture clean-up): no chromedriver or Chromium
// of a finished test may be left running.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "common/browser/procs.hpp"
#include "support/web/browser_test.hpp"

namespace vellumgrid::common::browser {
namespace {

std::string describe(const procs::ProcInfo& p) {
  std::ostringstream out;
  out << "pid " << p.pid << " group " << p.pgid << ":";
  for (const auto& a : p.argv) out << ' ' << a;
  return out.str().substr(0, 300);
}

// Ends what was found, so one failure does not linger into later runs.
void end_groups(const std::vector<procs::ProcInfo>& found) {
  for (const auto& p : found) {
    if (p.pgid > 1 && p.pgid != ::getpgrp()) procs::kill_group(p.pgid);
    ::kill(p.pid, SIGKILL);
  }
}

TEST(BrowserProcesses, NoBrowserOfAFinishedTestIsLeft) {
  auto left = testsupport::leftover_test_browsers();
  for (const auto& p : left) ADD_FAILURE() << "left running: " << describe(p);
  end_groups(left);
}

// Used by the check below: starts a browser and ends the process without shutting it down.
TEST(BrowserProcesses, DISABLED_LeaveABrowserBehind) {
  testsupport::test_environment();
  static testsupport::TempDir dir("left-behind");
  static BrowserManager manager;
  manager.initialize("test", dir / "profile", true);
  std::fflush(nullptr);
  ::_exit(0);
}

TEST(BrowserProcesses, TheCheckFindsABrowserThatATestLeftBehind) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r = procs::program_output(
      {self, "--gtest_also_run_disabled_tests", "--gtest_filter=BrowserProcesses.DISABLED_LeaveABrowserBehind"}, 60);
  ASSERT_TRUE(r.has_value());
  auto left = testsupport::leftover_test_browsers(/*settle_seconds=*/0);
  EXPECT_FALSE(left.empty()) << *r;
  end_groups(left);
  EXPECT_TRUE(testsupport::leftover_test_browsers().empty());
}

}  // namespace
}  // namespace vellumgrid::common::browser
