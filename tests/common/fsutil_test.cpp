#include <gtest/gtest.h>

#include <atomic>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>

#include "common/fsutil.hpp"
#include "test_tmpdir.hpp"

using namespace vellumgrid::common;
namespace fs = std::filesystem;

namespace {

mode_t file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sets the umask for the test and puts the old one back.
struct UmaskGuard {
  mode_t old;
  explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
  ~UmaskGuard() { ::umask(old); }
};

TEST(AtomicWrite, ReplacesContentAndLeavesNoTempFiles) {
  vgtest::TempDir dir;
  const auto p = dir / "sub" / "settings.json";  // missing folder is created
  atomic_write_file(p, "old");
  EXPECT_EQ(read_file(p), "old");
  atomic_write_file(p, "new content");
  EXPECT_EQ(read_file(p), "new content");
  int entries = 0;
  for (auto& e : fs::directory_iterator(p.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(read_file(dir / "missing"), std::nullopt);
}

TEST(AtomicWrite, ReaderSeesOldOrNewNeverAPart) {
  vgtest::TempDir dir;
  const auto p = dir / "data.json";
  const std::string a(256 * 1024, 'a'), b(64 * 1024, 'b');
  atomic_write_file(p, a);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto c = read_file(p);
      if (!c || (*c != a && *c != b)) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 60; ++i) atomic_write_file(p, i % 2 ? a : b);
  while (reads < 50) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

TEST(AtomicWrite, FinalModeFromTheFirstMomentWhateverTheUmask) {
  vgtest::TempDir dir;
  {
    UmaskGuard u(0);
    atomic_write_file(dir / "secret.json", "k", 0600);
    EXPECT_EQ(file_mode(dir / "secret.json"), 0600u);
  }
  {
    UmaskGuard u(077);  // the umask cannot narrow the requested mode either
    atomic_write_file(dir / "shared.json", "k", 0644);
    EXPECT_EQ(file_mode(dir / "shared.json"), 0644u);
  }
  {
    // Replacing a world-readable file with a secret one gives 0600.
    UmaskGuard u(0);
    atomic_write_file(dir / "was-open.json", "x", 0666);
    atomic_write_file(dir / "was-open.json", "k", 0600);
    EXPECT_EQ(file_mode(dir / "was-open.json"), 0600u);
  }

  // Watch the folder while a large secret is written: the temp file is already 0600
  // when it appears, before any content is in it.
  UmaskGuard u(0);
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, dir.path().c_str(), IN_CREATE), 0);
  std::atomic<bool> done{false};
  std::vector<mode_t> seen;
  std::thread watcher([&] {
    alignas(inotify_event) char buf[4096];
    while (!done) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      for (ssize_t off = 0; n > 0 && off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        struct stat st {};
        if (ev->len && ::stat((dir.path() / ev->name).c_str(), &st) == 0) seen.push_back(st.st_mode & 07777);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  });
  atomic_write_file(dir / "big-secret.json", std::string(32 * 1024 * 1024, 'k'), 0600);
  done = true;
  watcher.join();
  ::close(in);
  for (mode_t m : seen) EXPECT_EQ(m, 0600u);
  EXPECT_EQ(file_mode(dir / "big-secret.json"), 0600u);
}

TEST(AtomicWrite, FailureThrowsAndLeavesNothingBehind) {
  vgtest::TempDir dir;
  // A non-empty folder where the file should go: the final rename fails.
  const auto p = dir / "taken";
  fs::create_directories(p / "inside");
  EXPECT_THROW(atomic_write_file(p, "new"), std::system_error);
  EXPECT_TRUE(fs::is_directory(p / "inside"));
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);  // no temp file left
}

}  // namespace
