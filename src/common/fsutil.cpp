/*
 * Replaces files whole and reads them whole through raw descriptors. A write goes to a randomly
 * named temp file beside the target; mode, content and fsync come before the rename, so the target
 * name is switched only once the content is flushed. TempFile owns the descriptor and the name on
 * the way, so a throw before the rename is done leaves no temp file behind. The two readers differ
 * in how they open and check the file; read_all then does the reading and takes over closing the
 * descriptor.
 */
#include "common/fsutil.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vellumgrid::common {
namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void write_all(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    // write may take only a part: if 4 of 10 bytes go out, the view shrinks to the last 6 and the
    // loop goes on.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, what);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  // sizeof counts the closing NUL, so the index runs from 0 to 35 over the 36 characters.
  for (int i = 0; i < 10; ++i) s += kChars[rng() % (sizeof kChars - 1)];
  return s;
}

// Closes the descriptor and removes the temp file unless the write completed.
struct TempFile {
  int fd = -1;
  std::filesystem::path path;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

void atomic_write_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  const std::string what = "cannot write " + path.string();
  std::filesystem::path dir = path.parent_path();
  // A bare name such as a.json has no parent part, and an empty path could be neither created nor
  // opened.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw std::system_error(ec, what);

  TempFile tmp;
  for (int attempt = 0; attempt < 100 && tmp.fd < 0; ++attempt) {
    auto candidate = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                            random_suffix());
    // O_EXCL: never write through a file or link someone else put there. The mode is
    // the final one from the first moment; the umask can only narrow it, so fchmod.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
      // A taken name gets a fresh suffix on the next round, up to 100 tries.
      if (errno == EEXIST || errno == EINTR) continue;
      throw_errno(errno, what);
    }
    tmp.fd = fd;
    tmp.path = std::move(candidate);
  }
  if (tmp.fd < 0) throw_errno(EEXIST, what);
  if (::fchmod(tmp.fd, mode) != 0) throw_errno(errno, what);
  write_all(tmp.fd, content, what);
  if (::fsync(tmp.fd) != 0) throw_errno(errno, what);
  const int fd = tmp.fd;
  // Given up before close, so the destructor does not close the same number again if close reports
  // an error.
  tmp.fd = -1;
  if (::close(fd) != 0) throw_errno(errno, what);
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) throw_errno(errno, what);
  tmp.keep = true;
  // The rename itself must survive a crash too.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

namespace {

std::string read_all(int fd, const std::filesystem::path& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the error of the read is kept first.
      const int err = errno;
      ::close(fd);
      throw_errno(err, "cannot read " + path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno(errno, "cannot read " + path.string());
  }
  return read_all(fd, path);
}

std::optional<std::string> read_own_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw std::runtime_error(path.string() + " is a symbolic link");
    throw_errno(errno, "cannot read " + path.string());
  }
  struct stat st {};
  std::string refused;
  // Checks the opened descriptor, not the path, so the file judged is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0)
    refused = "cannot read " + path.string();
  else if (!S_ISREG(st.st_mode))
    refused = path.string() + " is not a regular file";
  else if (st.st_uid != ::geteuid())
    refused = path.string() + " belongs to another user";
  if (!refused.empty()) {
    ::close(fd);
    throw std::runtime_error(refused);
  }
  return read_all(fd, path);
}

}  // namespace vellumgrid::common
