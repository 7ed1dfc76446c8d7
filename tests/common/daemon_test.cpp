#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "common/daemon.hpp"
#include "common/fsutil.hpp"
#include "test_tmpdir.hpp"

using namespace vellumgrid::common;
namespace fs = std::filesystem;

namespace {

// The id of a process that has just ended (and been reaped).
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return pid;
}

std::string self_text() { return std::to_string(::getpid()); }

std::string trimmed(std::optional<std::string> s) {
  std::string t = s.value_or("<missing>");
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

TEST(PidFile, TakeAndRelease) {
  vgtest::TempDir dir;
  const auto p = dir / "home" / "agent-daemon.pid";  // folder created on demand
  ASSERT_TRUE(acquire_pid_file(p));
  EXPECT_EQ(trimmed(read_file(p)), self_text());
  EXPECT_TRUE(acquire_pid_file(p));  // already ours
  release_pid_file(p);
  EXPECT_FALSE(fs::exists(p));
  release_pid_file(p);  // nothing left: no error
  int entries = 0;
  for (auto& e : fs::directory_iterator(p.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 0);  // no temp files left behind
}

TEST(PidFile, StaleFilesAreReplaced) {
  vgtest::TempDir dir;
  const auto p = dir / "d.pid";
  const std::pair<const char*, std::string> cases[] = {
      {"dead process", std::to_string(dead_pid()) + "\n"},
      {"zero", "0"},
      {"negative", "-5\n"},
      {"garbage", "not a pid"},
      {"empty", ""},
      {"number with junk", "12abc"},
  };
  for (const auto& [name, content] : cases) {
    atomic_write_file(p, content);
    EXPECT_TRUE(acquire_pid_file(p)) << name;
    EXPECT_EQ(trimmed(read_file(p)), self_text()) << name;
    release_pid_file(p);
  }
}

TEST(PidFile, LiveHolderIsRespected) {
  vgtest::TempDir dir;
  const auto p = dir / "d.pid";
  // Our parent is alive and not us.
  const std::string holder = std::to_string(::getppid()) + "\n";
  atomic_write_file(p, holder);
  EXPECT_FALSE(acquire_pid_file(p));
  release_pid_file(p);  // not ours: stays
  EXPECT_EQ(read_file(p), holder);
  // A process we may not signal still exists (pid 1).
  atomic_write_file(p, "1");
  EXPECT_FALSE(acquire_pid_file(p));
}

// Forks `n` processes that wait at a barrier, all call acquire_pid_file at once, report
// the result and stay alive until told, so losers see a live winner.
int race(const fs::path& p, int n) {
  int go[2], results[2], done[2];
  if (::pipe(go) || ::pipe(results) || ::pipe(done)) return -1;
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(results[0]);
      ::close(done[1]);
      char c;
      (void)::read(go[0], &c, 1);  // EOF when the parent opens the barrier
      char r = 'x';
      try {
        r = acquire_pid_file(p) ? 'W' : 'L';
      } catch (...) {
      }
      (void)::write(results[1], &r, 1);
      (void)::read(done[0], &c, 1);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(results[1]);
  ::close(done[0]);
  ::close(go[1]);  // all start together
  int winners = 0, answers = 0;
  char r;
  while (answers < n && ::read(results[0], &r, 1) == 1) {
    ++answers;
    if (r == 'W') ++winners;
    if (r == 'x') winners += 1000;  // an error counts as a failure of the test
  }
  ::close(done[1]);
  ::close(results[0]);
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  return answers == n ? winners : -1;
}

TEST(PidFile, ExactlyOneWinnerAmongRacingProcesses) {
  vgtest::TempDir dir;
  const auto p = dir / "race.pid";
  const std::string stale[] = {std::to_string(dead_pid()), "0", "-5", "garbage", "", " \n"};
  for (int round = 0; round < 24; ++round) {
    fs::remove(p);
    // Most rounds race for a stale file, which every racer wants to remove: the
    // winner's fresh file must not be taken for the stale one.
    if (round % 4) atomic_write_file(p, stale[round % 6]);
    EXPECT_EQ(race(p, 8), 1) << "round " << round;
  }
}

}  // namespace
