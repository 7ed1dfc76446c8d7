// A browser left on the profile by a program that no longer runs: the next start ends
// it from the manager's record, but only processes that are still the recorded ones and
// still ours; a browser whose program runs keeps the profile.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "common/browser/record.hpp"
#include "common/fsutil.hpp"
#include "common/printer.hpp"
#include "support/web/browser_test.hpp"

namespace vellumgrid::common::browser {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A stand-in process of the test's own, ended with its group.
class Fake {
public:
  explicit Fake(const std::vector<std::string>& argv) : s_(procs::spawn_group_leader(argv)) {}
  ~Fake() {
    procs::kill_group(s_.pid);
    procs::reap_child(s_.pid, 5);
    ::close(s_.out_fd);
  }
  pid_t pid() const { return s_.pid; }
  record::Stamp stamp(unsigned long long shift = 0) const {
    auto s = record::stamp_of(s_.pid).value();
    s.start += shift;
    return s;
  }

private:
  procs::Spawned s_;
};

record::Stamp dead_owner() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return {pid, 4242};
}

TEST(LeftBrowser, OnlyTheRecordedProcessesOfAGoneProgramAreEnded) {
  testsupport::test_environment();
  TempDir dir("left-browser");
  const fs::path profile = dir / "profile";
  fs::create_directories(profile);
  const std::string flag = "--user-data-dir=" + profile.string();
  // "chromedriver" is /bin/sleep here; the "browser" names the profile, as Chromium does.
  const std::vector<std::string> driver_argv = {"/bin/sleep", "60"};
  const std::vector<std::string> browser_argv = {"/bin/sh", "-c", "sleep 60; :", "sh", flag};
  const std::vector<std::string> stranger_argv = {"/bin/sh", "-c", "sleep 60; :", "sh"};

  enum Owner { gone, runs, pid_reused };
  struct Case {
    std::string name;
    Owner owner;
    unsigned long long driver_shift;  // the driver's recorded start time is off by this
    bool browser_is_ours;             // the browser's command line names the profile
    bool ended;
  };
  const Case cases[] = {
      {"pids reused: another start time, another program", gone, 1, false, false},
      {"ours, its program gone", gone, 0, true, true},
      {"ours, its program's pid now another process's", pid_reused, 0, true, true},
      {"ours, its program running", runs, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake driver(driver_argv);
    Fake browser(c.browser_is_ours ? browser_argv : stranger_argv);
    record::BrowserRecord r = record::new_record(profile, "/bin/sleep", driver.stamp(c.driver_shift));
    if (c.owner == gone) r.owner = dead_owner();
    if (c.owner == pid_reused) r.owner.start += 1;
    r.browser = browser.stamp();
    atomic_write_file(record::record_path(profile), record::to_text(r));

    BrowserManager m;
    CapturePrinter out;
    std::string error;
    try {
      m.initialize("shared", profile, true);
    } catch (const BrowserError& e) {
      error = e.what();
    }
    EXPECT_EQ(procs::is_running(driver.pid()), !c.ended);
    EXPECT_EQ(procs::is_running(browser.pid()), !c.ended);
    const std::string line = "Ended a browser left running on " + profile.string() + " by process " +
                             std::to_string(r.owner.pid) + ", which no longer runs";
    EXPECT_EQ(out.lines(), c.ended ? std::vector<std::string>{line} : std::vector<std::string>{});
    if (c.owner == runs) {
      EXPECT_NE(error.find("is in use by a running browser (process " + std::to_string(browser.pid()) + ")"),
                std::string::npos)
          << error;
      EXPECT_EQ(m.session(), nullptr);
      EXPECT_EQ(read_file(record::record_path(profile)), record::to_text(r));  // the owner's record stays
      fs::remove(record::record_path(profile));
      continue;
    }
    ASSERT_EQ(error, "");
    // The new browser's record replaced the old one, and goes with the browser.
    auto now = record::from_text(read_file(record::record_path(profile)).value_or(""));
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->owner, record::stamp_of(::getpid()).value());
    EXPECT_EQ(now->driver.pid, m.process_group());
    m.shutdown();
    EXPECT_FALSE(fs::exists(record::record_path(profile)));
  }
}

}  // namespace
}  // namespace vellumgrid::common::browser
