// The sync lock and the daemon's PID file naming a process of another user (a PID reused
// after a reboot): the program, run as an unprivileged user against files naming pid 1,
// may not probe that process. `run`, `daemon` and `status` all call such a file stale.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/env.hpp"
#include "common/process.hpp"
#include "sync_home.hpp"

extern char** environ;

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNobody = "65534";

fs::path program() { return fs::path(VG_BINARY_DIR) / "src" / "syncctl" / "vellumgrid-sync"; }

class ForeignPidTest : public vgsync::SyncHomeTest {
protected:
  void SetUp() override {
    SyncHomeTest::SetUp();
    if (::geteuid() != 0 || !common::find_program("setpriv"))
      GTEST_SKIP() << "needs root and setpriv to run the program as another user; not checked here";
    common::set_env("VELLUMGRID_WORKSPACE_ID", "ws-1");
    common::set_env("VELLUMGRID_PLATFORM_NAME", "Linux");
    common::set_env("HOME", (home() / "user").string());
    fs::create_directories(home() / "user");
    write(paths().SYNC_LOCK_PATH, "1");
    write(paths().PID_FILE_PATH, "1\n");
    give_home_to_nobody();
  }

  void give_home_to_nobody() const {
    for (const auto& e : fs::recursive_directory_iterator(home())) ::lchown(e.path().c_str(), 65534, 65534);
    ::chown(home().c_str(), 65534, 65534);
  }

  // The program as user and group 65534, without root's groups.
  static std::vector<std::string> as_nobody(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"setpriv", std::string("--reuid=") + kNobody,
                                     std::string("--regid=") + kNobody, "--clear-groups", program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

TEST_F(ForeignPidTest, LockNamingAnotherUsersProcessIsTakenOver) {
  const auto r = common::run_process(as_nobody({"run"}), {.input = std::nullopt, .check = false, .capture = true,
                                                          .timeout_seconds = 60});
  // The cycle ran (and found no network on the closed loopback port).
  EXPECT_EQ(r.out.find("Another sync is already running"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("Network is not available"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_FALSE(fs::exists(paths().SYNC_LOCK_PATH)) << "the lock is given back";
}

TEST_F(ForeignPidTest, DaemonAndStatusBothCallThePidFileStale) {
  const auto status = common::run_process(as_nobody({"status"}));
  EXPECT_NE(status.out.find("\nDaemon: stale PID file (pid 1 not running)\n"), std::string::npos) << status.out;

  const fs::path out = home() / "daemon.out";
  std::vector<std::string> argv = as_nobody({"daemon"});
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  // The daemon takes the file over and runs its first cycle.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read(out).find("until next sync...") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read(paths().PID_FILE_PATH), std::to_string(pid) + "\n") << read(out);
  ::kill(pid, SIGTERM);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << read(out);
  EXPECT_NE(read(out).find("Sync daemon started"), std::string::npos) << read(out);
  EXPECT_FALSE(fs::exists(paths().PID_FILE_PATH));
}

}  // namespace
}  // namespace vellumgrid::syncctl
