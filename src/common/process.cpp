#include "common/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/env.hpp"
#include "common/interrupt.hpp"

extern char** environ;

namespace vellumgrid::common {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string quote_args(const std::vector<std::string>& argv) {
  std::string s = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) s += ", ";
    s += "'" + argv[i] + "'";
  }
  return s + "]";
}

// Writing into a pipe whose reader has gone must give EPIPE, not end this process:
// SIGPIPE is blocked for the calling thread only, and one it raised is consumed.
class SigpipeBlock {
public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

private:
  sigset_t set_{}, old_{};
  bool was_pending_ = false;
};

// Whether the child has ended, leaving it unreaped (or is no child of ours any more).
bool has_exited(pid_t pid) {
  siginfo_t info{};
  const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  return rc == 0 ? info.si_pid == pid : errno == ECHILD;
}

// Ends the child `pid`, leader of its own process group, with the whole group: SIGTERM,
// then SIGKILL once the leader has exited or END_GRACE_SECONDS have passed, at once
// after a second stop request when `stop_bounded`. The leader is not reaped yet, so the
// group's id is still its own. `exit_fd`: readable once the leader has exited, or -1.
void end_group(pid_t pid, int exit_fd, bool stop_bounded) {
  const auto second_stop = [&] { return stop_bounded && second_stop_requested(); };
  if (!second_stop()) {
    ::kill(-pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(END_GRACE_SECONDS));
    while (!has_exited(pid) && !second_stop()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p[2];
      int n = 0;
      if (exit_fd >= 0) p[n++] = {exit_fd, POLLIN, 0};
      if (stop_bounded && second_stop_fd() >= 0) p[n++] = {second_stop_fd(), POLLIN, 0};
      // Without a descriptor for the leader's exit, its end is polled for.
      ::poll(p, static_cast<nfds_t>(n), static_cast<int>(exit_fd >= 0 ? left + 1 : std::min<long long>(left + 1, 10)));
    }
  }
  ::kill(-pid, SIGKILL);
}

ProcessResult not_started(const std::vector<std::string>& argv, int err, const RunOptions& options) {
  ProcessResult r;
  r.exit_code = -1;
  r.err = std::string(std::strerror(err)) + ": '" + (argv.empty() ? std::string() : argv[0]) + "'";
  if (options.check) throw ProcessError(r.err, r);
  return r;
}

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
    return std::nullopt;
  }
  const std::string path = get_env("PATH").value_or("/bin:/usr/bin");
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

bool pid_exists(long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // it exists, it just is not ours to signal
}

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return not_started(argv, ENOENT, options);
  const auto program = find_program(argv[0]);
  if (!program) return not_started(argv, ENOENT, options);

  const bool capture = options.capture && !options.discard_output;
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (options.input && !make_pipe(in_r, in_w)) return not_started(argv, errno, options);
  if (capture && (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))) return not_started(argv, errno, options);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The program runs in a process group of its own, away from the terminal: it never
  // reads the terminal (it would be stopped for that).
  if (options.input)
    posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  } else if (options.discard_output) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // Nothing of ours is passed on, whoever opened it (a library's descriptors included).
#if defined(__APPLE__)
  const short keep_nothing = POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  const short keep_nothing = 0;
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  // The child starts with default signal handling and nothing blocked, whatever this
  // process set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | keep_nothing);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  // Unflushed output would otherwise appear after the child's, or twice.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program->c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return not_started(argv, rc, options);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  // Readable once the program has exited; without it (an old kernel) its end is polled for.
  Fd exit_fd;
#ifdef SYS_pidfd_open
  exit_fd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec
#endif

  ProcessResult result;
  using SteadyClock = std::chrono::steady_clock;
  const auto started = SteadyClock::now();
  const bool has_deadline = options.timeout_seconds > 0;
  const auto seconds = [](double s) {
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
  };
  const auto deadline = started + seconds(options.timeout_seconds);
  // When the program is to be ended: its own limit, and after a stop request the stop's
  // grace (at once after a second one); time_point::max() for never.
  const auto end_at = [&] {
    auto at = has_deadline ? deadline : SteadyClock::time_point::max();
    if (options.stop_bounded && stop_requested()) {
      at = std::min(at, second_stop_requested() ? started
                                                : std::max(stop_time() + seconds(STOP_GRACE_SECONDS),
                                                           started + seconds(STOP_GRACE_MIN_SECONDS)));
    }
    return at;
  };
  // The descriptor whose readiness moves end_at() earlier; -1 when none can.
  const auto wake_fd = [&] {
    if (!options.stop_bounded) return -1;
    return !stop_requested() ? stop_fd() : !second_stop_requested() ? second_stop_fd() : -1;
  };
  // Once the program has exited, its output is read on while more comes within this
  // moment (what it wrote last), and no longer than the second bound: a descendant
  // that still holds the pipes keeps neither the call nor the program's result waiting.
  constexpr auto kQuietAfterExit = std::chrono::milliseconds(100);
  constexpr auto kReadAfterExit = std::chrono::seconds(1);
  constexpr int kExitPollMs = 10;
  bool exited = false;  // the program has ended (and is not reaped yet: its group id stays its own)
  SteadyClock::time_point exited_at{}, quiet_until{};
  bool timed_out = false;
  {
    SigpipeBlock sigpipe;
    std::string_view input = options.input ? std::string_view(*options.input) : std::string_view{};
    if (in_w.fd >= 0) {
      ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
      if (input.empty()) in_w.reset();
    }
    char buf[65536];
    for (;;) {
      auto now = SteadyClock::now();
      if (!exited && has_exited(pid)) {
        exited = true;
        exited_at = now;
        quiet_until = now + kQuietAfterExit;
        in_w.reset();
      }
      if (exited && (out_r.fd < 0 && err_r.fd < 0)) break;
      const auto until = exited ? std::min({quiet_until, exited_at + kReadAfterExit, end_at()}) : end_at();
      if (now >= until) {
        timed_out = !exited;
        break;
      }
      pollfd pfds[5];
      int n = 0;
      int idx_in = -1, idx_out = -1, idx_err = -1;
      if (in_w.fd >= 0) idx_in = n, pfds[n++] = {in_w.fd, POLLOUT, 0};
      if (out_r.fd >= 0) idx_out = n, pfds[n++] = {out_r.fd, POLLIN, 0};
      if (err_r.fd >= 0) idx_err = n, pfds[n++] = {err_r.fd, POLLIN, 0};
      if (!exited) {
        if (const int wake = wake_fd(); wake >= 0) pfds[n++] = {wake, POLLIN, 0};
        if (exit_fd.fd >= 0) pfds[n++] = {exit_fd.fd, POLLIN, 0};
      }
      int wait_ms = -1;
      if (until != SteadyClock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
      }
      if (!exited && exit_fd.fd < 0 && (wait_ms < 0 || wait_ms > kExitPollMs)) wait_ms = kExitPollMs;
      const int pr = ::poll(pfds, static_cast<nfds_t>(n), wait_ms);
      if (pr <= 0) {
        if (pr < 0 && errno != EINTR) ::usleep(kExitPollMs * 1000);  // the limits above still hold
        continue;
      }
      if (idx_in >= 0 && pfds[idx_in].revents) {
        const ssize_t w = ::write(in_w.fd, input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) in_w.reset();
      }
      auto drain = [&](int idx, Fd& fd, std::string& into) {
        if (idx < 0 || !pfds[idx].revents) return;
        const ssize_t r = ::read(fd.fd, buf, sizeof buf);
        if (r > 0) {
          into.append(buf, static_cast<std::size_t>(r));
          if (exited) quiet_until = SteadyClock::now() + kQuietAfterExit;
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          fd.reset();
        }
      };
      drain(idx_out, out_r, result.out);
      drain(idx_err, err_r, result.err);
    }
    in_w.reset();
  }
  out_r.reset();
  err_r.reset();

  // Ended for the stop's sake rather than its own limit.
  const bool stopped = timed_out && options.stop_bounded && stop_requested() && (!has_deadline || end_at() < deadline);
  if (timed_out) end_group(pid, exit_fd.fd, options.stop_bounded);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exit_code = -WTERMSIG(status);
  result.timed_out = timed_out && !stopped;
  result.stopped = stopped;

  if (stopped && options.check) {
    throw ProcessError("Command '" + quote_args(argv) + "' was ended by " + signal_name(stop_signal()), result);
  }
  if (timed_out && options.check) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", options.timeout_seconds);
    throw ProcessError("Command '" + quote_args(argv) + "' timed out after " + secs + " seconds", result);
  }
  if (options.check && result.exit_code != 0) {
    const std::string what = result.exit_code < 0
                                 ? "Command '" + quote_args(argv) + "' died with signal " + std::to_string(-result.exit_code) + "."
                                 : "Command '" + quote_args(argv) + "' returned non-zero exit status " +
                                       std::to_string(result.exit_code) + ".";
    throw ProcessError(what, result);
  }
  return result;
}

}  // namespace vellumgrid::common
