#pragma once
// PID files that keep a second daemon of a program from starting.
#include <filesystem>

namespace vellumgrid::common {

// Takes the PID file atomically: exactly one winner among racing processes. A file
// naming a dead process, a PID of 0 or less, or unreadable content is stale and is
// replaced. Returns false when a live process holds it.
bool acquire_pid_file(const std::filesystem::path& path);
// Removes the PID file when it names this process.
void release_pid_file(const std::filesystem::path& path);

}  // namespace vellumgrid::common
