// The browser manager on real Chromium: processes, profile locks, versions, crashes,
// the interaction lock and its helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/interrupt.hpp"
#include "support/web/browser_test.hpp"

namespace vellumgrid::common::browser {
namespace {

using testsupport::BrowserTest;
using testsupport::processes_using_profile;
using testsupport::TempDir;
namespace fs = std::filesystem;

// The buffer starts zero-filled and gethostname gets one byte less than its size, so even a
// cut-off name ends in a null byte. The stale-lock test puts this name in front of a process id to
// build a lock of this machine.
std::string host_name() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// The browser process itself (its helpers carry --type=).
std::vector<procs::ProcInfo> main_browsers(const fs::path& profile) {
  std::vector<procs::ProcInfo> out;
  // An argument that begins with --type= marks a helper. rfind with position 0 can match only at
  // the start, so a path that merely contains the text does not count.
  for (auto& p : processes_using_profile(profile)) {
    bool helper = false;
    for (const auto& a : p.argv) helper = helper || a.rfind("--type=", 0) == 0;
    if (!helper) out.push_back(p);
  }
  return out;
}

// Gives the id of a process that has just ended. The child leaves with _exit, so it runs none of
// the test program's exit handlers. waitpid then reaps it; without that a zombie would keep the id
// in the process table, and it would still look taken.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::string overlay_text(Session& s) {
  // The script returns null when the page has no banner, and that becomes an empty string here.
  // The tests therefore compare with "" to say that no banner is there.
  json v = s.execute_script("var d = document.getElementById('vellumgrid-agent-overlay'); return d ? d.textContent : null;");
  return v.is_string() ? v.get<std::string>() : "";
}

// For tests that build their own BrowserManager, often several or with special options. Managers
// declared in a test body are destroyed before the fixture's members, so each browser's manager
// goes before the temporary directory and the page server do.
class BrowserManagerTest : public ::testing::Test {
protected:
  void SetUp() override { testsupport::test_environment(); }
  TempDir dir{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  testsupport::FixtureServer server;
};

// ---- processes and reuse -------------------------------------------------------------

TEST_F(BrowserTest, InitializeReusesTheRunningBrowser) {
  Session* first = &driver();
  // Id and group are copied by value, because the later checks compare them after the old session
  // has been replaced.
  const std::string id = first->session_id();
  const long group = browser().process_group();
  // Only the label differs from the running browser's set-up, and a new label alone must not cost
  // a restart. The later call changes the download directory, which must.
  Session& again = browser().initialize("another-label", profile_dir(), true, download_dir());
  EXPECT_EQ(&again, first);
  EXPECT_EQ(again.session_id(), id);
  EXPECT_EQ(browser().process_group(), group);
  EXPECT_EQ(main_browsers(profile_dir()).size(), 1u);

  // Other arguments: the old browser goes, a new one comes.
  Session& other = browser().initialize("x", profile_dir(), true, temp_dir() / "elsewhere");
  EXPECT_NE(other.session_id(), id);
  // The old process group has to be empty by the time initialize returns, not merely told to end.
  EXPECT_TRUE(procs::running_members(static_cast<pid_t>(group)).empty());
  EXPECT_EQ(main_browsers(profile_dir()).size(), 1u);
}

TEST_F(BrowserManagerTest, ShutdownLeavesNothingAndFreesTheProfileAtOnce) {
  const fs::path profile = dir / "profile";
  BrowserManager never_started;
  never_started.shutdown();  // harmless

  BrowserManager a;
  a.initialize("shared", profile, true);
  a.session()->get(server.url("/browser/basic.html"));
  const long group = a.process_group();
  ASSERT_GT(group, 0);
  // Members must be seen before the shutdown, or the same query coming back empty afterwards would
  // prove nothing.
  EXPECT_FALSE(procs::running_members(static_cast<pid_t>(group)).empty());
  a.shutdown();
  EXPECT_TRUE(procs::running_members(static_cast<pid_t>(group)).empty());
  EXPECT_TRUE(processes_using_profile(profile).empty());
  // The lock is a symbolic link whose target is text such as host-4242, not a real file.
  // fs::exists would follow it and report false even for a lock left behind, so the link itself is
  // tested.
  EXPECT_FALSE(fs::is_symlink(profile / "SingletonLock"));
  EXPECT_EQ(a.session(), nullptr);
  EXPECT_EQ(a.process_group(), -1);
  a.shutdown();  // twice is harmless

  // The first manager is still in scope here, so the profile must have been freed by shutdown and
  // not by a destructor.
  BrowserManager b;  // the next manager starts on the same profile right away
  b.initialize("sync-headless", profile, true);
  b.session()->get(server.url("/browser/basic.html"));
  EXPECT_EQ(b.session()->title(), "Basic");
}

// The browser, or chromedriver, dies under a running session.
TEST_F(BrowserManagerTest, AGoneBrowserGivesATypedErrorAndTheNextInitializeStartsAfresh) {
  const char* victims[] = {"browser", "chromedriver"};
  for (const std::string victim : victims) {
    SCOPED_TRACE(victim);
    const fs::path profile = dir / ("profile-" + victim);
    BrowserOptions options;
    // The restart must take under 60 seconds, half of this grace period, so a manager that waits
    // for a dead process to close politely fails the time check.
    options.shutdown_grace = 120;  // waiting it out would show
    BrowserManager m(options);
    Session& s = m.initialize("calendly", profile, true);
    s.get(server.url("/browser/basic.html"));
    const std::string old_id = s.session_id();
    const long old_group = m.process_group();
    const auto& caps = s.capabilities();
    ASSERT_TRUE(caps.contains("goog:processID"));
    const pid_t browser_pid = caps["goog:processID"].get<pid_t>();
    // The group number doubles as chromedriver's process id, since chromedriver leads its group.
    // The browser's own id comes from the session's capabilities and is copied, as those belong to
    // the session that initialize replaces.
    const pid_t target = victim == "browser" ? browser_pid : static_cast<pid_t>(old_group);
    ASSERT_EQ(::kill(target, SIGKILL), 0);
    // kill returns before the process is really gone, so this polls up to 200 times at 10 ms,
    // about two seconds. Otherwise the next command might still find a living browser.
    for (int i = 0; i < 200 && procs::is_running(target); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    EXPECT_THROW(s.get(server.url("/browser/other.html")), BrowserGoneError);

    const auto before = std::chrono::steady_clock::now();
    // Same label, profile and mode as before: with a live browser this would be reuse, so the
    // manager has to notice that the session is dead. Whichever of the two programs survived must
    // be ended too, which the group and process checks below confirm.
    Session& fresh = m.initialize("calendly", profile, true);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60)) << "waited out the grace period";
    EXPECT_NE(fresh.session_id(), old_id);
    fresh.get(server.url("/browser/other.html"));
    EXPECT_EQ(fresh.title(), "Other");
    EXPECT_TRUE(procs::running_members(static_cast<pid_t>(old_group)).empty());
    EXPECT_FALSE(procs::is_running(browser_pid));
    EXPECT_EQ(main_browsers(profile).size(), 1u);
  }
}

TEST_F(BrowserManagerTest, HeadlessVariableForcesAWindowlessBrowser) {
  ::setenv("VELLUMGRID_BROWSER_HEADLESS", "1", 1);
  // The variable belongs to the whole test process, so it is unset on both ways out, normal and by
  // exception. Left set, it would turn later tests headless. Rethrowing lets gtest still report
  // the failure.
  BrowserManager m;
  const fs::path profile = dir / "profile";
  try {
    m.initialize("shared", profile, /*headless=*/false);
  } catch (...) {
    ::unsetenv("VELLUMGRID_BROWSER_HEADLESS");
    throw;
  }
  ::unsetenv("VELLUMGRID_BROWSER_HEADLESS");
  auto browsers = main_browsers(profile);
  // A fatal check, because the next line reads element 0.
  ASSERT_EQ(browsers.size(), 1u);
  EXPECT_NE(std::find(browsers[0].argv.begin(), browsers[0].argv.end(), "--headless=new"), browsers[0].argv.end());
}

TEST_F(BrowserManagerTest, AWindowWithoutADisplayIsExplained) {
  // Both display variables are saved so they can be put back, and one that was unset at the start
  // stays unset. The headless variable is removed too: it would override the false passed below,
  // and no window would be asked for.
  const auto display = get_env("DISPLAY");
  const auto wayland = get_env("WAYLAND_DISPLAY");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("VELLUMGRID_BROWSER_HEADLESS");
  BrowserManager m;
  // Stays empty if nothing is thrown, so the search for the expected text then fails. Only
  // BrowserError is caught, and the environment is restored before anything is checked.
  std::string message;
  try {
    m.initialize("shared", dir / "profile", /*headless=*/false);
  } catch (const BrowserError& e) {
    message = e.what();
  }
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
  if (wayland) ::setenv("WAYLAND_DISPLAY", wayland->c_str(), 1);
  EXPECT_NE(message.find("DISPLAY is not set"), std::string::npos) << message;
  EXPECT_EQ(m.session(), nullptr);
  EXPECT_TRUE(processes_using_profile(dir / "profile").empty());
}

// ---- profile locks -------------------------------------------------------------------

TEST_F(BrowserManagerTest, StaleProfileLocksOfThisHostAreCleared) {
  struct Case {
    const char* name;
    long pid;
  };
  // Two ways a lock goes stale: its process has ended, or its number now belongs to something
  // else. The second case uses this test program's own id, which is certainly alive and certainly
  // no browser, so checking for a live process alone would wrongly refuse the profile.
  const Case cases[] = {
      {"browser process gone", dead_pid()},
      {"process id now used by a program that is no browser", ::getpid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path profile = dir / ("profile-" + std::to_string(c.pid));
    fs::create_directories(profile);
    // On host "box" with process 4242 the link target reads box-4242. All three links dangle,
    // which create_symlink allows.
    fs::create_symlink(host_name() + "-" + std::to_string(c.pid), profile / "SingletonLock");
    fs::create_symlink("/tmp/nothing-here/SingletonSocket", profile / "SingletonSocket");
    fs::create_symlink("4242", profile / "SingletonCookie");
    BrowserManager m;
    m.initialize("shared", profile, true);
    m.session()->get(server.url("/browser/basic.html"));
    EXPECT_EQ(m.session()->title(), "Basic");
    EXPECT_EQ(main_browsers(profile).size(), 1u);
  }
}

TEST_F(BrowserManagerTest, AProfileHeldByALiveBrowserIsRefusedWithoutASecondBrowser) {
  const fs::path profile = dir / "profile";
  BrowserManager holder;
  holder.initialize("shared", profile, true);
  // Taken before the second attempt: the error must name this process, and the same process must
  // be the only browser on the profile afterwards.
  const auto before = main_browsers(profile);
  ASSERT_EQ(before.size(), 1u);

  BrowserManager second;
  try {
    second.initialize("sync", profile, true);
    // Reached only when initialize returns normally; without it a missing exception would pass
    // unnoticed.
    ADD_FAILURE() << "a second browser was started on a profile in use";
  } catch (const BrowserError& e) {
    EXPECT_NE(std::string(e.what()).find("in use by a running browser (process " + std::to_string(before[0].pid)),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(second.session(), nullptr);
  EXPECT_EQ(second.process_group(), -1);
  auto after = main_browsers(profile);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].pid, before[0].pid);
  holder.session()->get(server.url("/browser/basic.html"));  // the holder is untouched
  EXPECT_EQ(holder.session()->title(), "Basic");
}

TEST_F(BrowserManagerTest, AProfileLockedFromAnotherComputerIsLeftAlone) {
  const fs::path profile = dir / "profile";
  fs::create_directories(profile);
  // The host name itself contains a hyphen, so the target must be split at the last one: host
  // workstation-elsewhere, process 4242. The expected message holds the name without the number.
  fs::create_symlink("workstation-elsewhere-4242", profile / "SingletonLock");
  BrowserManager m;
  try {
    m.initialize("shared", profile, true);
    ADD_FAILURE() << "started on a profile locked by another computer";
  } catch (const BrowserError& e) {
    EXPECT_NE(std::string(e.what()).find("another computer (workstation-elsewhere)"), std::string::npos) << e.what();
  }
  // The lock has to survive the refusal, since a process id from another machine says nothing
  // about processes on this one.
  EXPECT_TRUE(fs::is_symlink(profile / "SingletonLock"));
  EXPECT_TRUE(processes_using_profile(profile).empty());
}

// ---- programs and versions -----------------------------------------------------------

fs::path write_script(const fs::path& path, const std::string& body) {
  // The stream is a temporary that closes at the end of this statement. That matters because Linux
  // refuses to execute a file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST_F(BrowserManagerTest, ChromedriverOfAnotherMajorVersionIsNamedWithChromium) {
  const fs::path pid_file = dir / "fake.pid";
  // The fake writes its shell's process id, prints a start-up message for major version 120 and
  // then becomes sleep. exec keeps the process id, so the file still names the right process when
  // the test looks for leftovers.
  const fs::path fake = write_script(dir / "chromedriver",
                                     "echo $$ > '" + pid_file.string() + "'\n"
                                     "echo 'Starting ChromeDriver 120.0.6099.71 (0123abcd-refs/branch-heads/6099@{#1}) on port 0'\n"
                                     "echo 'Only local connections are allowed.'\n"
                                     "exec sleep 60\n");
  BrowserOptions options;
  options.chromedriver = fake;
  BrowserManager m(options);
  try {
    m.initialize("shared", dir / "profile", true);
    ADD_FAILURE() << "no version error";
  } catch (const BrowserError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("chromedriver 120.0.6099.71 (" + fake.string() + ")"), std::string::npos) << msg;
    // Ties the test to the installed Chromium: its major version has to be 156, so this text must
    // change along with an upgrade.
    EXPECT_NE(msg.find("Chromium 156."), std::string::npos) << msg;
    EXPECT_NE(msg.find("(/usr/bin/chromium)"), std::string::npos) << msg;
  }
  std::ifstream in(pid_file);
  long pid = 0;
  in >> pid;
  // A missing or empty file leaves the number at 0, so this also proves that the fake was really
  // started.
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(procs::is_running(static_cast<pid_t>(pid))) << "the fake chromedriver was left running";
  EXPECT_TRUE(processes_using_profile(dir / "profile").empty());
}

// A stop request while chromedriver starts up, or while Chromium's version is read:
// the wait ends at once and neither program is left running.
TEST_F(BrowserManagerTest, AStopEndsTheStartUpAndTheVersionProbe) {
  struct Case {
    const char* name;
    bool silent_driver;    // chromedriver never says it started
    bool silent_chromium;  // `chromium --version` never answers
  };
  for (const Case& c : {Case{"chromedriver's start-up", true, false}, Case{"the version probe", false, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path here = dir / (c.silent_driver ? "driver" : "probe");
    fs::create_directories(here);
    BrowserOptions options;
    // Far above the 3 seconds allowed below, so a start-up that ends by its own timeout and not by
    // the stop request is noticed.
    options.start_timeout = 20;
    // Each wrapper records its process id and then execs either sleep, which never answers, or the
    // real program. The recorded id is valid in both cases, and just one of the two programs hangs
    // per case.
    options.chromedriver = write_script(here / "chromedriver",
                                        "echo $$ > '" + (here / "driver.pid").string() + "'\n" +
                                            (c.silent_driver ? std::string("exec sleep 60\n")
                                                             : std::string("exec /usr/bin/chromedriver \"$@\"\n")));
    options.chromium = write_script(here / "chromium",
                                    "echo $$ > '" + (here / "chromium.pid").string() + "'\n" +
                                        (c.silent_chromium ? std::string("exec sleep 60\n")
                                                           : std::string("exec /usr/bin/chromium \"$@\"\n")));
    BrowserManager m(options);
    // The request comes from a second thread because initialize blocks this one. The 700 ms give
    // the start-up time to reach the program that hangs.
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      request_stop(SIGTERM);
    });
    const auto started = std::chrono::steady_clock::now();
    bool stopped = false;
    try {
      m.initialize("shared", here / "profile", true);
    } catch (const StopRequested&) {
      stopped = true;
    } catch (const std::exception& e) {
      // Other exceptions are recorded here and not passed on, so that join is still reached;
      // destroying a thread that has not been joined would end the whole test program.
      ADD_FAILURE() << e.what();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Join first, then clear. The other way round, a late request could be set after the clearing
    // and stop the next case.
    stopper.join();
    clear_stop_for_tests();
    EXPECT_TRUE(stopped);
    // About 0.7 of these seconds pass before the request is made, which leaves a little over two
    // for ending the wait and both programs.
    EXPECT_LT(seconds, 3.0);
    for (const char* name : {"driver.pid", "chromium.pid"}) {
      std::ifstream in(here / name);
      long pid = 0;
      if (!(in >> pid)) continue;  // never started
      EXPECT_FALSE(procs::is_running(static_cast<pid_t>(pid))) << name << " left running";
    }
    EXPECT_TRUE(processes_using_profile(here / "profile").empty());
    EXPECT_LT(m.process_group(), 0);
  }
}

// chromedriver --port=0 now and then finds its IPv6 port number taken on IPv4 and exits.
TEST_F(BrowserManagerTest, ChromedriverThatLostItsPortIsStartedAgain) {
  const fs::path count = dir / "starts";
  // Each start adds a line to the count file. Starts one and two see counts 1 and 2, both below 3,
  // and fail with the port message; start three sees 3 and becomes the real chromedriver.
  const fs::path flaky = write_script(dir / "chromedriver",
                                      "echo x >> '" + count.string() + "'\n"
                                      "if [ $(wc -l < '" + count.string() + "') -lt 3 ]; then\n"
                                      "  echo 'Starting ChromeDriver 156.0.8078.149 (abc) on port 0'\n"
                                      "  echo '[1.1][SEVERE]: bind() failed: Address already in use (98)'\n"
                                      "  echo 'IPv4 port not available. Exiting...'\n"
                                      "  exit 1\n"
                                      "fi\n"
                                      "exec /usr/bin/chromedriver \"$@\"\n");
  BrowserOptions options;
  options.chromedriver = flaky;
  BrowserManager m(options);
  m.initialize("shared", dir / "profile", true);
  m.session()->get(server.url("/browser/basic.html"));
  EXPECT_EQ(m.session()->title(), "Basic");
  std::ifstream in(count);
  // Two refused starts, then the real chromedriver (which may itself lose its port on a
  // busy machine and take one more start).
  EXPECT_GE(std::count(std::istreambuf_iterator<char>(in), {}, '\n'), 3);
}

// chromedriver, and the browser it starts, may outlive this process: they get no
// descriptor of ours (here a pipe opened without close-on-exec, as a library or a
// socket of Asio is) but their standard ones.
TEST_F(BrowserManagerTest, ChromedriverGetsOnlyItsStandardDescriptors) {
  int p[2];
  // Plain pipe sets no close-on-exec flag, so both ends would pass through exec into chromedriver
  // unless the launching code closes them.
  ASSERT_EQ(::pipe(p), 0);
  const fs::path list = dir / "fds";
  BrowserOptions options;
  // bash forks ls with the redirection its own: the list is the shell's descriptors.
  options.chromedriver = write_script(dir / "chromedriver", "exec bash -c 'ls /proc/$$/fd > \"$0\"; true; echo \"cannot bind\"; exit 3' '" +
                                                                list.string() + "'\n");
  BrowserManager m(options);
  // The script exits with status 3 after writing its list, so the start is bound to fail; the test
  // only needs the list.
  EXPECT_THROW(m.initialize("shared", dir / "profile", true), BrowserError);
  ::close(p[0]);
  ::close(p[1]);
  std::ifstream in(list);
  std::vector<std::string> open;
  for (std::string fd; in >> fd;) open.push_back(fd);
  // ls sorts its output, so the names arrive in this order, compared as text. A leaked pipe end
  // would show up as an extra entry.
  EXPECT_EQ(open, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(BrowserManagerTest, MissingOrFailingProgramsGiveClearErrors) {
  struct Case {
    const char* name;
    BrowserOptions options;
    const char* expected;
  };
  // Each set of options spoils one program and leaves the rest at their defaults, so the expected
  // message can come only from that program.
  BrowserOptions no_driver;
  no_driver.chromedriver = dir / "no-such-chromedriver";
  BrowserOptions no_browser;
  no_browser.chromium = dir / "no-such-chromium";
  BrowserOptions dies;
  dies.chromedriver = write_script(dir / "dying-chromedriver", "echo 'cannot bind'\nexit 3\n");
  const Case cases[] = {
      {"no chromedriver", no_driver, "chromedriver not found at"},
      {"no chromium", no_browser, "Chromium not found at"},
      {"chromedriver dies", dies, "ended at start; it said: cannot bind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserManager m(c.options);
    try {
      m.initialize("shared", dir / "profile", true);
      ADD_FAILURE() << "no error";
    } catch (const BrowserError& e) {
      // For the dying chromedriver the expected text includes what the script printed, so its
      // output must be captured and quoted in the error.
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    EXPECT_EQ(m.session(), nullptr);
  }
}

// ---- interaction lock and helpers ----------------------------------------------------

TEST_F(BrowserTest, InteractionLockShowsABannerOnEveryPageUntilUnlocked) {
  driver().get(url("/browser/interact.html"));
  browser().cleanup_stale_overlay();
  // Baseline: without it, a banner left from earlier could be mistaken for the one the lock puts
  // up.
  EXPECT_EQ(overlay_text(driver()), "");

  browser().set_interaction_lock(true);
  EXPECT_TRUE(browser().interaction_locked());
  EXPECT_EQ(overlay_text(driver()), "Vellumgrid agent is working \u2014 please don\u2019t click");

  // The banner sits over the corner button, yet the agent's click reaches the button.
  json overlap = driver().execute_script(R"JS(
    var a = document.getElementById('vellumgrid-agent-overlay').getBoundingClientRect();
    var b = document.getElementById('bottom-right').getBoundingClientRect();
    var x = b.left + b.width / 2, y = b.top + b.height / 2;
    return x >= a.left && x <= a.right && y >= a.top && y <= a.bottom;)JS");
  // The middle of the button lies inside the banner's rectangle. Only then does the click below
  // prove that the banner lets it through.
  EXPECT_EQ(overlap, true);
  driver().find_element(By::id, "bottom-right").click();
  EXPECT_EQ(driver().find_element(By::id, "events").text(), "corner");

  // Screenshots show the page: the banner is hidden for the picture and back after it.
  browser().capture_screenshot((temp_dir() / "before.png").string());
  EXPECT_TRUE(fs::file_size(temp_dir() / "before.png") > 0);
  // An empty inline style means the hiding was undone. The same check follows the failed capture,
  // because the banner must return on the error path too.
  EXPECT_EQ(driver().execute_script("return document.getElementById('vellumgrid-agent-overlay').style.visibility;"), "");
  // A picture that cannot be written is an error, not a silent miss; the banner comes back.
  EXPECT_THROW(browser().capture_screenshot((temp_dir() / "no-such-dir" / "after.png").string()), std::runtime_error);
  EXPECT_EQ(driver().execute_script("return document.getElementById('vellumgrid-agent-overlay').style.visibility;"), "");

  driver().get(url("/browser/other.html"));  // new pages get it too
  EXPECT_NE(overlay_text(driver()), "");

  browser().set_interaction_lock(false);
  EXPECT_FALSE(browser().interaction_locked());
  EXPECT_EQ(overlay_text(driver()), "");
  // Unlocking must also stop the banner from being added to new pages, not just remove it from the
  // current one.
  driver().get(url("/browser/basic.html"));
  EXPECT_EQ(overlay_text(driver()), "");

  // A banner left locked is removed by the clean-up, for later pages as well.
  browser().set_interaction_lock(true);
  browser().cleanup_stale_overlay();
  EXPECT_FALSE(browser().interaction_locked());
  EXPECT_EQ(overlay_text(driver()), "");
  driver().get(url("/browser/other.html"));
  EXPECT_EQ(overlay_text(driver()), "");
}

TEST_F(BrowserManagerTest, LockCallsWithoutABrowserAreHarmless) {
  BrowserManager m;
  m.set_interaction_lock(true);
  m.set_interaction_lock(false);
  m.cleanup_stale_overlay();
  // With no browser, the lock calls do nothing and this one reports false, while navigation and
  // screenshots throw, as their callers could not go on without a page.
  EXPECT_FALSE(m.set_input_value({"input"}, "x"));
  EXPECT_THROW(m.navigate_and_wait("http://127.0.0.1:1/"), BrowserError);
  EXPECT_THROW(m.capture_screenshot((dir / "x.png").string()), BrowserError);
}

TEST_F(BrowserTest, NavigateAndWaitWaitsForTheReadyElement) {
  browser().navigate_and_wait(url("/browser/dynamic.html?delay=300"), std::string("#late"));
  EXPECT_EQ(driver().find_element(By::id, "late").text(), "arrived");
  browser().navigate_and_wait(url("/browser/basic.html"));
  EXPECT_EQ(driver().title(), "Basic");

  use_scaled_clock(0.02);
  // Measured on the same scaled clock that the wait uses; wall time would not show the 5 seconds.
  const double start = clock().monotonic();
  EXPECT_THROW(browser().navigate_and_wait(url("/browser/dynamic.html?delay=600000"), std::string("#late"), 5),
               TimeoutError);
  EXPECT_GE(clock().monotonic() - start, 5.0);
}

TEST_F(BrowserTest, SetInputValuePutsTheTextIntoTheFirstUsableInput) {
  driver().get(url("/browser/interact.html"));
  // Text already in the field shows that set_input_value replaces the content and does not append
  // to it.
  driver().find_element(By::id, "search").send_keys("old text");
  // The first selector matches nothing and the second is not valid CSS. Both must be passed over
  // without an exception so that the third is reached.
  EXPECT_TRUE(browser().set_input_value({"#missing", "[[bad", ".search"}, "ada@example.test"));
  EXPECT_EQ(driver().find_element(By::id, "search").get_property("value"), "ada@example.test");
  EXPECT_EQ(driver().find_element(By::id, "hidden-input").get_property("value"), "");
  EXPECT_EQ(driver().find_element(By::id, "disabled-input").get_property("value"), "");

  EXPECT_FALSE(browser().set_input_value({"#missing", "#hidden-input", "#disabled-input", "[[bad"}, "x"));
}

TEST_F(BrowserTest, WaitForInteractableInContainer) {
  // The reference is kept because the last check reads the clock's record of pauses.
  auto& scaled = use_scaled_clock(0.02);
  driver().get(url("/browser/interact.html"));
  auto row = driver().find_element(By::id, "row");
  struct Case {
    const char* name;
    std::vector<std::string> selectors;
    const char* setup;  // script run first
    // No value means that the wait is expected to run out without finding anything.
    std::optional<std::string> expected_text;
  };
  const Case cases[] = {
      {"disabled button only", {".kebab"}, "", std::nullopt},
      {"button outside the container", {"#menu-button"}, "", std::nullopt},
      {"enabled later", {".kebab"},
       "setTimeout(function () { document.querySelector('.kebab').disabled = false; }, 150);", "Disabled kebab"},
      {"first selector that yields wins", {"#nothing", "[[bad", "button.kebab", "span"},
       "document.querySelector('.kebab').disabled = false;", "Disabled kebab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a disabled button, as the previous one may have enabled it; the
    // case's own script then runs on top of that.
    driver().execute_script("document.querySelector('.kebab').disabled = true;");
    driver().execute_script(c.setup);
    const double start = clock().monotonic();
    auto found = browser().wait_for_interactable_in_container(row, c.selectors, 20);
    if (c.expected_text) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->text(), *c.expected_text);
    } else {
      EXPECT_FALSE(found.has_value());
      // A miss must use the whole 20 seconds, because an element may still become usable until
      // then.
      EXPECT_GE(clock().monotonic() - start, 20.0);
    }
  }
  // A container that left the page: nothing will appear in it, no need to wait.
  driver().execute_script("arguments[0].remove();", json::array({row.to_json()}));
  // Comparing the number of pauses is stricter than timing: a single pause before giving up would
  // already fail.
  const auto pauses_before = scaled.pauses().size();
  EXPECT_FALSE(browser().wait_for_interactable_in_container(row, {"button"}, 20).has_value());
  EXPECT_EQ(scaled.pauses().size(), pauses_before);
}

// ---- the leftover check itself --------------------------------------------------------

void end_groups(const std::vector<procs::ProcInfo>& found) {
  for (const auto& p : found) {
    // The test program's own group is left out, or the clean-up would end the test itself. Groups
    // 0 and 1 are skipped as well: for kill, 0 means the caller's group, and 1 negated means every
    // process it may signal. The single kill below still reaches processes whose group was
    // skipped.
    if (p.pgid > 1 && p.pgid != ::getpgrp()) procs::kill_group(p.pgid);
    ::kill(p.pid, SIGKILL);
  }
}

// Used by the check below: starts a browser and ends the process without shutting it down.
TEST(BrowserProcesses, DISABLED_LeaveABrowserBehind) {
  testsupport::test_environment();
  static testsupport::TempDir dir("left-behind");
  static BrowserManager manager;
  manager.initialize("test", dir / "profile", true);
  // _exit drops buffered output, so it is flushed first for the parent to read. It also runs no
  // destructors, so the manager never shuts its browser down, and that is what this helper is for.
  std::fflush(nullptr);
  ::_exit(0);
}

TEST(BrowserProcesses, TheCheckFindsABrowserThatATestLeftBehind) {
  // The link leads to the running test program, so the child is the same build. The two flags
  // below let it run the disabled test and nothing else.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Without the watcher that would end the browser with the process.
  ::setenv("VELLUMGRID_BROWSER_NO_WATCHER", "1", 1);
  auto r = procs::program_output(
      {self, "--gtest_also_run_disabled_tests", "--gtest_filter=BrowserProcesses.DISABLED_LeaveABrowserBehind"}, 60);
  ::unsetenv("VELLUMGRID_BROWSER_NO_WATCHER");
  ASSERT_TRUE(r.has_value());
  // No settling time here, as the browser is meant to be still running. The last check uses the
  // default, which gives the killed processes time to disappear.
  auto left = testsupport::leftover_test_browsers(/*settle_seconds=*/0);
  EXPECT_FALSE(left.empty()) << *r;
  end_groups(left);
  EXPECT_TRUE(testsupport::leftover_test_browsers().empty());
}

}  // namespace
}  // namespace vellumgrid::common::browser
