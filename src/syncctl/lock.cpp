#include "syncctl/lock.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

#include "common/printer.hpp"
#include "common/text.hpp"
#include "syncctl/constants.hpp"

namespace vellumgrid::syncctl {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int err, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), "sync lock " + path.string());
}

// An exclusive flock on the lock file's directory while a file is judged stale and
// removed: two processes can never both remove a stale file and then one of them the
// other's fresh one.
class DirLock {
public:
  explicit DirLock(const fs::path& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) fail(errno, dir);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int err = errno;
        ::close(fd_);
        fail(err, dir);
      }
    }
  }
  ~DirLock() { ::close(fd_); }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

private:
  int fd_ = -1;
};

// nullopt: no file. Throws on other read errors.
std::optional<std::string> read_lock(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno, path);
  }
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      fail(err, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Whether a process with this id exists and may be signalled by us; an id of 0 or below
// never names a single process.
bool process_alive(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

fs::path dir_of(const fs::path& path) {
  auto d = path.parent_path();
  return d.empty() ? fs::path(".") : d;
}

}  // namespace

std::optional<long long> parse_lock_id(std::string_view text) {
  std::string s = common::py_strip(text);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

bool _acquire_sync_lock() {
  const fs::path path = paths().SYNC_LOCK_PATH;
  const fs::path dir = dir_of(path);
  fs::create_directories(dir);
  const long long self = static_cast<long long>(::getpid());

  // The complete file is written under a private name and linked into place: link()
  // fails when the target exists, so exactly one process creates it, and no reader ever
  // finds it empty or half written.
  const fs::path tmp = dir / ("." + path.filename().string() + "." + std::to_string(self) + ".tmp");
  ::unlink(tmp.c_str());
  {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail(errno, tmp);
    const std::string text = std::to_string(self);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(tmp.c_str());
      fail(err, tmp);
    }
  }
  struct RemoveTmp {
    const fs::path& p;
    ~RemoveTmp() { ::unlink(p.c_str()); }
  } remove_tmp{tmp};

  for (;;) {
    if (::link(tmp.c_str(), path.c_str()) == 0) return true;
    if (errno != EEXIST) fail(errno, path);

    std::optional<long long> holder;
    {
      DirLock lock(dir);
      std::optional<std::string> text;
      try {
        text = read_lock(path);
      } catch (const std::system_error&) {
        text = std::string();  // unreadable: stale
      }
      if (!text) continue;  // released meanwhile: try again
      const auto id = parse_lock_id(*text);
      // Our own id can only be left from a process that had it before us.
      if (id && *id == self) return true;
      if (id && process_alive(*id)) {
        holder = id;
      } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail(errno, path);
      }
    }
    if (holder) {
      common::print_line("Another sync is already running (pid " + std::to_string(*holder) + "). Skipping this run.");
      return false;
    }
  }
}

void _release_sync_lock() {
  try {
    const fs::path path = paths().SYNC_LOCK_PATH;
    const auto text = read_lock(path);
    if (!text) return;
    const auto id = parse_lock_id(*text);
    if (id && *id == static_cast<long long>(::getpid())) {
      ::unlink(path.c_str());
    }
  } catch (...) {
    // A release never fails: the file stays and the next taker judges it.
  }
}

}  // namespace vellumgrid::syncctl
