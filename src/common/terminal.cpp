#include "common/terminal.hpp"

#include <atomic>
#include <fcntl.h>
#include <iostream>
#include <termios.h>
#include <unistd.h>

#include "common/printer.hpp"

namespace vellumgrid::common {
namespace {

std::atomic<std::istream*> g_input{nullptr};

std::optional<std::string> read_line(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) {
    if (line.empty()) return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Turns terminal echo off for its lifetime; restores the settings however the read ends.
// A stop signal puts /dev/null in place of standard input while the prompt waits, so the
// terminal is put back through a descriptor of its own, taken when echo went off.
class NoEcho {
public:
  explicit NoEcho(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 3)) {
    if (fd_ < 0 || ::tcgetattr(fd_, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;  // the Enter key still moves to the next line
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &t) == 0;
  }
  ~NoEcho() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    if (fd_ >= 0) ::close(fd_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::optional<std::string> input_line(std::string_view prompt) {
  print_text(prompt);
  std::istream* in = g_input.load();
  return read_line(in ? *in : std::cin);
}

std::optional<std::string> input_secret(std::string_view prompt) {
  std::istream* in = g_input.load();
  if (in || !stdin_is_tty()) {
    print_text(prompt);
    return read_line(in ? *in : std::cin);
  }
  // Echo goes off before the prompt shows, so nothing typed after it is echoed.
  NoEcho guard(STDIN_FILENO);
  print_text(prompt);
  return read_line(std::cin);
}

bool stdin_is_tty() { return g_input.load() == nullptr && ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_tty() { return ::isatty(STDOUT_FILENO) == 1; }

void set_input_stream(std::istream* in) { g_input.store(in); }

}  // namespace vellumgrid::common
