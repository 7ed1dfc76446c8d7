#include "common/browser/procs.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "common/interrupt.hpp"

extern char** environ;

namespace vellumgrid::common::browser::procs {

Spawned spawn_group_leader(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // Nothing of ours is passed on (the backend connection, a library's descriptors): the
  // browser may outlive this process and must not hold them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  }
  return {pid, fds[0]};
}

static bool read_stat(pid_t pid, ProcInfo& info, unsigned long long* start = nullptr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The program name is in parentheses and may hold anything: parse after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  long ppid = 0, pgrp = 0;
  rest >> info.state >> ppid >> pgrp;
  info.pid = pid;
  info.ppid = static_cast<pid_t>(ppid);
  info.pgid = static_cast<pid_t>(pgrp);
  if (start) {
    // Field 22: the start time, in clock ticks since boot (fields 3 to 5 are read).
    std::string skip;
    for (int field = 6; field < 22; ++field) rest >> skip;
    rest >> *start;
  }
  return static_cast<bool>(rest);
}

std::optional<unsigned long long> start_time(pid_t pid) {
  ProcInfo info;
  unsigned long long start = 0;
  if (pid <= 0 || !read_stat(pid, info, &start) || info.state == 'Z' || info.state == 'X') return std::nullopt;
  return start;
}

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

static std::vector<std::string> read_cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  std::string arg;
  while (std::getline(in, arg, '\0')) argv.push_back(arg);
  return argv;
}

static std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  DIR* dir = opendir("/proc");
  if (!dir) return pids;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end && *end == '\0' && v > 0) pids.push_back(static_cast<pid_t>(v));
  }
  closedir(dir);
  return pids;
}

std::vector<std::string> command_line(pid_t pid) { return pid > 0 ? read_cmdline(pid) : std::vector<std::string>{}; }

std::vector<ProcInfo> list_processes() {
  std::vector<ProcInfo> out;
  for (pid_t pid : all_pids()) {
    ProcInfo info;
    if (!read_stat(pid, info)) continue;
    info.argv = read_cmdline(pid);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<pid_t> running_members(pid_t pgid) {
  std::vector<pid_t> out;
  if (pgid <= 0) return out;
  for (pid_t pid : all_pids()) {
    ProcInfo info;
    if (read_stat(pid, info) && info.pgid == pgid && info.state != 'Z' && info.state != 'X') out.push_back(pid);
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool wait_until_stoppable(const std::function<bool()>& done, double seconds) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  const auto deadline = start + duration_cast<steady_clock::duration>(duration<double>(seconds));
  const auto stop_grace = duration_cast<steady_clock::duration>(duration<double>(STOP_GRACE_SECONDS));
  for (;;) {
    if (done()) return true;
    const auto now = steady_clock::now();
    if (now >= deadline || common::second_stop_requested()) return false;
    if (common::stop_requested() && now >= std::max(common::stop_time(), start) + stop_grace) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

bool wait_group_gone(pid_t pgid, double seconds) {
  return wait_until([pgid] { return running_members(pgid).empty(); }, seconds);
}

void kill_group(pid_t pgid) {
  if (pgid > 1) ::kill(-pgid, SIGKILL);
}

bool reap_child(pid_t pid, double seconds) {
  if (pid <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool is_running(pid_t pid) {
  ProcInfo info;
  return pid > 0 && read_stat(pid, info) && info.state != 'Z' && info.state != 'X';
}

std::optional<std::string> program_output(const std::vector<std::string>& argv, double seconds) {
  Spawned child;
  try {
    child = spawn_group_leader(argv);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool finished = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A stop request ends the wait: the program is killed like one that took too long.
    pollfd p[2] = {{child.out_fd, POLLIN, 0}, {common::stop_fd(), POLLIN, 0}};
    int r = ::poll(p, p[1].fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || common::stop_requested()) break;
    char buf[4096];
    ssize_t n = ::read(child.out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      finished = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(child.out_fd);
  if (!finished) kill_group(child.pid);
  reap_child(child.pid, finished ? seconds : 5);
  if (!finished) return std::nullopt;
  return out;
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

#ifdef __linux__
namespace {

// The watcher's own name: its command line starts with it and it is its short name
// (15 characters, all a short name holds), so `ps`, `pgrep` and `pkill -x` show it for
// what it is and never as a second copy of the program.
constexpr char kWatcherName[] = "vg-browserwatch";
static_assert(sizeof kWatcherName - 1 <= 15);

// The watcher's whole life. Standard input is its end of the socket; it never returns.
[[noreturn]] void watch_group(pid_t pgid, double grace_seconds) {
  ::prctl(PR_SET_NAME, kWatcherName, 0, 0, 0);
  char c = 0;
  ssize_t n;
  do n = ::read(0, &c, 1);
  while (n < 0 && errno == EINTR);
  if (n == 1) ::_exit(0);  // dismissed
  // The owner is gone: the browser may close itself (it writes its profile), then goes.
  ::signal(SIGTERM, SIG_IGN);
  ::kill(-pgid, SIGTERM);
  timespec left{static_cast<time_t>(grace_seconds),
                static_cast<long>((grace_seconds - static_cast<double>(static_cast<time_t>(grace_seconds))) * 1e9)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  ::kill(-pgid, SIGKILL);
  ::_exit(0);
}

// A watcher is this program started again under the watcher's command line (see
// spawn_group_watcher); it is told apart here, before anything of the program runs.
// Under that name the program never runs: it watches only as started, a member of the
// group it names with a socket as its input, and otherwise ends at once.
__attribute__((constructor(101))) void become_watcher_if_started_as_one(int argc, char** argv, char**) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr || std::strcmp(argv[0], kWatcherName) != 0) return;
  if (argc != 7 || std::strcmp(argv[1], "--profile") != 0 || std::strcmp(argv[3], "--group") != 0 ||
      std::strcmp(argv[5], "--grace") != 0)
    ::_exit(2);
  char* end = nullptr;
  const long pgid = std::strtol(argv[4], &end, 10);
  if (*end != '\0' || pgid <= 1 || ::getpgrp() != pgid) ::_exit(2);
  const double grace = std::strtod(argv[6], &end);
  if (*end != '\0' || !(grace >= 0 && grace <= 3600)) ::_exit(2);
  struct stat st {};
  if (::fstat(0, &st) != 0 || !S_ISSOCK(st.st_mode)) ::_exit(2);
  watch_group(static_cast<pid_t>(pgid), grace);
}

}  // namespace
#endif

Watcher spawn_group_watcher(pid_t pgid, double grace_seconds, const std::filesystem::path& profile) {
  Watcher w;
#ifdef __linux__
  if (pgid <= 1) return w;
  // A socket pair rather than a pipe: the dismissal is sent without SIGPIPE when the
  // watcher is already gone.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return w;
  // This program again, started afresh rather than forked: its command line is its own,
  // and it holds no copy of the program's memory (the API key among it). It joins the
  // group before it runs, with default signal handling (the program's stop flag means
  // nothing there), its end of the socket as standard input and nothing else of ours
  // open, so the socket closes when this process ends, however it ends.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, pgid);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char grace[32];
  const auto written = std::to_chars(grace, grace + sizeof grace, grace_seconds);  // whatever the locale
  const std::vector<std::string> argv = {kWatcherName, "--profile", profile.string(), "--group", std::to_string(pgid),
                                         "--grace",    std::string(grace, written.ptr)};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // No environment either: the watcher needs none, and it may hold the API key.
  char* no_env[] = {nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, args.data(), no_env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return w;
  }
  w.pid = pid;
  w.fd = fds[1];
#else
  (void)pgid;
  (void)grace_seconds;
  (void)profile;
#endif
  return w;
}

void dismiss_watcher(Watcher& watcher) {
  if (watcher.fd >= 0) {
    const char c = 'q';
    ssize_t n;
    do n = ::send(watcher.fd, &c, 1, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    ::close(watcher.fd);
    watcher.fd = -1;
  }
  if (watcher.pid > 0 && !reap_child(watcher.pid, 5)) {
    ::kill(watcher.pid, SIGKILL);
    reap_child(watcher.pid, 5);
  }
  watcher.pid = -1;
}

bool looks_like_browser(pid_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) {
    // No such process: not a browser. Unreadable: assume it is one.
    return std::filesystem::exists("/proc/" + std::to_string(pid), ec);
  }
  auto name = exe.filename().string();
  return name.find("chrom") != std::string::npos;
}

}  // namespace vellumgrid::common::browser::procs
