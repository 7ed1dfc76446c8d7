// The sync cycle and the one-app step with fake browser, exports, upload and network.
#include "cycle_fixture.hpp"
#include "syncctl/notify.hpp"

namespace vellumgrid::syncctl {
namespace {

// The default answers make each step succeed. Calendly and Linear share one headless session, and
// ChatGPT comes last although it is second in the registry.
TEST_F(CycleTest, AllThreeAppsHeadlessFirstThenChatGptInItsOwnWindow) {
  EXPECT_TRUE(cycle());
  const std::string& c = world_.exports["calendly"];
  const std::string& g = world_.exports["chatgpt"];
  const std::string& l = world_.exports["linear"];
  // Both sessions name the same profile directory, so the list also pins that the first is shut
  // down before the second is initialized. Each clean-up follows its own app's upload.
  EXPECT_EQ(world_.events, (Lines{"network", headless_init(), "export calendly", "upload Calendly " + c,
                                  "cleanup calendly", "export linear", "upload Linear " + l, "cleanup linear",
                                  "shutdown", headed_init(), "export chatgpt", "upload ChatGPT " + g,
                                  "cleanup chatgpt", "shutdown"}));
  EXPECT_EQ(printed_, (Lines{"", kRule, "Data sync started at " + at(0) + " (all apps)", kRule,
                             "Running in headless mode: Calendly, Linear", "", "Calendly sync completed successfully",
                             "", "Linear sync completed successfully", "Running ChatGPT in headed mode for stability.",
                             "", "ChatGPT sync completed successfully", "", "Sync cycle finished " + kDash + " 3/3 succeeded"}));
  // The start notification names the headless apps only; ChatGPT gets just its result.
  EXPECT_EQ(notifications(), (Lines{"Vellumgrid | Sync started in background for Calendly, Linear.",
                                    "Vellumgrid sync complete: Calendly | Calendly data synced successfully.",
                                    "Vellumgrid sync complete: Linear | Linear data synced successfully.",
                                    "Vellumgrid sync complete: ChatGPT | ChatGPT data synced successfully."}));

  const auto log = records(paths().SYNC_LOG_PATH);
  const auto audit = records(paths().AUDIT_LOG_PATH);
  ASSERT_EQ(log.size(), 3u);
  ASSERT_EQ(audit.size(), 3u);
  // The order in which the apps ran, not the registry's.
  const std::vector<std::pair<std::string, std::string>> order = {{"calendly", c}, {"linear", l}, {"chatgpt", g}};
  for (std::size_t i = 0; i < 3; ++i) {
    // The exact key list: a stray step or error on a successful record would fail here.
    EXPECT_EQ(keys_of(log[i]), (Lines{"started_at", "ended_at", "status", "csv_path", "app"}));
    EXPECT_EQ(keys_of(audit[i]), (Lines{"timestamp", "app", "status", "csv_uploaded"}));
    EXPECT_EQ(log[i]["started_at"], at(0));  // one start time per cycle
    // Gives 3, 6 and 9 s for Calendly, Linear and ChatGPT, since the clock runs on through the
    // cycle.
    EXPECT_EQ(log[i]["ended_at"], at(3.0 * (i + 1)));  // after export (1 s) and upload (2 s)
    EXPECT_EQ(audit[i]["timestamp"], log[i]["ended_at"]);
    EXPECT_EQ(log[i]["app"], order[i].first);
    EXPECT_EQ(log[i]["csv_path"], order[i].second);
    EXPECT_EQ(audit[i]["csv_uploaded"], order[i].second);
    EXPECT_EQ(audit[i]["status"], "success");
  }
  EXPECT_FALSE(fs::exists(paths().SYNC_LOCK_PATH));
}

// Covers three ways to fail in one cycle: an upload that gives no reason, an upload with an
// unexpected status, and an export that yields no file. None of them stops the apps that follow,
// but the cycle as a whole returns false.
TEST_F(CycleTest, FailedExportAndFailedUploadsAreRecordedAndTheCycleGoesOn) {
  // An empty path is how an export reports failure.
  world_.exports["chatgpt"] = "";
  world_.uploads["Calendly"] = {{"status", "failed"}};                       // no error text
  // The status is compared case-sensitively, so "Connected" is a failure and the error text beside
  // it is used as the reason.
  world_.uploads["Linear"] = {{"status", "Connected"}, {"error", "Stuck on Pending"}};  // wrong case
  EXPECT_FALSE(cycle());
  // Neither upload nor clean-up for the failed export; no clean-up after failed uploads.
  EXPECT_EQ(world_.events, (Lines{"network", headless_init(), "export calendly",
                                  "upload Calendly " + world_.exports["calendly"], "export linear",
                                  "upload Linear " + world_.exports["linear"], "shutdown", headed_init(),
                                  "export chatgpt", "shutdown"}));
  // Skips the five opening lines: the blank, the rule, the title, the rule and the headless
  // notice. The failed export prints no line of its own, so the blank before the summary follows
  // the ChatGPT notice directly.
  EXPECT_EQ(Lines(printed_.begin() + 5, printed_.end()),
            (Lines{"", "Calendly sync failed: Unknown upload failure", "", "Linear sync failed: Stuck on Pending",
                   "Running ChatGPT in headed mode for stability.", "", "Sync cycle finished " + kDash + " 0/3 succeeded"}));
  // Begins with the parenthesis that closes the reason, so each expected message is the reason
  // plus this tail.
  const std::string tail = "). Please contact Vellumgrid support, or re-login by running 'vellumgrid-sync setup' (auth may be expired).";
  // For a failed export the notification says just "export failed"; the longer text goes to the
  // two logs.
  EXPECT_EQ(notifications(), (Lines{"Vellumgrid | Sync started in background for Calendly, Linear.",
                                    "Vellumgrid sync failed: Calendly | Calendly data sync failed (Unknown upload failure" + tail,
                                    "Vellumgrid sync failed: Linear | Linear data sync failed (Stuck on Pending" + tail,
                                    "Vellumgrid sync failed: ChatGPT | ChatGPT data sync failed (export failed" + tail}));

  const auto log = records(paths().SYNC_LOG_PATH);
  const auto audit = records(paths().AUDIT_LOG_PATH);
  ASSERT_EQ(log.size(), 3u);
  // A failed upload still logs the path it tried, next to step and error. The audit record has no
  // csv_uploaded, because nothing was uploaded.
  EXPECT_EQ(keys_of(log[0]), (Lines{"started_at", "ended_at", "status", "step", "csv_path", "app", "error"}));
  EXPECT_EQ(log[0]["step"], "csvpush");
  EXPECT_EQ(log[0]["error"], "Unknown upload failure");
  EXPECT_EQ(keys_of(audit[0]), (Lines{"timestamp", "app", "status", "error"}));
  EXPECT_EQ(audit[0]["error"], "Unknown upload failure");
  EXPECT_EQ(log[1]["error"], "Stuck on Pending");
  // The failed export: no path, its own step, the end time right after the export.
  EXPECT_EQ(keys_of(log[2]), (Lines{"started_at", "ended_at", "status", "step", "app", "error"}));
  EXPECT_EQ(log[2]["step"], "chatgpt_export");
  EXPECT_EQ(log[2]["app"], "chatgpt");
  EXPECT_EQ(log[2]["error"], "Failed to export CSV from ChatGPT");
  // Calendly and Linear take 3 s each even when their uploads fail, and the ChatGPT export adds 1
  // s: 3 + 3 + 1 = 7.
  EXPECT_EQ(log[2]["ended_at"], at(7));
  EXPECT_EQ(audit[2], json::parse(R"({"timestamp": ")" + at(7) +
                                  R"(", "app": "chatgpt", "status": "failed", "error": "Failed to export CSV from ChatGPT"})"));
}

// Calls _sync_app directly, without the cycle's lock, network check or browser manager. The last
// argument, false, turns off failure notifications but not success ones.
TEST_F(CycleTest, OneAppStepWithoutFailureNotificationsAndWithAnUnlistedName) {
  auto session = idle_session();
  auto& driver = *session;
  // Linear, by the order in SetUp. Its functions serve both calls below, so only the display name
  // decides which upload result is returned.
  const auto& app = cycle_deps().registry[2];
  // A result without a status counts as a failure, with the same fallback text as one without an
  // error.
  world_.uploads["Zoom Team"] = json::object();  // no status at all
  world_.exports["linear"] = "/tmp/x.csv";
  common::CapturePrinter out;
  EXPECT_FALSE(_sync_app("Zoom Team", app.export_fn, app.cleanup_fn, "S", driver, false));
  EXPECT_TRUE(_sync_app("Linear", app.export_fn, app.cleanup_fn, "S", driver, false));
  EXPECT_EQ(out.lines(), (Lines{"", "Zoom Team sync failed: Unknown upload failure", "", "Linear sync completed successfully"}));
  // Only the success notification: failures were not to be notified.
  EXPECT_EQ(notifications(), (Lines{"Vellumgrid sync complete: Linear | Linear data synced successfully."}));
  // The logged app is the display name in lower case, not the key of the registry entry whose
  // functions ran.
  EXPECT_EQ(records(paths().SYNC_LOG_PATH).at(0)["app"], "zoom team");
}

// A filter overrides VELLUMGRID_SYNC_APPS: ChatGPT runs though only calendly is configured.
TEST_F(CycleTest, FilterPicksOneAppCaseInsensitivelyEvenWhenNotConfigured) {
  common::set_env("VELLUMGRID_SYNC_APPS", "calendly");
  EXPECT_TRUE(cycle("ChatGPT"));
  EXPECT_EQ(world_.events, (Lines{"network", headed_init(), "export chatgpt",
                                  "upload ChatGPT " + world_.exports["chatgpt"], "cleanup chatgpt", "shutdown"}));
  EXPECT_EQ(printed_.at(2), "Data sync started at " + at(0) + " (ChatGPT)");
  // No headless session, so no "started in background" notification.
  EXPECT_EQ(notifications(), (Lines{"Vellumgrid sync complete: ChatGPT | ChatGPT data synced successfully."}));

  // The events add up across cycles, so they are cleared here; the clock is not reset, which the
  // start time below depends on.
  world_.events.clear();
  // Listed in reverse on purpose of the check below: the apps still run as Calendly, then Linear.
  common::set_env("VELLUMGRID_SYNC_APPS", "linear,calendly");
  EXPECT_TRUE(cycle(""));  // empty filter: the configured apps
  // The first cycle used 1 + 2 s. The title says "all apps" although only two are configured,
  // because it reflects the missing filter.
  EXPECT_EQ(printed_.at(2), "Data sync started at " + at(3) + " (all apps)");
  EXPECT_EQ(printed_.at(4), "Running in headless mode: Calendly, Linear");
  EXPECT_EQ(world_.events.size(), 9u);  // network, init, 2 x (export, upload, cleanup), shutdown
}

TEST_F(CycleTest, UnknownFilterTouchesNothing) {
  // A live holder's lock stays, and the holder is not even looked at.
  write(paths().SYNC_LOCK_PATH, std::to_string(::getppid()));
  // Spaces around a name are not trimmed, so " linear" and "linear " are as unknown as "Foo".
  for (const std::string filter : {"Foo", " linear", "linear "}) {
    EXPECT_FALSE(cycle(filter));
    EXPECT_EQ(printed_, (Lines{"ERROR: Unknown app '" + filter + "'. Available: calendly, chatgpt, linear"}));
  }
  // Not even the network check ran, so the filter is rejected before any outside step.
  EXPECT_EQ(world_.events, Lines{});
  EXPECT_EQ(read(paths().SYNC_LOCK_PATH), std::to_string(::getppid()));
  EXPECT_FALSE(fs::exists(paths().AUDIT_LOG_PATH));
  EXPECT_EQ(notifications(), Lines{});
}

// Skipping counts as success, so the caller sees true although no app was synced.
TEST_F(CycleTest, HeldLockSkipsTheCycleAsASuccess) {
  // A real process, so that the pid in the lock file belongs to something alive for the length of
  // the test.
  vgsync::Child sleeper({"sleep", "60"});
  const std::string holder = std::to_string(sleeper.pid());
  write(paths().SYNC_LOCK_PATH, holder);
  EXPECT_TRUE(cycle());
  EXPECT_EQ(printed_, (Lines{"Another sync is already running (pid " + holder + "). Skipping this run."}));
  EXPECT_EQ(world_.events, Lines{});
  // The skipped run must leave the lock to its holder.
  EXPECT_EQ(read(paths().SYNC_LOCK_PATH), holder);
}

// With no network, each app gets a failed audit record, but there is no sync log, no browser
// session and no notification.
TEST_F(CycleTest, NetworkDownRecordsEveryAppAndReleasesTheLock) {
  world_.network = false;
  EXPECT_FALSE(cycle());
  EXPECT_EQ(printed_, (Lines{"Network is not available " + kDash + " sync skipped."}));
  EXPECT_EQ(world_.events, (Lines{"network"}));
  const auto audit = records(paths().AUDIT_LOG_PATH);
  ASSERT_EQ(audit.size(), 3u);
  // These records follow the registry order, unlike those of a full cycle, where ChatGPT comes
  // last.
  const Lines keys = {"calendly", "chatgpt", "linear"};
  for (std::size_t i = 0; i < 3; ++i) {
    // The time is still at(0), because no export or upload has moved the clock.
    EXPECT_EQ(audit[i], json::parse(R"({"timestamp": ")" + at(0) + R"(", "app": ")" + keys[i] +
                                    R"(", "status": "failed", "error": "Network unavailable"})"));
    EXPECT_EQ(keys_of(audit[i]), (Lines{"timestamp", "app", "status", "error"}));
  }
  EXPECT_FALSE(fs::exists(paths().SYNC_LOG_PATH));
  EXPECT_FALSE(fs::exists(paths().SYNC_LOCK_PATH));
  EXPECT_EQ(notifications(), Lines{});
}

// An exception from initialize passes through run_sync, but the manager is still shut down and the
// lock removed on the way out.
TEST_F(CycleTest, BrowserThatWillNotStartIsShutDownAndTheErrorReachesTheCaller) {
  world_.init_throws = true;
  // Captured here rather than through cycle(), which would lose the lines when run_sync throws.
  common::CapturePrinter out;
  EXPECT_THROW(run_sync(), common::browser::BrowserError);
  EXPECT_EQ(world_.events, (Lines{"network", headless_init(), "shutdown"}));  // ChatGPT's session never starts
  EXPECT_FALSE(fs::exists(paths().SYNC_LOCK_PATH));
  EXPECT_EQ(out.lines().back(), "Running in headless mode: Calendly, Linear");  // no summary
}

// An upload that happened stays recorded even when old files cannot be removed; the
// error still ends the cycle.
TEST_F(CycleTest, CleanupErrorAfterAnUploadKeepsTheUploadsRecords) {
  // Only Calendly, the first to run, throws, so Linear and ChatGPT must leave no events or
  // records.
  world_.cleanup_throws.insert("calendly");
  common::CapturePrinter out;
  EXPECT_THROW(run_sync(), std::runtime_error);
  EXPECT_EQ(world_.events, (Lines{"network", headless_init(), "export calendly",
                                  "upload Calendly " + world_.exports["calendly"], "cleanup calendly", "shutdown"}));
  const auto log = records(paths().SYNC_LOG_PATH);
  const auto audit = records(paths().AUDIT_LOG_PATH);
  // The one record in each log was written before the clean-up ran; in the other order the
  // exception would have lost it.
  ASSERT_EQ(log.size(), 1u);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(log[0]["status"], "success");
  EXPECT_EQ(audit[0]["csv_uploaded"], world_.exports["calendly"]);
  EXPECT_FALSE(fs::exists(paths().SYNC_LOCK_PATH));
}

// A notifier that never returns (a hung desktop bus) is ended after its time limit; the
// sync goes on and succeeds as if it had shown.
TEST_F(CycleTest, ANotifierThatNeverReturnsIsEndedAndTheSyncGoesOn) {
  // Replaces the fixture's quick notifier. With exec the shell becomes the sleep itself, so no
  // separate child is left behind when it is ended.
  fakes_->install("notify-send", 0, "exec sleep 30");
  // Real time, because the fake clock does not move while a notifier hangs.
  const auto started = std::chrono::steady_clock::now();
  // Linear runs headless, so it brings both a start and a success notification.
  EXPECT_TRUE(cycle("linear"));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Two notifications, each ended after its time limit (without one: 30 s each).
  EXPECT_GE(seconds, 2 * NOTIFY_TIMEOUT_SECONDS - 0.5);
  EXPECT_LT(seconds, 2 * NOTIFY_TIMEOUT_SECONDS + 8);
  // Both calls are on record although neither notifier ended by itself.
  EXPECT_EQ(notifications(), (Lines{"Vellumgrid | Sync started in background for Linear.",
                                    "Vellumgrid sync complete: Linear | Linear data synced successfully."}));
  const auto audit = records(paths().AUDIT_LOG_PATH);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["status"], "success");
  EXPECT_FALSE(fs::exists(paths().SYNC_LOCK_PATH));
}

}  // namespace
}  // namespace vellumgrid::syncctl
