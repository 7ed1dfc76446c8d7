/*
 * Registers the periodic data sync with the operating system's own scheduler and reports on that
 * registration. The platform name picks the branch: on macOS a LaunchdJob is filled from the
 * configuration, rendered to a plist, written and loaded through launchctl; on Windows a
 * PowerShell script under the data directory is run. A standard exception during an install step
 * becomes a printed warning and a false result. Install and status report share one launchctl
 * lookup, so they agree on which binary to use.
 */
#include "syncctl/scheduler.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/fsutil.hpp"
#include "common/printer.hpp"
#include "common/process.hpp"
#include "syncctl/constants.hpp"
#include "syncctl/quoting.hpp"

namespace vellumgrid::syncctl {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTaskName = "VellumgridDataSync";
constexpr std::string_view kSchedulerLabel = "Scheduler:           ";  // 21 characters

// Guards g_fallback_override, so a lookup on one thread cannot read the path while another
// replaces it.
std::mutex g_fallback_mu;
std::optional<fs::path> g_fallback_override;

fs::path launchctl_fallback() {
  std::lock_guard lk(g_fallback_mu);
  return g_fallback_override ? *g_fallback_override : fs::path("/bin/launchctl");
}

// Takes raw text: the XML escaping happens here, and a caller that escaped first would get it
// twice.
std::string string_element(int indent, const std::string& text) {
  return std::string(static_cast<std::size_t>(indent), ' ') + "<string>" + xml_text_body(text) + "</string>\n";
}

bool install_launchd() {
  const auto launchctl = find_launchctl();
  // Tested before any file is written, so a host without launchctl is not left with a plist that
  // nothing loaded.
  if (!launchctl) {
    common::print_line("\nWARNING: launchctl is not available on this macOS host.");
    common::print_line("  launchd is built into macOS and cannot be installed by vellumgrid-sync.");
    common::print_line("  Ask IT to enable launchctl access or run foreground mode: vellumgrid-sync daemon");
    return false;
  }
  try {
    const fs::path plist = launchd_plist_path();
    fs::create_directories(plist.parent_path());
    const auto& config = common::config();
    LaunchdJob job;
    job.label = LAUNCHD_LABEL;
    job.sync_env_file = paths().SYNC_ENV_FILE;
    job.program = common::self_executable();
    job.sync_log = paths().SYNC_LOG_PATH;
    // The cap can make launchd wake the job more often than the sync interval; `run --if-needed`
    // then decides at each wake whether a sync is due. With a cap of 3600, for example, an
    // interval of 86400 would give a wake every 3600 seconds.
    job.start_interval = std::min(config.SYNC_INTERVAL_SECONDS, LAUNCHD_MAX_CHECK_INTERVAL_SECONDS);
    job.stdout_path = config.LOGS_DIR / "data-sync.out.log";
    job.stderr_path = config.LOGS_DIR / "data-sync.err.log";
    // The job's shell and launchd open these files before the program starts: their
    // folders have to be there before the first run.
    for (const fs::path* file : {&job.sync_log, &job.stdout_path, &job.stderr_path})
      fs::create_directories(file->parent_path());
    common::atomic_write_file(plist, render_launchd_plist(job), 0644);

    // A job that was not loaded yet is the normal case on the first install.
    common::run_process({*launchctl, "unload", plist.string()});
    // Runs after the unload, so launchd takes the new plist and not the job it already held. With
    // check set, a failing load throws and ends in the warning below.
    common::run_process({*launchctl, "load", plist.string()}, {.input = std::nullopt, .check = true, .capture = false});

    common::print_line("\nAuto-enabled launchd scheduler for data sync.");
    common::print_line("  LaunchAgent: " + plist.string());
    common::print_line("  It runs in background automatically at login and every sync interval.");
    return true;
  } catch (const std::exception& e) {
    common::print_line(std::string("\nWARNING: Failed to auto-enable launchd scheduler: ") + e.what());
    return false;
  }
}

bool install_task_scheduler() {
  fs::path script;
  try {
    script = windows_task_script_path();
    if (!fs::is_regular_file(script)) {
      common::print_line("\nWARNING: Task Scheduler script not found; skipping auto scheduler install.");
      return false;
    }
  } catch (const std::exception&) {
    // The throwing form of is_regular_file raises on errors other than absence, such as an
    // unreadable folder; these are reported like a missing script.
    common::print_line("\nWARNING: Task Scheduler script not found; skipping auto scheduler install.");
    return false;
  }
  try {
    // One line end on standard input: the script must not wait for more.
    common::run_process({"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string()},
                        {.input = std::string("\r\n"), .check = true, .capture = false});
    common::print_line("\nAuto-enabled Task Scheduler for data sync.");
    return true;
  } catch (const std::exception& e) {
    common::print_line(std::string("\nWARNING: Failed to auto-enable Task Scheduler: ") + e.what());
    common::print_line("  You can run windows/register-task-data-sync.ps1 manually.");
    return false;
  }
}

}  // namespace

fs::path launchd_plist_path() {
  return common::home_dir() / "Library" / "LaunchAgents" / (std::string(LAUNCHD_LABEL) + ".plist");
}

// The semicolon, unlike &&, starts the program even when the env file is absent. The redirections
// bind to the program alone, so anything the shell or the sourced file prints goes to the job's
// own stdout and stderr files. 2>&1 has to follow >> for errors to reach the sync log too.
std::string launchd_command_line(const LaunchdJob& job) {
  const std::string env = shell_single_quoted(job.sync_env_file.string());
  return "[ -f " + env + " ] && source " + env + "; " + shell_single_quoted(job.program.string()) +
         " run --if-needed >> " + shell_single_quoted(job.sync_log.string()) + " 2>&1";
}

std::string render_launchd_plist(const LaunchdJob& job) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += "  <key>Label</key>\n";
  out += string_element(2, job.label);
  out += "  <key>ProgramArguments</key>\n";
  out += "  <array>\n";
  out += string_element(4, "/bin/zsh");
  out += string_element(4, "-lc");
  // Two layers, in this order: shell quoting inside the command line, then XML escaping around it.
  // The plist parser removes the outer one before zsh reads the text; a bare && or 2>&1 would make
  // the XML malformed.
  out += string_element(4, launchd_command_line(job));
  out += "  </array>\n";
  out += "  <key>StartInterval</key>\n";
  out += "  <integer>" + std::to_string(job.start_interval) + "</integer>\n";
  out += "  <key>RunAtLoad</key>\n";
  // Loading the job also starts it once, at install and at login; --if-needed turns that run into
  // a short message when the last sync is recent enough.
  out += "  <true/>\n";
  out += "  <key>StandardOutPath</key>\n";
  out += string_element(2, job.stdout_path.string());
  out += "  <key>StandardErrorPath</key>\n";
  out += string_element(2, job.stderr_path.string());
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

std::optional<std::string> find_launchctl() {
  if (auto found = common::find_program("launchctl")) return found;
  const fs::path fallback = launchctl_fallback();
  std::error_code ec;
  // The error_code form counts a failed test as not found. Both callers look up launchctl outside
  // their try blocks, so an exception here would escape their warnings.
  if (fs::exists(fallback, ec)) return fallback.string();
  return std::nullopt;
}

// Passing nullopt brings back /bin/launchctl. The override matters only when find_program finds
// nothing.
void set_launchctl_fallback_for_tests(std::optional<fs::path> path) {
  std::lock_guard lk(g_fallback_mu);
  g_fallback_override = std::move(path);
}

fs::path windows_task_script_path() {
  std::error_code ec;
  fs::path data = fs::weakly_canonical(common::data_dir(), ec);
  // On an error weakly_canonical returns an empty path, which would make the script path relative
  // to the current directory.
  if (ec) data = common::data_dir();
  return data / "windows" / "register-task-data-sync.ps1";
}

bool _auto_enable_scheduler() {
  std::string system;
  try {
    system = common::platform_name();
  } catch (const std::exception& e) {
    common::print_line(std::string("\nWARNING: Could not tell the operating system: ") + e.what());
    return false;
  }
  if (system == "Darwin") return install_launchd();
  if (system == "Windows") return install_task_scheduler();
  common::print_line("\nScheduler auto-install is not implemented for this OS.");
  return false;
}

void _print_scheduler_status() {
  const std::string system = common::platform_name();
  const std::string label = LAUNCHD_LABEL;
  if (system == "Darwin") {
    const auto launchctl = find_launchctl();
    if (!launchctl) {
      common::print_line(std::string(kSchedulerLabel) + "launchd unavailable (launchctl not found)");
      return;
    }
    try {
      // The output is never shown, also not an error message.
      common::run_process({*launchctl, "list", label}, {.input = std::nullopt, .check = true});
      common::print_line(std::string(kSchedulerLabel) + "launchd loaded (" + label + ")");
    } catch (const common::ProcessError& e) {
      // A status of its own: launchctl ran and does not know the job. Otherwise it could
      // not be started or did not end normally.
      if (e.result.exit_code > 0) {
        common::print_line(std::string(kSchedulerLabel) + "launchd not loaded (" + label + ")");
      } else {
        common::print_line(std::string(kSchedulerLabel) + "launchd status check failed");
      }
    } catch (const std::exception&) {
      common::print_line(std::string(kSchedulerLabel) + "launchd status check failed");
    }
    return;
  }
  if (system == "Windows") {
    // Only names the task for the user to look up; Task Scheduler itself is not queried.
    common::print_line(std::string(kSchedulerLabel) + "Task Scheduler (check task: " + kTaskName + ")");
    return;
  }
  common::print_line(std::string(kSchedulerLabel) + "not configured for this OS");
}

}  // namespace vellumgrid::syncctl
