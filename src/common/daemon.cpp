#include "common/daemon.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>


namespace vellumgrid::common {
namespace {

[[noreturn]] void fail(int err, const std::filesystem::path& path) {
  throw std::system_error(err, std::generic_category(), "PID file " + path.string());
}

// Holds an exclusive flock on the PID file's directory. Judging a file stale and
// removing it happen under it, so two processes can never both remove a stale file
// and then one remove the other's fresh one.
class DirLock {
public:
  explicit DirLock(const std::filesystem::path& dir) {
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
  ~DirLock() { ::close(fd_); }  // closing releases the lock
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

private:
  int fd_ = -1;
};

// The PID named by the file: nullopt when missing, 0 when unreadable or not a number.
std::optional<long> read_pid(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return 0;
  }
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  std::string_view s(buf, static_cast<std::size_t>(n));
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  long pid = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc{} || p != s.data() + s.size()) return 0;
  return pid;
}

std::filesystem::path dir_of(const std::filesystem::path& path) {
  auto d = path.parent_path();
  return d.empty() ? std::filesystem::path(".") : d;
}

}  // namespace

bool pid_file_holder_running(long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

PidFileClaim claim_pid_file(const std::filesystem::path& path, std::string_view trailer) {
  const auto dir = dir_of(path);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw std::system_error(ec, "PID file " + path.string());
  const long self = static_cast<long>(::getpid());

  // The complete file is prepared under a private name and linked into place:
  // link() fails when the target exists, so exactly one process can create it and
  // nobody ever sees it empty or half written.
  const auto tmp = dir / ("." + path.filename().string() + "." + std::to_string(self) + ".tmp");
  ::unlink(tmp.c_str());
  {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail(errno, tmp);
    const std::string text = std::to_string(self) + std::string(trailer);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(tmp.c_str());
      fail(err, tmp);
    }
  }
  struct Cleanup {
    const std::filesystem::path& p;
    ~Cleanup() { ::unlink(p.c_str()); }
  } cleanup{tmp};

  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::link(tmp.c_str(), path.c_str()) == 0) return {true, 0};
    if (errno != EEXIST) fail(errno, path);

    DirLock lock(dir);
    const auto pid = read_pid(path);
    if (!pid) continue;  // released meanwhile: try again
    if (*pid == self) return {true, 0};
    if (pid_file_holder_running(*pid)) return {false, *pid};
    // Stale: a process gone or not ours, a PID of 0 or less, or content that is not a PID.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, path);
  }
  return {false, 0};
}

bool acquire_pid_file(const std::filesystem::path& path) { return claim_pid_file(path).acquired; }

void release_pid_file(const std::filesystem::path& path) {
  // Runs on the way out: nothing to report when the file or its folder is gone.
  try {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir_of(path), ec)) return;
    DirLock lock(dir_of(path));
    const auto pid = read_pid(path);
    if (pid && *pid == static_cast<long>(::getpid())) ::unlink(path.c_str());
  } catch (const std::system_error&) {
  }
}

}  // namespace vellumgrid::common
