#pragma once
// Desktop notifications: best effort, never a failure for the caller.
#include <string>

namespace vellumgrid::syncctl {

// Seconds a notifier may take before it is ended.
inline constexpr double NOTIFY_TIMEOUT_SECONDS = 5;

// Shows `title` and `message` with the system's notifier, started with an argument list
// (never a shell), and waits for it to end: osascript on macOS, notify-send on Linux when
// it is on PATH, a PowerShell message box on Windows, nothing elsewhere. A notifier still
// running after NOTIFY_TIMEOUT_SECONDS is ended with its whole process group
// (common::run_process); after a stop request (common/interrupt.hpp) it is given the stop's
// grace only (common::STOP_GRACE_SECONDS), none after a second one. Its output is discarded,
// so whatever it leaves running does not keep the call waiting.
void _send_system_notification(const std::string& title, const std::string& message);
// "Vellumgrid sync complete: <app>" / "<app> data synced successfully."
void _notify_sync_success(const std::string& app_name);
// "Vellumgrid sync failed: <app>" / "<app> data sync failed (<reason>). Please contact ..."
void _notify_sync_failure(const std::string& app_name, const std::string& reason);

}  // namespace vellumgrid::syncctl
