/*
 * Starts programs for the tests and collects what they print: ChildProcess through three pipes,
 * PtyShell through a pseudo-terminal, and run_agent as a single call around the former. Both
 * constructors fork and then start a reader thread, which appends to strings under mu_ and signals
 * cv_, so a wait for output sleeps until text arrives. status_ is set once the child has been
 * reaped; from then on its pid may belong to another process, so wait() and the destructors test
 * it before they touch the pid. The reader is joined before the members it uses are destroyed.
 */
#include "agent_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace vgtest {

std::filesystem::path agent_program() { return VG_AGENT_PROGRAM; }
std::filesystem::path scaled_agent_program() { return VG_AGENT_SCALED_PROGRAM; }

namespace {
// Writes until done or the reader went away.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A pipe or terminal may accept part of the text, so each turn goes on from `done`. The call
    // blocks while the other side is full and not being read.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
}  // namespace

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.emplace_back(text, start, i - start);
      start = i + 1;
    }
  }
  // Text after the last newline counts as a line, but a final newline adds no empty one: "a\n\nb"
  // gives "a", "", "b", and "a\n" gives just "a".
  if (start < text.size()) lines.emplace_back(text, start);
  return lines;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                           std::optional<std::string> input) {
  std::map<std::string, std::string> full = env;
  // A value given in `env` wins; PATH and LANG are copied from this process only where `env` lacks
  // them.
  for (const char* keep : {"PATH", "LANG"})
    if (const char* v = std::getenv(keep); v && !full.count(keep)) full[keep] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : full) env_text.push_back(k + "=" + v);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of other programs started later, which could
  // otherwise hold a pipe open and hide its end of file. The copies made by dup2 in the child do
  // not carry the flag, so 0, 1 and 2 survive execve.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  // These arrays point into argv and env_text, so neither may change or go away before execve.
  // Both need the closing null pointer.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env_text) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // execve does not search PATH, so argv[0] must be a path. If it fails, _exit leaves with 127
  // without running the exit handlers or flushing the buffers copied from the test process.
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // The test runner may block or ignore signals: the child starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The child's ends are closed in this process by now; a write end kept here would stop the
  // reader from ever seeing end of file.
  in_fd_ = in_pipe[1];
  // The reader must run before the input is written: a child that prints a lot while it reads
  // would fill its output pipe, and both sides would then wait for each other.
  reader_ = std::thread(&ChildProcess::read_output, this, out_pipe[0], err_pipe[0]);
  if (input) {
    write_input(*input);
    close_input();
  }
}

ChildProcess::~ChildProcess() {
  // A set status means the child was already reaped, and its pid must not be signalled any more.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  close_input();
  // Lets the reader leave at its next poll timeout even if a grandchild still holds a pipe open;
  // without it the join could wait for as long as that process lives.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

// Reads both pipes until both are closed or the object goes (a process that inherited
// them could keep them open after the child ended).
void ChildProcess::read_output(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0 && !stop_) {
    // The 100 ms limit is there so that stop_ is looked at regularly when nothing arrives.
    const int r = ::poll(fds, 2, 100);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up sets revents too, so text left in the pipe is still read until read returns 0.
      // poll ignores entries whose descriptor is negative, which is how a closed pipe drops out.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
      cv_.notify_all();
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  std::lock_guard lock(mu_);
  // Set however the loop ended, because wait() sleeps on it.
  output_closed_ = true;
  cv_.notify_all();
}

void ChildProcess::write_input(const std::string& text) { write_all(in_fd_, text); }

void ChildProcess::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  // The -1 makes a second call harmless; wait() and the destructor both call this, and the number
  // may have been reused by then.
  in_fd_ = -1;
}

void ChildProcess::send_signal(int sig) { ::kill(pid_, sig); }

bool ChildProcess::wait_for_output(const std::string& text, double seconds) {
  std::unique_lock lock(mu_);
  // Searches everything printed since the start, so text that came earlier matches at once.
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return out_.find(text) != std::string::npos; });
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::vector<std::string> ChildProcess::out_lines() const { return split_lines(out()); }

std::optional<ExitStatus> ChildProcess::wait(double seconds) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int st = 0;
  for (;;) {
    // waitpid has no time limit, so the child is polled without blocking every 5 ms until the
    // deadline.
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      // This call returns nullopt, but the stored status makes later calls report the kill instead
      // of waiting for a child already reaped.
      status_ = ExitStatus{-1, SIGKILL};
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An exit with 3 becomes {3, 0}; death by SIGTERM becomes {-1, SIGTERM}.
  status_ = WIFEXITED(st) ? ExitStatus{WEXITSTATUS(st), 0} : ExitStatus{-1, WTERMSIG(st)};
  // The output is complete once the child's pipes closed.
  close_input();
  std::unique_lock lock(mu_);
  // Limited to 10 seconds because a process that inherited the pipes may keep them open; the
  // status is returned either way.
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return output_closed_; });
  return status_;
}

PtyShell::PtyShell(const std::map<std::string, std::string>& env, const std::filesystem::path& dir) {
  std::map<std::string, std::string> full = env;
  for (const char* keep : {"PATH", "LANG"})
    if (const char* v = std::getenv(keep); v && !full.count(keep)) full[keep] = v;
  // A fixed prompt gives tests a known text to wait for.
  full["PS1"] = "$ ";
  full["HISTFILE"] = "";
  full["TERM"] = "xterm";
  std::vector<std::string> env_text;
  for (const auto& [k, v] : full) env_text.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : env_text) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string bash = "/bin/bash", norc = "--norc", noprofile = "--noprofile", interactive = "-i";
  char* argv[] = {bash.data(), norc.data(), noprofile.data(), interactive.data(), nullptr};
  const std::string where = dir.string();

  winsize ws{};
  ws.ws_row = 40;
  // Wide enough that long command lines are not wrapped by the shell's line editor, which would
  // break up the text that tests search for.
  ws.ws_col = 200;
  // forkpty gives the child a session of its own with the new terminal as its controlling
  // terminal, so that Ctrl+Z and hang-ups act on it as on a real window.
  pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across execve, so they are reset here for the shell and the
    // jobs it starts.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
    // 126 tells a directory that could not be entered from a shell that could not be started
    // (127).
    if (::chdir(where.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv, cenv.data());
    ::_exit(127);
  }
  reader_ = std::thread(&PtyShell::read_output, this);
}

PtyShell::~PtyShell() {
  hang_up();
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void PtyShell::read_output() {
  char buf[4096];
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    const int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) break;
    // Covers both a timeout and an interrupted poll; the loop then looks at stop_ again.
    if (r <= 0) continue;
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the shell and its jobs let go of the terminal
    std::lock_guard lock(mu_);
    out_.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
}

// Enter sends a carriage return, not a newline.
void PtyShell::type(const std::string& line) { write_all(master_, line + "\r"); }

void PtyShell::press(const std::string& keys) { write_all(master_, keys); }

std::optional<bool> PtyShell::echo_on() const {
  if (master_ < 0) return std::nullopt;
  const char* name = ::ptsname(master_);
  if (!name) return std::nullopt;
  // Opens the shell's side of the terminal to read its settings. O_NOCTTY keeps the test process
  // from taking it as its own controlling terminal.
  const int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios t{};
  const bool read = ::tcgetattr(fd, &t) == 0;
  ::close(fd);
  if (!read) return std::nullopt;
  return (t.c_lflag & ECHO) != 0;
}

bool PtyShell::wait_for_output(const std::string& text, double seconds) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return out_.find(text) != std::string::npos; });
}

std::string PtyShell::output() const {
  std::lock_guard lock(mu_);
  return out_;
}

void PtyShell::hang_up() {
  stop_ = true;
  // The reader uses master_ without a lock, so it must have ended before the descriptor is closed
  // and its number can be reused. Output after this point is not collected.
  if (reader_.joinable()) reader_.join();
  // The last descriptor of the terminal's master side: the kernel hangs the terminal up.
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

// Unlike ChildProcess::wait, this does not wait for the reader, so use wait_for_output for the
// shell's last text.
std::optional<ExitStatus> PtyShell::wait(double seconds) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int st = 0;
  for (;;) {
    if (::waitpid(pid_, &st, WNOHANG) == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      status_ = ExitStatus{-1, SIGKILL};
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  status_ = WIFEXITED(st) ? ExitStatus{WEXITSTATUS(st), 0} : ExitStatus{-1, WTERMSIG(st)};
  return status_;
}

// Reaps the process if it is a child of this one, which takes its exit status; do not use it on a
// pid whose ChildProcess or PtyShell still has to report one.
bool wait_until_gone(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    ::waitpid(pid, nullptr, WNOHANG);  // ours when this process is a subreaper
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The program name stands in parentheses and may contain ")" itself, so the last one is taken.
    // The state letter is two places on: in "42 (bash) Z 1" the bracket is at 8 and the Z at 10.
    const auto close = text.rfind(')');
    if (!stat || close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RunResult run_agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::string& input, double seconds) {
  std::vector<std::string> argv{agent_program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv, env, input);
  const auto status = child.wait(seconds);
  RunResult r;
  // A run that exceeds `seconds` looks like one ended by SIGKILL; the output collected up to then
  // is still returned.
  r.status = status.value_or(ExitStatus{-1, SIGKILL});
  r.out = child.out();
  r.err = child.err();
  r.lines = split_lines(r.out);
  return r;
}

}  // namespace vgtest
