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

}  // namespace
}  // namespace vellumgrid::common::browser
