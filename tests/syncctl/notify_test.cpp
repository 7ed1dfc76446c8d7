// Desktop notifications through fake notifier programs, with the platform injected.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include "common/env.hpp"
#include "common/printer.hpp"
#include "fake_programs.hpp"
#include "sync_home.hpp"
#include "syncctl/notify.hpp"

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;

using Calls = std::vector<std::vector<std::string>>;

// Each test picks a platform name, calls a notification function and compares the argument lists
// that the fake programs recorded with the exact expected ones. The fakes must be installed before
// the call, since they stand in for the real notifier on PATH. Where a CapturePrinter is alive, it
// also shows that a notification prints nothing, whether or not it could be delivered.
class NotifyTest : public vgsync::SyncHomeTest {};

// Mixes characters that are special to AppleScript strings, shells, PowerShell strings or markup,
// so a single text shows which ones each platform's route changes.
const std::string kHostile = "Say \"hi\" \\o/ it's `x` $HOME ‘curly’ ’ ‚ ‛ & <b>";

TEST_F(NotifyTest, MacOsRunsOneAppleScriptStatementWithEscapedLiterals) {
  vgsync::FakePrograms fakes;
  fakes.install("osascript");
  common::set_platform_name("Darwin");
  common::CapturePrinter out;
  // Only double quotes and backslashes gain a backslash. The title ends in a backslash on purpose:
  // left single, it would escape the literal's closing quote.
  _send_system_notification("Ti\"tle\\", kHostile);
  EXPECT_EQ(fakes.calls(),
            (Calls{{"osascript", "-e",
                    "display notification \"Say \\\"hi\\\" \\\\o/ it's `x` $HOME ‘curly’ ’ ‚ ‛ & <b>\" with title "
                    "\"Ti\\\"tle\\\\\""}}));
  EXPECT_EQ(out.text(), "");
}

TEST_F(NotifyTest, WindowsDoublesEverySingleQuoteAndWaitsForTheBoxToClose) {
  vgsync::FakePrograms fakes;
  // The message box is modal: the fake only ends after a while, and marks when it did.
  fakes.install("powershell", 0, "sleep 0.2; printf closed > \"$VG_FAKE_CALLS.closed\"");
  common::set_platform_name("Windows");
  // Two sources of apostrophes meet here: the one in the error text and the pair that the message
  // itself puts around the setup command. All three must arrive doubled.
  _notify_sync_failure("Linear", "it's gone");
  EXPECT_EQ(read(fakes.dir() / "calls.log.closed"), "closed");  // returned only after the box closed
  EXPECT_EQ(fakes.calls(),
            (Calls{{"powershell", "-NoProfile", "-Command",
                    "Add-Type -AssemblyName System.Windows.Forms; [System.Windows.Forms.MessageBox]::Show('Linear "
                    "data sync failed (it''s gone). Please contact Vellumgrid support, or re-login by running "
                    "''vellumgrid-sync setup'' (auth may be expired).', 'Vellumgrid sync failed: Linear') | Out-Null"}}));

  // PowerShell also accepts the typographic single quotes as string delimiters, so each of the
  // four is doubled. Double quotes and the dollar sign mean nothing inside a single-quoted string
  // and stay as they are.
  _send_system_notification("t", "‘a’ ‚b‛ \"c\" $d");
  EXPECT_EQ(fakes.calls().at(1).at(3),
            "Add-Type -AssemblyName System.Windows.Forms; [System.Windows.Forms.MessageBox]::Show('‘‘a’’ ‚‚b‛‛ "
            "\"c\" $d', 't') | Out-Null");
}

TEST_F(NotifyTest, LinuxPassesTitleAndMessageUnchangedWhenNotifySendIsThere) {
  common::set_platform_name("Linux");
  {
    vgsync::FakePrograms fakes(false);  // PATH holds nothing but the fakes: no notify-send
    common::CapturePrinter out;
    _notify_sync_success("Linear");
    EXPECT_EQ(fakes.calls(), Calls{});
    EXPECT_EQ(out.text(), "");
  }
  vgsync::FakePrograms fakes;
  fakes.install("notify-send");
  _notify_sync_success("Linear");
  // The message needs no quoting because it travels as an argument of its own, not as part of a
  // script.
  _send_system_notification("-t", kHostile);
  EXPECT_EQ(fakes.calls(), (Calls{{"notify-send", "Vellumgrid sync complete: Linear", "Linear data synced successfully."},
                                  {"notify-send", "-t", kHostile}}));
}

// A notifier that returns at once but leaves a child behind that would hold its output
// (its output is not used): the call returns when the notifier has exited, not at the
// notifier's time limit.
TEST_F(NotifyTest, ANotifierThatLeavesAChildBehindIsNotWaitedForPastItsEnd) {
  vgsync::FakePrograms fakes;
  // The shell exits at once while its background sleep keeps the inherited output open. The
  // child's process id goes to a file so that the test can end it.
  fakes.install("notify-send", 0, "sleep 30 & echo $! > \"$VG_FAKE_CALLS.child\"");
  common::set_platform_name("Linux");
  const auto t0 = std::chrono::steady_clock::now();
  _notify_sync_success("Linear");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long child = std::atol(read(fakes.dir() / "calls.log.child").c_str());
  // Killing comes before the expectations so that the sleep does not linger. A missing id reads as
  // 0, and kill with 0 would signal the test's own process group.
  if (child > 0) ::kill(static_cast<pid_t>(child), SIGKILL);
  EXPECT_GT(child, 0);
  EXPECT_EQ(fakes.calls().size(), 1u);
  EXPECT_LT(seconds, NOTIFY_TIMEOUT_SECONDS - 1) << "waited for the notifier's child";
}

TEST_F(NotifyTest, FailingOrMissingNotifiersAndOtherSystemsAreSilent) {
  vgsync::FakePrograms fakes(false);
  fakes.install("osascript", 1);
  fakes.install("notify-send", 127);
  common::CapturePrinter out;
  // Five names give two recorded calls: Windows finds no powershell on this PATH, and the last two
  // names have no notifier.
  for (const char* system : {"Darwin", "Linux", "Windows", "FreeBSD", ""}) {
    common::set_platform_name(system);
    _notify_sync_failure("Calendly", "export failed");  // powershell is missing altogether
  }
  const Calls calls = fakes.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][0], "osascript");
  EXPECT_EQ(calls[1], (std::vector<std::string>{"notify-send", "Vellumgrid sync failed: Calendly",
                                                "Calendly data sync failed (export failed). Please contact Vellumgrid "
                                                "support, or re-login by running 'vellumgrid-sync setup' (auth may be "
                                                "expired)."}));
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace vellumgrid::syncctl
