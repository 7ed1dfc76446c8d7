#pragma once
// A real headless Chromium for a test, through the browser manager, against the
// loopback fixture server.
//
//   #include "support/web/browser_test.hpp"
//   using vellumgrid::testsupport::BrowserTest;
//
//   TEST_F(BrowserTest, ReadsTheTitle) {
//     driver().get(server().url("/browser/basic.html"));
//     EXPECT_EQ(driver().title(), "Basic");
//   }
//
// Every test gets its own temporary directory (profile, downloads, files), its own
// fixture server and its own chromedriver port, so tests run in parallel (ctest -j).
// The browser starts in SetUp and is shut down in TearDown, which also fails the test
// when any process of it is left. Code under test that wants the manager itself gets
// browser() (already initialised: its session() is driver()).
//
// Pauses and waits of the code under test go through common::clock(). To let a test
// run its fixed pauses quickly on the real browser, call use_scaled_clock(0.05): a pause
// of 2 s then takes 0.1 s of real time. The clock is restored after the test. Code that
// reads pages against deadlines takes Pace::pauses, so a loaded machine does not use up
// a deadline with the page's own work at twenty times its rate.
//
// Tests that need more browsers (a second manager on the same profile, a fake
// chromedriver) use TempDir and test_environment() directly and start BrowserManager
// themselves; leftover_test_browsers() lists browser processes of tests that ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/browser/manager.hpp"
#include "common/browser/procs.hpp"
#include "common/browser/webdriver.hpp"
#include "common/clock.hpp"
#include "support/web/fixture_server.hpp"

namespace vellumgrid::testsupport {

// A fresh directory below the system's temporary directory, removed with the object.
class TempDir {
public:
  explicit TempDir(const std::string& label = "tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// Prepares the process for starting browsers in tests (once; safe to call again):
// Chromium's crash database goes to a temporary directory instead of the real home,
// and started browsers carry this test process's id, so leftovers can be traced.
void test_environment();

// Browser processes (chromedriver, Chromium and its helpers) started by test processes
// that have ended: what a test left behind. Helpers that end a moment after their
// browser get up to `settle_seconds` to go.
std::vector<common::browser::procs::ProcInfo> leftover_test_browsers(double settle_seconds = 3);

// Running processes whose command line names this profile directory.
std::vector<common::browser::procs::ProcInfo> processes_using_profile(const std::filesystem::path& profile);

// While alive, this process is the child subreaper: processes that its children leave
// behind (a program killed under a test leaves its browser) become its descendants, so
// what a killed program left can be counted. Declare it before the test's own child
// processes: it reaps the zombies left among its children when it ends.
class Subreaper {
public:
  Subreaper();
  ~Subreaper();
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
  // Descendants of this process that still run.
  std::vector<common::browser::procs::ProcInfo> descendants() const;
  // Waits (real time) until no descendant runs; false after `seconds`.
  bool wait_for_no_descendants(double seconds) const;
  // "pid 12 (ppid 3): argv..." per line.
  static std::string describe(const std::vector<common::browser::procs::ProcInfo>& list);
};

class BrowserTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  FixtureServer& server() { return *server_; }
  common::browser::BrowserManager& browser() { return *manager_; }
  // The manager's current session (a new one after the manager restarted its browser).
  common::browser::Session& driver() { return *manager_->session(); }
  const std::filesystem::path& temp_dir() const { return temp_->path(); }
  std::filesystem::path profile_dir() const { return temp_->path() / "profile"; }
  std::filesystem::path download_dir() const { return temp_->path() / "downloads"; }
  std::string url(const std::string& path) const { return server_->url(path); }

  // Returns the installed clock, whose pauses() lists every pause taken since.
  common::ScaledClock& use_scaled_clock(double factor,
                                       common::ScaledClock::Pace pace = common::ScaledClock::Pace::all);

private:
  std::unique_ptr<TempDir> temp_;
  std::unique_ptr<FixtureServer> server_;
  std::unique_ptr<common::browser::BrowserManager> manager_;
  std::unique_ptr<common::ScaledClock> clock_;
  std::unique_ptr<common::ClockGuard> clock_guard_;
};

}  // namespace vellumgrid::testsupport
