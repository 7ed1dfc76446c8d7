// A browser left on the profile by a program that no longer runs: the next start ends
// it from the manager's record, but only processes that are still the recorded ones and
// still ours; a browser whose program runs keeps the profile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "common/browser/record.hpp"
#include "common/fsutil.hpp"
#include "common/interrupt.hpp"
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

constexpr uid_t kNobody = 65534;

// Writes `text` to `path` whenever something opens the FIFO there for reading, from
// `after_seconds` on until told to stop; stop() tells whether it did.
class FifoFeeder {
public:
  FifoFeeder(fs::path path, std::string text, double after_seconds)
      : thread_([this, path = std::move(path), text = std::move(text), after_seconds] {
          const auto from = std::chrono::steady_clock::now() + std::chrono::duration<double>(after_seconds);
          while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (std::chrono::steady_clock::now() < from) continue;
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;  // no reader yet
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) &&
                ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()))
              fed_ = true;
            ::close(fd);
          }
        }) {}
  ~FifoFeeder() { stop(); }
  bool stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return fed_;
  }

private:
  std::atomic<bool> stop_{false}, fed_{false};
  std::thread thread_;
};

TEST(LeftBrowser, OnlyTheRecordedProcessesOfAGoneProgramAreEnded) {
  testsupport::test_environment();
  TempDir dir("left-browser");
  const fs::path profile = dir / "profile";
  fs::create_directories(profile);
  const fs::path record_file = record::record_path(profile);
  const std::string flag = "--user-data-dir=" + profile.string();
  // The driver is this program's chromedriver (idle) or another program; the "browser"
  // names the profile, as Chromium does.
  const std::vector<std::string> chromedriver_argv = {"/usr/bin/chromedriver", "--port=0"};
  const std::vector<std::string> other_program_argv = {"/bin/sleep", "60"};
  const std::vector<std::string> browser_argv = {"/bin/sh", "-c", "sleep 60; :", "sh", flag};
  const std::vector<std::string> stranger_argv = {"/bin/sh", "-c", "sleep 60; :", "sh"};

  enum Owner { gone, runs, pid_reused };
  enum Driver { chromedriver, other_program };  // what the recorded driver runs (and the record names)
  enum File { own_file, symlink, fifo, other_users_file };
  struct Case {
    std::string name;
    Owner owner;
    Driver driver;
    unsigned long long driver_shift;  // the driver's recorded start time is off by this
    bool browser_is_ours;             // the browser's command line names the profile
    File file;
    bool driver_ended, browser_ended;
  };
  const Case cases[] = {
      {"pids reused: another start time, a stranger as browser", gone, chromedriver, 1, false, own_file, false, false},
      {"ours, its program gone", gone, chromedriver, 0, true, own_file, true, true},
      {"ours, its program's pid now another process's", pid_reused, chromedriver, 0, true, own_file, true, true},
      {"ours, its program running", runs, chromedriver, 0, true, own_file, false, false},
      {"another program recorded as chromedriver, with its start time", gone, other_program, 0, false, own_file, false,
       false},
      {"another program recorded as chromedriver, beside our browser", gone, other_program, 0, true, own_file, false,
       true},
      {"ours, but the record is a symbolic link", gone, chromedriver, 0, true, symlink, false, false},
      {"ours, but the record is a FIFO", gone, chromedriver, 0, true, fifo, false, false},
      {"ours, but the record is another user's file", gone, chromedriver, 0, true, other_users_file, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file == other_users_file && ::geteuid() != 0) {
      std::printf("Skipped \"%s\": only root can give a file to another user\n", c.name.c_str());
      continue;
    }
    Fake driver(c.driver == chromedriver ? chromedriver_argv : other_program_argv);
    Fake browser(c.browser_is_ours ? browser_argv : stranger_argv);
    record::BrowserRecord r = record::new_record(profile, c.driver == chromedriver ? "/usr/bin/chromedriver" : "/bin/sleep",
                                                 driver.stamp(c.driver_shift));
    if (c.owner == gone) r.owner = dead_owner();
    if (c.owner == pid_reused) r.owner.start += 1;
    r.browser = browser.stamp();
    const std::string text = record::to_text(r);
    const fs::path elsewhere = dir / "elsewhere.json";
    std::optional<FifoFeeder> feeder;
    switch (c.file) {
      case own_file:
        atomic_write_file(record_file, text);
        break;
      case symlink:
        atomic_write_file(elsewhere, text);
        fs::create_symlink(elsewhere, record_file);
        break;
      case fifo:
        ASSERT_EQ(::mkfifo(record_file.c_str(), 0600), 0);
        // A start that waited on the FIFO would get the record after 20 s.
        feeder.emplace(record_file, text, 20);
        break;
      case other_users_file:
        atomic_write_file(record_file, text);
        ASSERT_EQ(::chown(record_file.c_str(), kNobody, kNobody), 0);
        break;
    }

    BrowserManager m;
    CapturePrinter out;
    std::string error;
    try {
      m.initialize("shared", profile, true);
    } catch (const BrowserError& e) {
      error = e.what();
    }
    if (feeder) {
      EXPECT_FALSE(feeder->stop()) << "the start waited on the FIFO";
    }
    EXPECT_EQ(procs::is_running(driver.pid()), !c.driver_ended);
    EXPECT_EQ(procs::is_running(browser.pid()), !c.browser_ended);
    const std::string line = "Ended a browser left running on " + profile.string() + " by process " +
                             std::to_string(r.owner.pid) + ", which no longer runs";
    EXPECT_EQ(out.lines(), c.driver_ended || c.browser_ended ? std::vector<std::string>{line}
                                                              : std::vector<std::string>{});
    if (c.owner == runs) {
      EXPECT_NE(error.find("is in use by a running browser (process " + std::to_string(browser.pid()) + ")"),
                std::string::npos)
          << error;
      EXPECT_EQ(m.session(), nullptr);
      EXPECT_EQ(read_file(record_file), text);  // the owner's record stays
      fs::remove(record_file);
      continue;
    }
    ASSERT_EQ(error, "");
    // The new browser's record replaced the old one (a link itself, not what it named),
    // and goes with the browser.
    EXPECT_FALSE(fs::is_symlink(record_file));
    auto now = record::from_text(read_file(record_file).value_or(""));
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->owner, record::stamp_of(::getpid()).value());
    EXPECT_EQ(now->driver.pid, m.process_group());
    m.shutdown();
    EXPECT_FALSE(fs::exists(record_file));
    if (c.file == symlink) {
      EXPECT_EQ(read_file(elsewhere), text);  // what the link named is untouched
    }
    fs::remove(elsewhere);
  }
}

// Run by the test below as another user: a start on the profile that VG_LEFT_PROFILE names.
TEST(LeftBrowser, DISABLED_StartOnTheProfile) {
  testsupport::test_environment();
  BrowserOptions options;
  options.shutdown_grace = 1;
  BrowserManager m(options);
  try {
    m.initialize("shared", std::getenv("VG_LEFT_PROFILE"), true);
    std::printf("started\n");
  } catch (const BrowserError& e) {
    std::printf("error: %s\n", e.what());
  }
}

// A left browser whose processes cannot be ended (here: another user's) is not reported
// as ended: the start says which remain and refuses the profile as in use.
TEST(LeftBrowser, ProcessesThatDoNotEndKeepTheProfileInUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the start as another user";
  testsupport::test_environment();
  TempDir dir("left-browser-stays");
  const fs::path profile = dir / "profile";
  fs::create_directories(profile);
  ASSERT_EQ(::chown(profile.c_str(), kNobody, kNobody), 0);
  // The "browser" runs as root: the start, as nobody, cannot signal it.
  Fake browser({"/bin/sh", "-c", "sleep 60; :", "sh", "--user-data-dir=" + profile.string()});
  record::BrowserRecord r = record::new_record(profile, "/usr/bin/chromedriver", dead_owner());
  r.owner = dead_owner();
  r.browser = browser.stamp();
  const fs::path record_file = record::record_path(profile);
  atomic_write_file(record_file, record::to_text(r), 0600);
  ASSERT_EQ(::chown(record_file.c_str(), kNobody, kNobody), 0);

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  ::setenv("VG_LEFT_PROFILE", profile.c_str(), 1);
  const auto out = procs::program_output({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
                                          "--gtest_also_run_disabled_tests",
                                          "--gtest_filter=LeftBrowser.DISABLED_StartOnTheProfile"},
                                         60);
  ::unsetenv("VG_LEFT_PROFILE");
  ASSERT_TRUE(out.has_value());
  const std::string pid = std::to_string(browser.pid());
  EXPECT_NE(out->find("\nCould not end the browser left running on " + profile.string() + " by process " +
                      std::to_string(r.owner.pid) + ", which no longer runs: process " + pid + " still runs\n"),
            std::string::npos)
      << *out;
  EXPECT_NE(out->find("\nerror: Browser profile \"" + profile.string() + "\" is in use by a running browser (process " +
                      pid + "); close that browser and try again\n"),
            std::string::npos)
      << *out;
  EXPECT_EQ(out->find("Ended a browser"), std::string::npos) << *out;
  EXPECT_TRUE(procs::is_running(browser.pid()));
  EXPECT_EQ(read_file(record_file), record::to_text(r));  // kept for the next start
}

// A stop request while a left browser that ignores SIGTERM is given its grace: the wait
// ends a short while after the stop, the browser is killed, and the start goes no further.
TEST(LeftBrowser, AStopShortensTheWaitForALeftBrowserToEnd) {
  testsupport::test_environment();
  TempDir dir("left-browser-stop");
  const fs::path profile = dir / "profile";
  fs::create_directories(profile);
  const std::string flag = "--user-data-dir=" + profile.string();
  Fake driver({"/usr/bin/chromedriver", "--port=0"});
  Fake browser({"/bin/sh", "-c", "trap '' TERM; sleep 60; :", "sh", flag});
  record::BrowserRecord r = record::new_record(profile, "/usr/bin/chromedriver", driver.stamp());
  r.owner = dead_owner();
  r.browser = browser.stamp();
  atomic_write_file(record::record_path(profile), record::to_text(r));

  BrowserOptions options;
  options.shutdown_grace = 20;
  BrowserManager m(options);
  CapturePrinter out;
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    common::request_stop(SIGTERM);
  });
  const auto started = std::chrono::steady_clock::now();
  bool stopped = false;
  try {
    m.initialize("shared", profile, true);
  } catch (const StopRequested&) {
    stopped = true;
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stopper.join();
  common::clear_stop_for_tests();
  EXPECT_TRUE(stopped);
  EXPECT_LT(seconds, 0.5 + procs::STOP_GRACE_SECONDS + 2) << "the grace of " << options.shutdown_grace << " s ran out";
  EXPECT_FALSE(procs::is_running(browser.pid()));
  EXPECT_FALSE(procs::is_running(driver.pid()));
  EXPECT_TRUE(m.process_group() < 0) << "a browser was started after the stop";
}

}  // namespace
}  // namespace vellumgrid::common::browser
