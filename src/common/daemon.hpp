#pragma once
// PID files that keep a second daemon of a program from starting.
#include <filesystem>
#include <string_view>

namespace vellumgrid::common {

// Whether the process named by a PID file (or the sync lock) still holds it: only when
// this process may signal it. A PID that is gone, and one the probe is refused for (a
// process of another user, such as a reused PID after a reboot), count as stale: a
// program never shares its files with another user's process.
bool pid_file_holder_running(long pid);

// Takes the PID file atomically: exactly one winner among racing processes. A file
// naming a process that is not running by pid_file_holder_running, a PID of 0 or less,
// or unreadable content is stale and is replaced. Returns false when a running process
// holds it.
bool acquire_pid_file(const std::filesystem::path& path);

struct PidFileClaim {
  bool acquired = false;
  long holder = 0;  // the live process holding the file, when not acquired (0: unknown)
};
// The same, also naming the holder. The file holds this process's id followed by
// `trailer`. Files that other programs read keep their own format this way.
PidFileClaim claim_pid_file(const std::filesystem::path& path, std::string_view trailer = "\n");
// Removes the PID file when it names this process.
void release_pid_file(const std::filesystem::path& path);

}  // namespace vellumgrid::common
