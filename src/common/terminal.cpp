#include "common/terminal.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <iostream>
#include <termios.h>
#include <unistd.h>

#include "common/interrupt.hpp"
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

// What the handlers below need while echo is off (one hidden prompt at a time).
volatile std::sig_atomic_t g_hidden_active = 0;
int g_hidden_fd = -1;
termios g_hidden_saved{};   // the terminal as it was
termios g_hidden_noecho{};  // the terminal while the prompt waits
struct sigaction g_tstp_action {};

void set_terminal(const termios& t) {
  // A program resumed in the background is stopped (SIGTTOU) until it is in front again.
  while (::tcsetattr(g_hidden_fd, TCSANOW, &t) != 0 && errno == EINTR) {
  }
}

// Ctrl+Z: the terminal is put back before the program stops, and echo goes off again
// when it is resumed, before the prompt reads on.
extern "C" void on_hidden_prompt_suspend(int sig) {
  const int saved_errno = errno;
  if (g_hidden_active) set_terminal(g_hidden_saved);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);  // to this thread: the program stops here until SIGCONT
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::sigaction(sig, &g_tstp_action, nullptr);
  if (g_hidden_active) set_terminal(g_hidden_noecho);
  errno = saved_errno;
}

// Resumed after a stop that was not ours to see (SIGSTOP): echo goes off again.
extern "C" void on_hidden_prompt_resume(int) {
  const int saved_errno = errno;
  if (g_hidden_active) set_terminal(g_hidden_noecho);
  errno = saved_errno;
}

// Ctrl+\ ends the program with a core dump, not in order: the terminal is put back first.
extern "C" void on_hidden_prompt_quit(int sig) {
  if (g_hidden_active) set_terminal(g_hidden_saved);
  g_hidden_active = 0;
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // blocked while this handler runs: takes its default effect on return
}

// Turns terminal echo off for its lifetime; restores the settings however the read ends.
// A stop signal puts /dev/null in place of standard input while the prompt waits, so the
// terminal is put back through a descriptor of its own, taken when echo went off.
// Suspending (Ctrl+Z) and resuming keep the prompt hidden, and a quit (Ctrl+\) puts the
// terminal back before the program dies.
class NoEcho {
public:
  explicit NoEcho(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 3)) {
    if (fd_ < 0 || ::tcgetattr(fd_, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;  // the Enter key still moves to the next line
    g_hidden_fd = fd_;
    g_hidden_saved = saved_;
    g_hidden_noecho = t;
    g_hidden_active = 1;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_hidden_prompt_suspend;
    sa.sa_flags = SA_RESTART;  // the prompt's read goes on after the resume
    g_tstp_action = sa;
    // An ignored SIGTSTP (a shell without job control) stays ignored.
    ::sigaction(SIGTSTP, nullptr, &previous_tstp_);
    if (previous_tstp_.sa_handler != SIG_IGN || (previous_tstp_.sa_flags & SA_SIGINFO))
      ::sigaction(SIGTSTP, &sa, nullptr);
    sa.sa_handler = on_hidden_prompt_resume;
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGCONT, &sa, &previous_cont_);
    sa.sa_handler = on_hidden_prompt_quit;
    sa.sa_flags = 0;
    set_handler_unless_ignored(SIGQUIT, sa, &previous_quit_);
    handlers_ = true;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &t) == 0;
    if (!active_) restore_handlers();
  }
  ~NoEcho() {
    if (active_) {
      restore_handlers();
      ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

private:
  void restore_handlers() {
    if (!handlers_) return;
    g_hidden_active = 0;
    ::sigaction(SIGTSTP, &previous_tstp_, nullptr);
    ::sigaction(SIGCONT, &previous_cont_, nullptr);
    ::sigaction(SIGQUIT, &previous_quit_, nullptr);
    handlers_ = false;
  }

  int fd_;
  termios saved_{};
  bool active_ = false;
  bool handlers_ = false;
  struct sigaction previous_tstp_ {};
  struct sigaction previous_cont_ {};
  struct sigaction previous_quit_ {};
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
