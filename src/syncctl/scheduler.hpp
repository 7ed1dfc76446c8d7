#pragma once
// The periodic background job: a LaunchAgent on macOS, a scheduled task on Windows,
// nothing elsewhere; and the one status line that says which is in place.
#include <filesystem>
#include <optional>
#include <string>

namespace vellumgrid::syncctl {

// ~/Library/LaunchAgents/<LAUNCHD_LABEL>.plist of the operating-system account.
std::filesystem::path launchd_plist_path();

// What fills the property list.
struct LaunchdJob {
  std::string label;
  std::filesystem::path sync_env_file;
  std::filesystem::path program;
  std::filesystem::path sync_log;
  long long start_interval = 0;
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
};

// The 22-line property list. The job's command line sources the sync env file when it
// exists and starts `program run --if-needed`, its output appended to the sync log;
// each path is one single-quoted shell word, and every text is XML-escaped. Throws
// std::invalid_argument for a path that XML cannot carry.
std::string render_launchd_plist(const LaunchdJob& job);

// The job's shell command line before XML escaping.
std::string launchd_command_line(const LaunchdJob& job);

// launchctl on the search path, else the fallback "/bin/launchctl" when it exists.
std::optional<std::string> find_launchctl();
// Tests replace the fallback's path (nullopt restores "/bin/launchctl").
void set_launchctl_fallback_for_tests(std::optional<std::filesystem::path> path);

// "windows/register-task-data-sync.ps1" beside the installed data files (links resolved).
std::filesystem::path windows_task_script_path();

// Installs the background job for this user; prints what it did. True when installed.
// Never throws: failures are "WARNING: " lines and false.
bool _auto_enable_scheduler();

// Prints the one "Scheduler:" line of the status report; never throws for a failed check.
void _print_scheduler_status();

}  // namespace vellumgrid::syncctl
