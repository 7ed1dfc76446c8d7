/*
 * Builds one notifier command line for the current platform and runs it with a time limit. The
 * success and failure wrappers just word the text; the shared sender does the quoting and swallows
 * every exception, so a sync result never depends on a notification.
 */
#include "syncctl/notify.hpp"

#include <vector>

#include "common/env.hpp"
#include "common/process.hpp"
#include "syncctl/quoting.hpp"

namespace vellumgrid::syncctl {

void _send_system_notification(const std::string& title, const std::string& message) {
  try {
    const std::string system = common::platform_name();
    std::vector<std::string> argv;
    if (system == "Darwin") {
      // The script is source text, so both strings are escaped for an AppleScript literal before
      // they are joined into it.
      argv = {"osascript", "-e",
              "display notification \"" + applescript_string_body(message) + "\" with title \"" +
                  applescript_string_body(title) + "\""};
    } else if (system == "Linux") {
      if (!common::find_program("notify-send")) return;
      // Title and message are arguments of their own here and need no quoting.
      argv = {"notify-send", title, message};
    } else if (system == "Windows") {
      // Both strings land inside single-quoted PowerShell literals, hence the other escaping
      // function.
      argv = {"powershell", "-NoProfile", "-Command",
              "Add-Type -AssemblyName System.Windows.Forms; [System.Windows.Forms.MessageBox]::Show('" +
                  powershell_single_quoted_body(message) + "', '" + powershell_single_quoted_body(title) +
                  "') | Out-Null"};
    } else {
      return;
    }
    // Output discarded, exit status ignored. A notifier that does not return in time (a
    // hung desktop bus, a Windows box waiting for the user) is ended, sooner after a stop,
    // with whatever it started.
    common::RunOptions options;
    options.discard_output = true;
    options.timeout_seconds = NOTIFY_TIMEOUT_SECONDS;
    options.stop_bounded = true;
    common::run_process(argv, options);
  } catch (...) {
  }
}

void _notify_sync_success(const std::string& app_name) {
  _send_system_notification("Vellumgrid sync complete: " + app_name, app_name + " data synced successfully.");
}

// The reason goes into the sentence in parentheses, so it should be a short phrase without a full
// stop.
void _notify_sync_failure(const std::string& app_name, const std::string& reason) {
  _send_system_notification("Vellumgrid sync failed: " + app_name,
                            app_name + " data sync failed (" + reason +
                                "). Please contact Vellumgrid support, or re-login by running 'vellumgrid-sync setup' "
                                "(auth may be expired).");
}

}  // namespace vellumgrid::syncctl
