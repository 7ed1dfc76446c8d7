// The data-sync daemon as a real process: SIGTERM, SIGINT and SIGHUP while it sleeps and
// while a cycle runs, a second daemon refused, the PID file gone after the stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "common/browser/procs.hpp"
#include "common/env.hpp"
#include "common/process.hpp"
#include "fake_programs.hpp"
#include "syncctl/notify.hpp"
#include "silent_resolver.hpp"
#include "sync_home.hpp"

extern char** environ;

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string kDash = "\xE2\x80\x94";

fs::path program() { return fs::path(VG_BINARY_DIR) / "src" / "syncctl" / "vellumgrid-sync"; }

// `vellumgrid-sync daemon` (or the command line `args`) with both output streams in one file.
class DaemonProcess {
public:
  explicit DaemonProcess(const fs::path& out, std::vector<std::string> args = {program().string(), "daemon"}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Whatever the test runner was started with (nohup), the daemon starts from the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~DaemonProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Never to -1 (every process) when it could not be started.
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status (negative: the signal that ended it), or nullopt while it still runs.
  std::optional<int> wait_exit(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

private:
  pid_t pid_ = -1;
};

// A loopback port that accepts connections (the kernel completes them): the network probe
// finds the network up.
class Listener {
public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port whose queue of connections is full: a new connection is never completed
// (the kernel drops its SYN), so a connect waits out its whole time limit.
class FullListener {
public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the queue fills
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

class DaemonTest : public vgsync::SyncHomeTest {
protected:
  void SetUp() override {
    SyncHomeTest::SetUp();
    common::set_env("VELLUMGRID_WORKSPACE_ID", "ws-1");
    common::set_env("VELLUMGRID_PLATFORM_NAME", "Linux");
    fakes_ = std::make_unique<vgsync::FakePrograms>();
    out_ = home() / "daemon.out";
  }
  void TearDown() override {
    fakes_.reset();
    SyncHomeTest::TearDown();
  }
  std::string output() const { return read(out_); }
  Lines output_lines() const {
    Lines lines;
    std::stringstream ss(output());
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
  }
  // Waits (real time, generously: the suite runs in parallel) until `ready` holds.
  static bool eventually(const std::function<bool()>& ready, double seconds = 30) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
  }
  bool printed(const std::string& text, double seconds = 30) const {
    return eventually([&] { return output().find(text) != std::string::npos; }, seconds);
  }
  static std::size_t position(const Lines& lines, const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return i;
    }
    return lines.size();
  }

  std::unique_ptr<vgsync::FakePrograms> fakes_;
  fs::path out_;
};

TEST_F(DaemonTest, NoWorkspaceRefusesWithoutTouchingThePidFile) {
  common::unset_env("VELLUMGRID_WORKSPACE_ID");
  const auto r = common::run_process({program().string(), "daemon"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "ERROR: VELLUMGRID_WORKSPACE_ID not set. Run 'vellumgrid-sync setup'.\n");
  EXPECT_FALSE(fs::exists(paths().PID_FILE_PATH));
}

TEST_F(DaemonTest, SignalDuringTheSleepStopsAtOnce) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP");
    DaemonProcess daemon(out_);
    ASSERT_TRUE(printed("until next sync...")) << output();
    EXPECT_EQ(read(paths().PID_FILE_PATH), std::to_string(daemon.pid()) + "\n");

    // A second daemon is refused, silently.
    const auto second = common::run_process({program().string(), "daemon"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.out + second.err, "");
    EXPECT_EQ(read(paths().PID_FILE_PATH), std::to_string(daemon.pid()) + "\n");

    // The retry interval is 900 s: only the signal can end this wait in time.
    daemon.signal(sig);
    EXPECT_EQ(daemon.wait_exit(30), 0);
    EXPECT_EQ(output_lines(),
              (Lines{"Sync daemon started (interval: 86400s (24h), retry: 900s (15m)). Press Ctrl+C to stop.", "",
                     "-- sync cycle 1 --", "Network is not available " + kDash + " sync skipped.",
                     "Sync failed " + kDash + " retrying in 900s (15m) instead of 86400s (24h)",
                     "Sleeping 900s (15m) until next sync...", "", "Received shutdown signal, stopping daemon...",
                     "Daemon stopped."}));
    EXPECT_FALSE(fs::exists(paths().PID_FILE_PATH));
  }
}

TEST_F(DaemonTest, SignalDuringACycleEndsItAtItsNextStep) {
  // The cycle finds the network and shows its start notification, which waits until the
  // test lets it go. Had it gone on, it would have failed on the browser profile, which
  // is held by another computer.
  Listener listener;
  common::set_env("VELLUMGRID_NETWORK_PROBE_PORT", std::to_string(listener.port()));
  const fs::path started = home() / "notification-shown";
  const fs::path go = home() / "go";
  common::set_env("VG_STARTED", started.string());
  common::set_env("VG_GO", go.string());
  fakes_->install("notify-send", 0, "touch \"$VG_STARTED\"; while [ ! -e \"$VG_GO\" ]; do sleep 0.01; done");
  fs::create_directories(home() / "browser-profile");
  fs::create_symlink("elsewhere.example-4242", home() / "browser-profile" / "SingletonLock");

  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP");
    std::error_code ec;
    fs::remove(started, ec);
    fs::remove(go, ec);
    DaemonProcess daemon(out_);
    ASSERT_TRUE(eventually([&] { return fs::exists(started); })) << output();
    daemon.signal(sig);
    // The loop takes the signal at once, while the worker still runs the cycle.
    ASSERT_TRUE(printed("Received shutdown signal, stopping daemon...")) << output();
    EXPECT_TRUE(fs::exists(paths().SYNC_LOCK_PATH)) << "the cycle still runs";
    write(go, "");
    EXPECT_EQ(daemon.wait_exit(30), 0) << output();

    // The cycle ended at its next step: no browser, no error, no retry, no sleep.
    const Lines lines = output_lines();
    const std::size_t notice = position(lines, "Received shutdown signal");
    ASSERT_LT(notice, lines.size()) << output();
    EXPECT_LT(position(lines, "Running in headless mode: Calendly, Linear"), notice);
    EXPECT_EQ(Lines(lines.begin() + static_cast<long>(notice) + 1, lines.end()), (Lines{"Daemon stopped."}))
        << output();
    EXPECT_EQ(output().find("Sync cycle error"), std::string::npos) << output();
    EXPECT_EQ(output().find("Sleeping"), std::string::npos) << output();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "-- sync cycle 1 --"), 1);
    EXPECT_EQ(position(lines, "-- sync cycle 2 --"), lines.size());
    EXPECT_FALSE(fs::exists(paths().PID_FILE_PATH));
    EXPECT_FALSE(fs::exists(paths().SYNC_LOCK_PATH));
  }
}

TEST_F(DaemonTest, RetryIntervalAfterAFailureTheSyncIntervalAfterASkippedCycle) {
  // 1000 s of the program's waiting take one real second.
  common::set_env("VELLUMGRID_TEST_CLOCK_SCALE", "0.001");
  common::set_env("VELLUMGRID_SYNC_RETRY_INTERVAL_SECONDS", "1000");
  DaemonProcess daemon(out_);
  ASSERT_TRUE(printed("Sleeping 1000s (16m) until next sync...")) << output();
  // Another process holds the sync lock from now on: the next cycle is skipped, which
  // counts as a success.
  vgsync::Child holder({"sleep", "60"});
  write(paths().SYNC_LOCK_PATH, std::to_string(holder.pid()));
  ASSERT_TRUE(printed("Sleeping 86400s (24h) until next sync...")) << output();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(30), 0);

  const Lines lines = output_lines();
  const std::size_t second = position(lines, "-- sync cycle 2 --");
  ASSERT_LT(second, lines.size()) << output();
  const std::size_t skipped = position(lines, "Another sync is already running (pid " + std::to_string(holder.pid()));
  ASSERT_LT(skipped, lines.size()) << output();
  EXPECT_LT(second, skipped);
  EXPECT_EQ(lines[skipped - 1].rfind("-- sync cycle ", 0), 0u);
  EXPECT_EQ(lines[skipped + 1], "Sleeping 86400s (24h) until next sync...");
  // Cycles are numbered from 1 without a gap.
  std::size_t n = 0;
  for (const auto& line : lines) {
    if (line.rfind("-- sync cycle ", 0) == 0) {
      EXPECT_EQ(line, "-- sync cycle " + std::to_string(++n) + " --");
    }
  }
  EXPECT_EQ(lines.back(), "Daemon stopped.");
  EXPECT_EQ(read(paths().SYNC_LOCK_PATH), std::to_string(holder.pid())) << "another process's lock stays";
  EXPECT_FALSE(fs::exists(paths().PID_FILE_PATH));
}

// The network check under a name server that never answers (the lookup would end after
// about 20 s) and at a port that never completes a connection (5 s): a stop ends either
// wait at once, and nothing is recorded about the network.
TEST_F(DaemonTest, AStopEndsTheNetworkCheckInItsLookupAndInItsConnect) {
  vgtest::SilentResolver net(2);
  if (!net.available()) GTEST_SKIP() << net.why_not();
  FullListener full;
  const std::string name = "probe.vellumgrid.test";
  for (const std::string where : {"lookup", "connect"}) {
    for (const std::string command : {"run", "daemon"}) {
      SCOPED_TRACE(command + " stopped in the network check's " + where);
      std::error_code ec;
      fs::remove(paths().AUDIT_LOG_PATH, ec);
      if (where == "lookup") {
        common::set_env("VELLUMGRID_NETWORK_PROBE_HOST", name);
        common::set_env("VELLUMGRID_NETWORK_PROBE_PORT", "443");
      } else {
        common::set_env("VELLUMGRID_NETWORK_PROBE_HOST", "127.0.0.1");
        common::set_env("VELLUMGRID_NETWORK_PROBE_PORT", std::to_string(full.port()));
      }
      const std::size_t asked_before = net.queries().size();
      DaemonProcess child(out_, net.wrap({program().string(), command}));
      const auto in_the_check = [&] {
        if (where == "connect") return fs::exists(paths().SYNC_LOCK_PATH);
        const auto q = net.queries();
        return std::count(q.begin() + static_cast<std::ptrdiff_t>(asked_before), q.end(), name) > 0;
      };
      ASSERT_TRUE(eventually(in_the_check)) << output();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto signalled = std::chrono::steady_clock::now();
      child.signal(SIGTERM);
      const auto status = child.wait_exit(25);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
      std::printf("[ measured ] %s, stopped in the network check's %s: %.2f s to exit\n", command.c_str(),
                  where.c_str(), seconds);
      ASSERT_TRUE(status) << output();
      EXPECT_LT(seconds, 2) << output();
      if (command == "run") {
        EXPECT_EQ(*status, -SIGTERM) << output();
      } else {
        EXPECT_EQ(*status, 0) << output();
        EXPECT_EQ(output_lines().back(), "Daemon stopped.") << output();
        EXPECT_FALSE(fs::exists(paths().PID_FILE_PATH));
      }
      EXPECT_EQ(output().find("Network is not available"), std::string::npos) << output();
      EXPECT_FALSE(fs::exists(paths().AUDIT_LOG_PATH)) << read(paths().AUDIT_LOG_PATH);
      EXPECT_FALSE(fs::exists(paths().SYNC_LOCK_PATH));
    }
  }
}

// A notifier that never returns: without a stop it is ended after its time limit and the
// cycle goes on (here to a browser that cannot start); after one signal it is given the
// stop's few seconds, after a second one none. The notifier is a wrapper that runs the
// real one as its child (which ignores SIGTERM): nothing of its process group is left.
// It holds no descriptor of the program's but its standard ones.
TEST_F(DaemonTest, ANotifierThatNeverReturnsIsEndedInTimeAndSoonerAfterAStop) {
  Listener listener;
  common::set_env("VELLUMGRID_NETWORK_PROBE_PORT", std::to_string(listener.port()));
  const fs::path started = home() / "notification-shown";
  const fs::path ids = home() / "notifier-ids", fds = home() / "notifier-fds", child_pid = home() / "notifier-child";
  common::set_env("VG_STARTED", started.string());
  fakes_->install("notify-send", 0,
                  "touch \"$VG_STARTED\"\n"
                  "echo $$ $(cut -d' ' -f5 /proc/$$/stat) > '" + ids.string() + "'\n"
                  "ls /proc/$$/fd > '" + fds.string() + "'\n"
                  "sh -c 'trap \"\" TERM; echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 30' '" +
                      child_pid.string() + "'\n"
                  "echo 'the real notifier ended'");
  fs::create_directories(home() / "browser-profile");
  fs::create_symlink("elsewhere.example-4242", home() / "browser-profile" / "SingletonLock");
  struct Case {
    std::string command;
    std::vector<int> signals;
    double at_least, below;  // seconds from the first signal (else the notifier's start) to the end
  };
  const Case cases[] = {{"run", {}, NOTIFY_TIMEOUT_SECONDS - 0.5, NOTIFY_TIMEOUT_SECONDS + 10},
                        {"run", {SIGTERM}, 0, 4.5},
                        {"run", {SIGINT, SIGTERM}, 0, 1.5},
                        {"daemon", {SIGTERM}, 0, 4.5},
                        {"daemon", {SIGTERM, SIGHUP}, 0, 1.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " with " + std::to_string(c.signals.size()) + " signal(s)");
    std::error_code ec;
    fs::remove(started, ec);
    fs::remove(child_pid, ec);
    DaemonProcess child(out_, {program().string(), c.command});
    ASSERT_TRUE(eventually([&] { return fs::exists(started); })) << output();
    auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return fs::exists(child_pid); })) << output();
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (i == 0) from = std::chrono::steady_clock::now();
      child.signal(c.signals[i]);
    }
    const auto status = child.wait_exit(40);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    std::printf("[ measured ] %s, %zu signal(s) while the notifier hangs: %.2f s to exit\n", c.command.c_str(),
                c.signals.size(), seconds);
    ASSERT_TRUE(status) << output();
    EXPECT_GE(seconds, c.at_least) << output();
    EXPECT_LT(seconds, c.below) << output();
    if (c.signals.empty()) {
      EXPECT_GE(*status, 0) << output();
      EXPECT_NE(output().find("Running in headless mode: Calendly, Linear"), std::string::npos) << output();
    } else if (c.command == "run") {
      EXPECT_EQ(*status, -c.signals.front()) << output();
    } else {
      EXPECT_EQ(*status, 0) << output();
      EXPECT_EQ(output_lines().back(), "Daemon stopped.") << output();
      EXPECT_FALSE(fs::exists(paths().PID_FILE_PATH));
    }
    EXPECT_FALSE(fs::exists(paths().SYNC_LOCK_PATH));

    long notifier = 0, group = 0, real = 0;
    std::istringstream(read(ids)) >> notifier >> group;
    std::istringstream(read(child_pid)) >> real;
    ASSERT_GT(real, 0);
    EXPECT_EQ(group, notifier) << "the notifier leads a process group of its own";
    EXPECT_TRUE(eventually([&] { return common::browser::procs::running_members(static_cast<pid_t>(group)).empty(); }, 5));
    if (!eventually([&] { return !common::browser::procs::is_running(static_cast<pid_t>(real)); }, 5)) {
      ADD_FAILURE() << "the notifier's child was left running";
      ::kill(static_cast<pid_t>(real), SIGKILL);
    }
    Lines open;
    std::stringstream listing(read(fds));
    for (std::string fd; listing >> fd;) {
      if (fd != "255") open.push_back(fd);  // bash's own, for the script it reads
    }
    EXPECT_EQ(open, (Lines{"0", "1", "2"}));
  }
}

}  // namespace
}  // namespace vellumgrid::syncctl
