#pragma once
// The browser manager's own processes: started in a process group of their own, found
// again through /proc, ended as a group.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vellumgrid::common::browser::procs {

struct Spawned {
  pid_t pid = -1;  // also the process group id
  int out_fd = -1;  // read end of the child's standard output and error
};

// Starts argv[0] (an absolute path) with standard input from /dev/null and standard
// output and error into a pipe, as the leader of a new process group, with default
// signal handling. Throws std::system_error when it cannot be started.
Spawned spawn_group_leader(const std::vector<std::string>& argv);

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';  // 'Z' for a zombie
  std::vector<std::string> argv;
};

// Every process on the machine that /proc shows (zombies included).
std::vector<ProcInfo> list_processes();
// Processes of the group that still run (zombies left out: they hold nothing).
std::vector<pid_t> running_members(pid_t pgid);
// Polls until no member of the group runs or `seconds` (real time) passed.
bool wait_group_gone(pid_t pgid, double seconds);
// Polls `done` every 20 ms until it holds (true) or `seconds` ran out (false).
bool wait_until(const std::function<bool()>& done, double seconds);

// Once a stop is requested (common/interrupt.hpp) the program is on its way out: a wait
// for processes to end lasts at most this long after the stop (real seconds).
inline constexpr double STOP_GRACE_SECONDS = 1.5;
// Like wait_until, but once a stop is requested the wait ends STOP_GRACE_SECONDS after
// the later of the stop and its own start, and at once at a second stop request.
bool wait_until_stoppable(const std::function<bool()>& done, double seconds);
// SIGKILL to the whole group; harmless when it is gone.
void kill_group(pid_t pgid);
// Reaps our own child without blocking longer than `seconds`; true when reaped.
bool reap_child(pid_t pid, double seconds);
// Whether the process exists and is not a zombie.
bool is_running(pid_t pid);
// The process's start time (clock ticks after boot, /proc/<pid>/stat field 22): with the
// pid it names one process for good, since a reused pid comes with a later start time.
// nullopt when no such process runs (zombies included).
std::optional<unsigned long long> start_time(pid_t pid);
// The process's argument vector; empty when it is gone or unreadable.
std::vector<std::string> command_line(pid_t pid);
// This boot of the machine (/proc/sys/kernel/random/boot_id): start times count from it.
std::string boot_id();

// This computer's name, as Chromium writes it into a profile's lock.
std::string host_name();

// A watcher of a process group (Linux): a copy of this program started into the group
// as "vg-browserwatch --profile <profile> --group <pgid> --grace <s>", blocked on a
// socket whose other end only this process holds. However this process ends, even by
// SIGKILL, the socket closes, and the watcher ends the group: SIGTERM, then SIGKILL
// after `grace_seconds` (the watcher with it). Being a member, it also keeps the group's
// id from being reused while it waits. (A parent-death signal on chromedriver would not
// do: it follows the thread that started it, and Chromium outlives chromedriver.) pid -1
// where there is no such watcher.
struct Watcher {
  pid_t pid = -1;
  int fd = -1;  // this process's end of the socket
};
Watcher spawn_group_watcher(pid_t pgid, double grace_seconds, const std::filesystem::path& profile);
// Sends the watcher away without acting (its group is being shut down in order) and
// reaps it.
void dismiss_watcher(Watcher& watcher);

// Whether `pid` runs a Chromium-family browser (its program name says so). Unknown
// (unreadable) counts as yes, so a lock is never broken on a guess.
bool looks_like_browser(pid_t pid);

// Runs a program to its end (own process group, killed after `seconds`, or at once when
// a stop is requested) and gives its standard output and error; nullopt when it cannot
// be started or does not finish.
std::optional<std::string> program_output(const std::vector<std::string>& argv, double seconds);

}  // namespace vellumgrid::common::browser::procs
