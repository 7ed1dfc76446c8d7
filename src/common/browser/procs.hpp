#pragma once
// The browser manager's own processes: started in a process group of their own, found
// again through /proc, ended as a group.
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
// SIGKILL to the whole group; harmless when it is gone.
void kill_group(pid_t pgid);
// Reaps our own child without blocking longer than `seconds`; true when reaped.
bool reap_child(pid_t pid, double seconds);
// Whether the process exists and is not a zombie.
bool is_running(pid_t pid);
// Whether `pid` runs a Chromium-family browser (its program name says so). Unknown
// (unreadable) counts as yes, so a lock is never broken on a guess.
bool looks_like_browser(pid_t pid);

// Runs a program to its end (own process group, killed after `seconds`) and gives its
// standard output and error; nullopt when it cannot be started or does not finish.
std::optional<std::string> program_output(const std::vector<std::string>& argv, double seconds);

}  // namespace vellumgrid::common::browser::procs
