// The sync lock: states of the file, release, and real processes racing for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "common/printer.hpp"
#include "sync_home.hpp"
#include "syncctl/lock.hpp"

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;

using vgsync::Child;

long dead_pid() {
  Child c({"true"});
  const long pid = c.pid();
  c.wait();
  return pid;
}

class LockTest : public vgsync::SyncHomeTest {
protected:
  std::string self() const { return std::to_string(::getpid()); }
  bool acquire(std::string* printed = nullptr) {
    common::CapturePrinter out;
    const bool got = _acquire_sync_lock();
    if (printed) *printed = out.text();
    return got;
  }
};

TEST_F(LockTest, TakesAMissingLockWithTheBareProcessId) {
  // The home directory does not exist yet: it is created.
  fs::remove_all(home());
  std::string printed;
  EXPECT_TRUE(acquire(&printed));
  EXPECT_EQ(printed, "");
  EXPECT_EQ(read(paths().SYNC_LOCK_PATH), self());
  _release_sync_lock();
  EXPECT_FALSE(fs::exists(paths().SYNC_LOCK_PATH));
  // No private temporary file is left beside it.
  EXPECT_TRUE(fs::is_empty(home()));
}

TEST_F(LockTest, ALiveHolderKeepsItsLock) {
  Child holder({"sleep", "60"});
  const std::string content = std::to_string(holder.pid()) + "\n";
  write(paths().SYNC_LOCK_PATH, content);
  std::string printed;
  EXPECT_FALSE(acquire(&printed));
  EXPECT_EQ(printed, "Another sync is already running (pid " + std::to_string(holder.pid()) + "). Skipping this run.\n");
  EXPECT_EQ(read(paths().SYNC_LOCK_PATH), content);
  // Nor does a release by another process remove it.
  _release_sync_lock();
  EXPECT_EQ(read(paths().SYNC_LOCK_PATH), content);
}

TEST_F(LockTest, StaleAndUnreadableFilesAreTakenOverSilently) {
  // A dead holder, ids that name no single process (0 and below; -1 would mean "every
  // process" to a signal probe), text, nothing, and an id beyond any process id.
  const std::string stale[] = {std::to_string(dead_pid()), "0", "-1", " -42\n", "abc", "", "  \n", "99999999999"};
  for (const auto& content : stale) {
    write(paths().SYNC_LOCK_PATH, content);
    std::string printed;
    EXPECT_TRUE(acquire(&printed)) << "[" << content << "]";
    EXPECT_EQ(printed, "") << "[" << content << "]";
    EXPECT_EQ(read(paths().SYNC_LOCK_PATH), self());
  }
  // Our own id, left from a process that had it before: ours again, not "another".
  write(paths().SYNC_LOCK_PATH, self() + "\n");
  EXPECT_TRUE(acquire());
}

TEST_F(LockTest, ReleaseOnlyRemovesOurOwnLock) {
  _release_sync_lock();  // no file: nothing happens
  for (const std::string& other : std::vector<std::string>{std::to_string(dead_pid()), "abc", "", "1"}) {
    write(paths().SYNC_LOCK_PATH, other);
    _release_sync_lock();
    EXPECT_EQ(read(paths().SYNC_LOCK_PATH), other);
  }
  write(paths().SYNC_LOCK_PATH, " " + self() + "\n");
  _release_sync_lock();
  EXPECT_FALSE(fs::exists(paths().SYNC_LOCK_PATH));
}

TEST_F(LockTest, FailuresToWriteReachTheCaller) {
  fs::remove_all(home());
  write(home(), "a file where the home directory should be");
  EXPECT_ANY_THROW(_acquire_sync_lock());
  fs::remove(home());
}

// Real processes released at the same moment: exactly one holds the lock; every other
// one prints the line naming the winner. Run from no file, a stale file and a file that
// holds no number.
TEST_F(LockTest, RacingProcessesHaveExactlyOneWinner) {
  const fs::path racer = fs::path(VG_BINARY_DIR) / "tests" / "syncctl" / "syncctl_lock_racer";
  ASSERT_TRUE(fs::exists(racer)) << racer;
  const std::optional<std::string> starts[] = {std::nullopt, std::to_string(dead_pid()), std::string("junk")};
  for (int round = 0; round < 3; ++round) {
    for (const auto& start : starts) {
      SCOPED_TRACE(start ? "[" + *start + "]" : "no file");
      fs::remove(paths().SYNC_LOCK_PATH);
      if (start) write(paths().SYNC_LOCK_PATH, *start);
      const fs::path go = home() / ("go" + std::to_string(round));
      const fs::path stop = home() / ("stop" + std::to_string(round));
      fs::remove(go);
      fs::remove(stop);
      constexpr int kRacers = 8;
      std::vector<std::unique_ptr<Child>> racers;
      for (int i = 0; i < kRacers; ++i) {
        racers.push_back(std::make_unique<Child>(
            std::vector<std::string>{racer.string(), home().string(), go.string(), stop.string()},
            home() / ("out" + std::to_string(i))));
      }
      write(go, "");
      // Losers end by themselves; wait for them before letting the winner go.
      std::string winner;
      std::vector<int> losers;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (static_cast<int>(losers.size()) < kRacers - 1 && std::chrono::steady_clock::now() < deadline) {
        losers.clear();
        for (int i = 0; i < kRacers; ++i) {
          const std::string text = read(home() / ("out" + std::to_string(i)));
          if (text.rfind("Another sync is already running", 0) == 0) losers.push_back(i);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      write(stop, "");
      std::set<std::string> outputs;
      int won = 0;
      for (int i = 0; i < kRacers; ++i) {
        EXPECT_EQ(racers[i]->wait(), 0);
        const std::string text = read(home() / ("out" + std::to_string(i)));
        if (text.rfind("WON ", 0) == 0) {
          ++won;
          winner = text.substr(4, text.size() - 5);
        } else {
          outputs.insert(text);
        }
      }
      ASSERT_EQ(won, 1);
      EXPECT_EQ(outputs, (std::set<std::string>{"Another sync is already running (pid " + winner +
                                                "). Skipping this run.\n"}));
      EXPECT_FALSE(fs::exists(paths().SYNC_LOCK_PATH));  // the winner released it
    }
  }
}

}  // namespace
}  // namespace vellumgrid::syncctl
