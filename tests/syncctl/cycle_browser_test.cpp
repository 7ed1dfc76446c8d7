// Whole sync cycles of the built vellumgrid-sync: real headless Chromium reads the fixture
// admin pages of all three apps and uploads each CSV to the imitation of the web
// application, all on a loopback fixture server. Notifications go to a fake osascript
// (the platform is injected as macOS).
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "common/process.hpp"
#include "fake_programs.hpp"
#include "support/web/browser_test.hpp"
#include "support/web/fixture_server.hpp"
#include "support/web/webapp_answers.hpp"
#include "sync_home.hpp"

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;
using common::json;
using Lines = std::vector<std::string>;
using testsupport::RecordedRequest;
using testsupport::Reply;

const std::string kDash = "\xE2\x80\x94";

class WholeCycleTest : public vgsync::SyncHomeTest {
protected:
  void SetUp() override {
    SyncHomeTest::SetUp();
    testsupport::test_environment();
    server_ = std::make_unique<testsupport::FixtureServer>();
    const std::string page = read(testsupport::fixtures_dir() / "webapp" / "connections.html");
    // Below the base address's own path, whatever it is.
    server_->on("GET", "/(.*/)?[^/]+/connections", [page](const RecordedRequest&) { return Reply::html(page); });
    server_->on("POST", "/api/(upload|save)", testsupport::webapp_answer);

    fakes_ = std::make_unique<vgsync::FakePrograms>();
    fakes_->install("osascript");
    const std::string port = std::to_string(server_->port());
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"VELLUMGRID_WORKSPACE_ID", "standard"},
             {"VELLUMGRID_SYNC_APP_URL", server_->url("")},
             {"VELLUMGRID_CALENDLY_ADMIN_USERS_URL", server_->url("/sync/calendly/users.html")},
             {"VELLUMGRID_CHATGPT_ADMIN_URL", server_->url("/sync/chatgpt/members.html")},
             {"VELLUMGRID_LINEAR_MEMBERS_URL", server_->url("/sync/linear/members.html")},
             // The fixture server is the reachable host the probe looks for.
             {"VELLUMGRID_NETWORK_PROBE_HOST", "127.0.0.1"},
             {"VELLUMGRID_NETWORK_PROBE_PORT", port},
             {"VELLUMGRID_BROWSER_HEADLESS", "1"},
             {"VELLUMGRID_TEST_CLOCK_SCALE", "0.05"},
             {"VELLUMGRID_PLATFORM_NAME", "Darwin"},
         }) {
      common::set_env(name, value);
    }
  }
  void TearDown() override {
    common::unset_env("VELLUMGRID_TEST_CLOCK_SCALE");
    fakes_.reset();
    server_.reset();
    SyncHomeTest::TearDown();
  }

  common::ProcessResult cli(const Lines& args, std::optional<std::string> input = std::nullopt) {
    Lines argv = {(fs::path(VG_BINARY_DIR) / "src" / "syncctl" / "vellumgrid-sync").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = common::run_process(argv, {.input = input, .check = false, .capture = true, .timeout_seconds = 300});
    // Keep the whole console output with the test's log.
    std::cout << "---- vellumgrid-sync";
    for (const auto& a : args) std::cout << ' ' << a;
    std::cout << " (exit " << r.exit_code << ")\n" << r.out << r.err << "----\n";
    return r;
  }
  static Lines lines(const std::string& text) {
    Lines out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
  }
  // The notifications shown, as "title | message".
  Lines notifications() const {
    Lines out;
    for (const auto& call : fakes_->calls()) {
      const std::string& script = call.at(2);  // display notification "<message>" with title "<title>"
      const auto with = script.find("\" with title \"");
      out.push_back(script.substr(with + 14, script.size() - with - 15) + " | " + script.substr(22, with - 22));
    }
    return out;
  }
  // The CSV files that reached the web application, by connection.
  std::map<std::string, std::string> uploaded() const {
    std::map<std::string, std::string> out;
    // The page posts the chosen file as the request body.
    for (const auto& r : server_->requests_to("/api/upload")) out[r.query_value("connection")] = r.body;
    return out;
  }

  std::unique_ptr<testsupport::FixtureServer> server_;
  std::unique_ptr<vgsync::FakePrograms> fakes_;
};

TEST_F(WholeCycleTest, AllThreeAppsExportedAndUploaded) {
  const auto r = cli({"run"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Lines out = lines(r.out);
  const auto at = [&](const std::string& line) { return std::find(out.begin(), out.end(), line) - out.begin(); };
  ASSERT_EQ(out.at(1), std::string(60, '='));
  EXPECT_EQ(out.at(2).rfind("Data sync started at ", 0), 0u);
  EXPECT_EQ(out.at(2).substr(out.at(2).size() - 11), " (all apps)");
  // Calendly and Linear in the headless session, then ChatGPT in its own.
  EXPECT_LT(at("Running in headless mode: Calendly, Linear"), at("Calendly sync completed successfully"));
  EXPECT_LT(at("Calendly sync completed successfully"), at("Linear sync completed successfully"));
  EXPECT_LT(at("Linear sync completed successfully"), at("Running ChatGPT in headed mode for stability."));
  EXPECT_LT(at("Running ChatGPT in headed mode for stability."), at("ChatGPT sync completed successfully"));
  EXPECT_EQ(out.back(), "Sync cycle finished " + kDash + " 3/3 succeeded");

  // What the web application received is what the admin pages listed.
  const auto files = uploaded();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_NE(files.at("calendly").find("\"Ann \"\"Q\"\" O'Neil, Jr.\",ann@example.test,Owner,Active\r\n"), std::string::npos);
  EXPECT_NE(files.at("chatgpt").find("Li Wei,li.wei@example.test,Member,\"Feb 14, 2026\"\r\n"), std::string::npos);
  EXPECT_NE(files.at("linear").find("Kai Nakamura,kai@example.test,Admin,\"Core, Infra\"\r\n"), std::string::npos);

  const auto log = records(paths().SYNC_LOG_PATH);
  const auto audit = records(paths().AUDIT_LOG_PATH);
  ASSERT_EQ(log.size(), 3u);
  ASSERT_EQ(audit.size(), 3u);
  const Lines order = {"calendly", "linear", "chatgpt"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i]["app"], order[i]);
    EXPECT_EQ(log[i]["status"], "success");
    EXPECT_EQ(log[i]["started_at"], log[0]["started_at"]);
    EXPECT_EQ(audit[i]["timestamp"], log[i]["ended_at"]);
    EXPECT_EQ(audit[i]["csv_uploaded"], log[i]["csv_path"]);
    EXPECT_TRUE(fs::exists(log[i]["csv_path"].get<std::string>()));
  }
  EXPECT_EQ(notifications(), (Lines{"Vellumgrid | Sync started in background for Calendly, Linear.",
                                    "Vellumgrid sync complete: Calendly | Calendly data synced successfully.",
                                    "Vellumgrid sync complete: Linear | Linear data synced successfully.",
                                    "Vellumgrid sync complete: ChatGPT | ChatGPT data synced successfully."}));
  EXPECT_FALSE(fs::exists(paths().SYNC_LOCK_PATH));
  EXPECT_TRUE(testsupport::processes_using_profile(common::config().BROWSER_PROFILE_DIR).empty());

  // Right after, nothing is due.
  const auto again = cli({"run", "--if-needed"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out.rfind("Sync not needed " + kDash + " oldest per-app success was ", 0), 0u) << again.out;
}

TEST_F(WholeCycleTest, AnExpiredLoginFailsThatAppOnlyAndTheNextStartRetriesIt) {
  // The Linear members page ends on a sign-in page: no users table.
  common::set_env("VELLUMGRID_LINEAR_MEMBERS_URL", server_->url("/sync/signin.html"));
  common::set_env("VELLUMGRID_SYNC_APPS", "linear,calendly");
  const auto r = cli({"run", "--if-needed"});
  EXPECT_EQ(r.exit_code, 1);
  const Lines out = lines(r.out);
  EXPECT_EQ(out.at(0), "Sync is overdue for: calendly, linear " + kDash + " running now.");
  EXPECT_EQ(out.back(), "Sync cycle finished " + kDash + " 1/2 succeeded");
  EXPECT_NE(std::find(out.begin(), out.end(), "Calendly sync completed successfully"), out.end());
  EXPECT_EQ(std::find(out.begin(), out.end(), "Running ChatGPT in headed mode for stability."), out.end());

  const auto audit = records(paths().AUDIT_LOG_PATH);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1]["app"], "linear");
  EXPECT_EQ(audit[1]["error"], "Failed to export CSV from Linear");
  EXPECT_EQ(records(paths().SYNC_LOG_PATH).at(1)["step"], "linear_export");
  EXPECT_EQ(uploaded().count("linear"), 0u);
  EXPECT_EQ(notifications().back(),
            "Vellumgrid sync failed: Linear | Linear data sync failed (export failed). Please contact Vellumgrid "
            "support, or re-login by running 'vellumgrid-sync setup' (auth may be expired).");

  // Calendly is fresh, Linear still has no upload: the next scheduled start syncs again.
  common::set_env("VELLUMGRID_LINEAR_MEMBERS_URL", server_->url("/sync/linear/members.html"));
  const auto next = cli({"run", "--if-needed"});
  EXPECT_EQ(next.exit_code, 0) << next.out;
  EXPECT_EQ(lines(next.out).at(0), "Sync is overdue for: linear " + kDash + " running now.");
  EXPECT_EQ(lines(next.out).back(), "Sync cycle finished " + kDash + " 2/2 succeeded");
}

// A run killed outright while the browser works: the browser goes with it (the death
// watcher), or, with the watcher switched off, the next run ends it and says so.
TEST_F(WholeCycleTest, ABrowserOfAKilledRunDoesNotBlockTheNextRun) {
  common::set_env("VELLUMGRID_SYNC_APPS", "calendly");
  const fs::path profile = common::config().BROWSER_PROFILE_DIR;
  const std::string program = (fs::path(VG_BINARY_DIR) / "src" / "syncctl" / "vellumgrid-sync").string();
  for (const bool watcher : {true, false}) {
    SCOPED_TRACE(watcher ? "with the death watcher" : "without the death watcher");
    if (watcher)
      common::unset_env("VELLUMGRID_BROWSER_NO_WATCHER");
    else
      common::set_env("VELLUMGRID_BROWSER_NO_WATCHER", "1");
    testsupport::Subreaper reaper;
    server_->clear_requests();
    pid_t killed = -1;
    {
      vgsync::Child killed_run({program, "run"}, home() / "killed-run.out");
      killed = killed_run.pid();
      for (int i = 0; i < 1200 && server_->requests_to("/sync/calendly/users.html").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_FALSE(server_->requests_to("/sync/calendly/users.html").empty()) << read(home() / "killed-run.out");
      ASSERT_FALSE(testsupport::processes_using_profile(profile).empty());
      ::kill(killed_run.pid(), SIGKILL);
      killed_run.wait();
    }
    if (watcher) {
      EXPECT_TRUE(reaper.wait_for_no_descendants(5)) << testsupport::Subreaper::describe(reaper.descendants());
    } else {
      // Left running, as a program killed without the watcher leaves it.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_FALSE(testsupport::processes_using_profile(profile).empty());
    }

    const auto next = cli({"run"});
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
    EXPECT_EQ(lines(next.out).back(), "Sync cycle finished " + kDash + " 1/1 succeeded");
    const std::string recovered = "Ended a browser left running on " + profile.string() + " by process " +
                                  std::to_string(killed) + ", which no longer runs";
    const Lines out = lines(next.out);
    EXPECT_EQ(std::count(out.begin(), out.end(), recovered), watcher ? 0 : 1) << next.out;
    EXPECT_TRUE(reaper.wait_for_no_descendants(5)) << testsupport::Subreaper::describe(reaper.descendants());
    EXPECT_FALSE(fs::exists(profile / "vellumgrid-browser.json"));
  }
  common::unset_env("VELLUMGRID_BROWSER_NO_WATCHER");
}

// Pages whose message or status shows for a few seconds run at nearly the real pace, so
// the status is polled about every 4.5 s as it is for real: what the page shows between
// two polls is seen only if the watch reads it when it shows.
void pace_of_page(const std::string& workspace) {
  for (const char* w : {"fadetoast", "fadestatus", "ancestorclass", "textinplace", "movedstatus", "animated",
                        "replacedview", "alertshown"})
    if (workspace == w) common::set_env("VELLUMGRID_TEST_CLOCK_SCALE", "0.9");
}

// The web application refuses the save: its status stays "Connected" while the dialog
// says why, shows a "Loading…" placeholder before reading "Connected" again, the page
// loads again reading "Connected", a sync that ran before the click ticks on and ends,
// or it shows "Syncing" at once and then "Connected" with an error alert. Each is a
// failure in both records and in the notification, with the page's words where it shows
// them, the older CSV files are kept, and the next scheduled start tries again.
struct RefusedSave {
  const char* workspace;
  const char* error;
};

void PrintTo(const RefusedSave& c, std::ostream* os) { *os << c.workspace; }

class RefusedSaveTest : public WholeCycleTest, public ::testing::WithParamInterface<RefusedSave> {
protected:
  void SetUp() override {
    WholeCycleTest::SetUp();
    pace_of_page(GetParam().workspace);
  }
};

TEST_P(RefusedSaveTest, IsAFailureAndTheNextStartRetries) {
  common::set_env("VELLUMGRID_WORKSPACE_ID", GetParam().workspace);
  common::set_env("VELLUMGRID_SYNC_APPS", "calendly");
  const auto csv_files = [&] {
    return std::distance(fs::directory_iterator(paths().CALENDLY_DOWNLOAD_DIR), fs::directory_iterator());
  };
  for (int day = 1; day <= 5; ++day)
    write(paths().CALENDLY_DOWNLOAD_DIR / ("calendly_users_2020010" + std::to_string(day) + "T000000Z.csv"), "old\n");

  const auto r = cli({"run", "--if-needed"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string kError = GetParam().error;
  const Lines out = lines(r.out);
  EXPECT_NE(std::find(out.begin(), out.end(), "Calendly sync failed: " + kError), out.end());
  EXPECT_EQ(out.back(), "Sync cycle finished " + kDash + " 0/1 succeeded");
  // The upload saves once. A save whose connection closes unanswered may be sent once
  // more by Chromium itself, which resends a request when a reused connection closes
  // before any answer.
  const auto saves = server_->requests_to("/api/save").size();
  if (GetParam().workspace == std::string("answerdrop")) {
    EXPECT_TRUE(saves == 1u || saves == 2u) << saves;
  } else {
    EXPECT_EQ(saves, 1u);
  }
  const auto log = records(paths().SYNC_LOG_PATH);
  const auto audit = records(paths().AUDIT_LOG_PATH);
  ASSERT_EQ(log.size(), 1u);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(log[0]["status"], "failed");
  EXPECT_EQ(log[0]["step"], "csvpush");
  EXPECT_EQ(log[0]["error"], kError);
  EXPECT_EQ(audit[0]["status"], "failed");
  EXPECT_EQ(notifications().back(), "Vellumgrid sync failed: Calendly | Calendly data sync failed (" + kError +
                                        "). Please contact Vellumgrid support, or re-login by running "
                                        "'vellumgrid-sync setup' (auth may be expired).");
  EXPECT_EQ(csv_files(), 6);

  common::set_env("VELLUMGRID_WORKSPACE_ID", "standard");
  const auto next = cli({"run", "--if-needed"});
  EXPECT_EQ(next.exit_code, 0) << next.out;
  EXPECT_EQ(lines(next.out).at(0), "Sync is overdue for: calendly " + kDash + " running now.");
  EXPECT_EQ(csv_files(), 5);
}

const char* const kTimedOut = "Timed out waiting for Connected status after upload";

INSTANTIATE_TEST_SUITE_P(
    Pages, RefusedSaveTest,
    ::testing::Values(RefusedSave{"rejectsave", "Save failed: the file was refused"},
                      RefusedSave{"rejectloading", "The file was refused"}, RefusedSave{"rejectreload", kTimedOut},
                      RefusedSave{"busyrefused", "The file was refused"},
                      RefusedSave{"optimistic", "Error: the file has no e-mail column"},
                      RefusedSave{"savedelsewhere", kTimedOut},
                      // "Syncing" at once, then the refusal in words without "error" or "fail",
                      // then "Connected": in an alert, a polite toast, or the upload popover
                      // that has no dialog role.
                      RefusedSave{"alertcouldnt", "Couldn't import: 3 rows rejected."},
                      RefusedSave{"alertinvalid", "Invalid file: the Email column is missing."},
                      RefusedSave{"toastrefused", "Not imported: 2 rows have no e-mail address."},
                      RefusedSave{"popoverrefused", "Please check the e-mail column and try again."},
                      // After saving, ChatGPT's panel reads "Syncing" then "Connected", also
                      // when it links to Calendly: no evidence for Calendly.
                      RefusedSave{"otherpanel", kTimedOut}, RefusedSave{"otherpanellink", kTimedOut}),
    [](const auto& info) { return std::string(info.param.workspace); });

// ---- the web application's answer to the save ----
// The web application refuses the save with 422 and a message (sent with fetch, or with
// XMLHttpRequest and answered in plain text), with 500 and an error page, or closes the
// connection without an answer, while the page shows "Syncing" at once, then words nobody
// listed, "No users were imported.", nothing, or "Something went wrong. Please try again.",
// then "Connected" again: the server's answer decides, with its status and message.
INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedSaveTest,
    ::testing::Values(
        RefusedSave{"answer422", "The web application refused the save with HTTP 422: Email column not found"},
        RefusedSave{"answer422xhr",
                    "The web application refused the save with HTTP 422: Duplicate e-mail addresses in rows 3 and 7"},
        RefusedSave{"answer500", "The web application refused the save with HTTP 500"},
        RefusedSave{"answerdrop", "The web application gave no answer to the save"},
        // "Connected" shows before the server refuses the save.
        RefusedSave{"answerlate", "The web application refused the save with HTTP 422: Nothing was imported"},
        // The dialog is a form whose submission loads the 422 answer as the next page.
        RefusedSave{"formrefused", "The web application refused the save with HTTP 422: Unsupported file type"}),
    [](const auto& info) { return std::string(info.param.workspace); });

// Pages built the way web applications build them, where the save is taken: the
// connection's page or panel names the app again, an alert counts no failures, the status
// has words around it, the app is linked more than once. Each run succeeds, removes the
// older CSV files, and leaves nothing due for the next scheduled start.
class AcceptedSaveTest : public WholeCycleTest, public ::testing::WithParamInterface<const char*> {
protected:
  void SetUp() override {
    WholeCycleTest::SetUp();
    pace_of_page(GetParam());
  }
};

TEST_P(AcceptedSaveTest, IsASuccessAndNothingIsDueAfter) {
  common::set_env("VELLUMGRID_WORKSPACE_ID", GetParam());
  common::set_env("VELLUMGRID_SYNC_APPS", "calendly");
  for (int day = 1; day <= 5; ++day)
    write(paths().CALENDLY_DOWNLOAD_DIR / ("calendly_users_2020010" + std::to_string(day) + "T000000Z.csv"), "old\n");

  const auto r = cli({"run", "--if-needed"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const Lines out = lines(r.out);
  EXPECT_NE(std::find(out.begin(), out.end(), "Calendly sync completed successfully"), out.end());
  EXPECT_EQ(out.back(), "Sync cycle finished " + kDash + " 1/1 succeeded");
  const auto saves = server_->requests_to("/api/save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].query_value("connection"), "calendly");
  const auto log = records(paths().SYNC_LOG_PATH);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["status"], "success");
  EXPECT_EQ(notifications().back(), "Vellumgrid sync complete: Calendly | Calendly data synced successfully.");
  // The five newest are kept: the oldest of the earlier files went.
  EXPECT_FALSE(fs::exists(paths().CALENDLY_DOWNLOAD_DIR / "calendly_users_20200101T000000Z.csv"));
  EXPECT_EQ(std::distance(fs::directory_iterator(paths().CALENDLY_DOWNLOAD_DIR), fs::directory_iterator()), 5);

  const auto next = cli({"run", "--if-needed"});
  EXPECT_EQ(next.exit_code, 0);
  EXPECT_EQ(next.out.rfind("Sync not needed " + kDash + " oldest per-app success was ", 0), 0u) << next.out;
}

INSTANTIATE_TEST_SUITE_P(Pages, AcceptedSaveTest,
                         ::testing::Values(
                             // The page or panel names the app again: the list stays with a
                             // panel headed "Calendly" (status under "Details"); a breadcrumb
                             // above the heading; a sentence naming the app; the heading
                             // "Calendly integration".
                             "listdetail", "breadcrumb", "intro", "integration",
                             // Calendly's panel is already open when the list shows.
                             "listdetailopen",
                             // An alert counts no failures.
                             "zerofailed", "zeroerrors", "zerorows",
                             // "Connected 2 minutes ago", "Syncing users…", "Connected just now";
                             // "Syncing now", "Connected to Calendly".
                             "syncingusers", "syncingnow",
                             // A navigation link and a banner lead to Calendly's own address.
                             "recent"),
                         [](const auto& info) { return std::string(info.param); });

// ---- Messages as a person reads them, titles, upload widgets ----
// Refused in words of every usual kind (success denied or counted as none included),
// each shown with "Syncing" and then "Connected" while the save itself is answered 200; an
// alert that fades in and leaves after 4 s; "Calendly (EU)" or "Calendly — Support" reading
// "Syncing" then "Connected" after the save (never the app's).
INSTANTIATE_TEST_SUITE_P(
    Words, RefusedSaveTest,
    ::testing::Values(RefusedSave{"noneimported", "No users were imported."},
                      RefusedSave{"wentwrong", "Something went wrong. Please try again."},
                      RefusedSave{"nothingimported", "Nothing was imported"},
                      RefusedSave{"zeroimported", "0 users imported"},
                      RefusedSave{"savedzero", "Saved 0 of 12 users"},
                      RefusedSave{"nocolumn", "Email column not found"},
                      RefusedSave{"filetype", "Unsupported file type"},
                      RefusedSave{"toolarge", "File is too large (max 5 MB)"},
                      RefusedSave{"cancelled", "Import cancelled"}, RefusedSave{"timedout", "Upload timed out"},
                      RefusedSave{"duplicates", "Duplicate e-mail addresses in rows 3 and 7"},
                      RefusedSave{"nopermission", "You don't have permission to import users"},
                      RefusedSave{"fadetoast", "Import failed: 2 rows have no e-mail address"},
                      RefusedSave{"savedeu", kTimedOut}, RefusedSave{"savedsupport", kTimedOut}),
    [](const auto& info) { return std::string(info.param.workspace); });

// Taken, in words of success or progress ("12 users added", "Import started", "Your file
// is being processed", "Updating users…", "Applying changes…"); a status that fades in; a
// polite "Recent imports" list holding an older failure; the page titled by a <div>,
// "Manage Calendly", "Connection: Calendly", an icon and the name, or the document title
// alone; the file input placed directly in <body>.
INSTANTIATE_TEST_SUITE_P(Words, AcceptedSaveTest,
                         ::testing::Values("added", "importstarted", "beingprocessed", "updatingusers",
                                           "applyingchanges", "fadestatus", "recentlog", "divtitle",
                                           "managetitle", "labeltitle", "icontitle", "doctitle", "bodyfile"),
                         [](const auto& info) { return std::string(info.param); });

// ---- Statuses and messages shown without their words changing ----
// While a clock line changes every 20 ms, "Syncing" shows for 1.5 s (between two polls)
// and then "Connected", by a class of the status around every word drawn, by the status's
// text node changed in place, by words moved in from a hidden area, by a script's fade (no
// markup changes), or by the whole page drawn anew: each is read, and the save is taken.
INSTANTIATE_TEST_SUITE_P(Changes, AcceptedSaveTest,
                         ::testing::Values("ancestorclass", "textinplace", "movedstatus", "animated", "replacedview"),
                         [](const auto& info) { return std::string(info.param); });
// A stack of toasts that keeps three drops its oldest, an earlier upload's refusal, and adds
// the save's refusal in the same words.
INSTANTIATE_TEST_SUITE_P(Toasts, RefusedSaveTest,
                         ::testing::Values(RefusedSave{"cappedtoasts", "Import failed: 2 rows have no e-mail address"}),
                         [](const auto& info) { return std::string(info.param.workspace); });
// The same stack drawn anew with the same toasts after the save tells nothing new.
INSTANTIATE_TEST_SUITE_P(Toasts, AcceptedSaveTest, ::testing::Values("redrawntoasts"),
                         [](const auto& info) { return std::string(info.param); });
// An alert hidden from the start is shown for 1 s by a class of the box around it after
// the save.
INSTANTIATE_TEST_SUITE_P(Changes, RefusedSaveTest,
                         ::testing::Values(RefusedSave{"alertshown", "Import failed: 2 rows have no e-mail address"}),
                         [](const auto& info) { return std::string(info.param.workspace); });

// ---- the web application's answer to the save ----
// The save is taken while an analytics beacon, a keepalive fetch and a post to another
// host are answered 404 and a GET poll fails: none of them is the save. A form's save
// answered by a redirect to the connection's page is taken too, and so is a save the
// server takes after the status already read "Connected".
INSTANTIATE_TEST_SUITE_P(Answers, AcceptedSaveTest, ::testing::Values("beacon404", "formsaved", "slowsaved"),
                         [](const auto& info) { return std::string(info.param); });

// The connections are listed inside an element whose class names them ("connection-list",
// "authorized-apps"), the search applies late, and "Calendly Sandbox" follows "Calendly":
// the file goes to Calendly's own connection and nowhere else.
class ListedConnectionsTest : public WholeCycleTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ListedConnectionsTest, TheUploadReachesOnlyTheAppsOwnConnection) {
  common::set_env("VELLUMGRID_WORKSPACE_ID", GetParam());
  const auto r = cli({"run", "--app", "calendly"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const Lines out = lines(r.out);
  EXPECT_NE(std::find(out.begin(), out.end(), "Calendly sync completed successfully"), out.end());
  const auto files = uploaded();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, "calendly");
  const auto saves = server_->requests_to("/api/save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].query_value("connection"), "calendly");
}

INSTANTIATE_TEST_SUITE_P(Pages, ListedConnectionsTest, ::testing::Values("connlist", "authsection"),
                         [](const auto& info) { return std::string(info.param); });

// Addresses typed at the `target` prompt, stored in the sync env file, and used by the
// next run's upload, host check included.
TEST_F(WholeCycleTest, TargetAddressesReachTheUpload) {
  common::unset_env("VELLUMGRID_WORKSPACE_ID");
  common::unset_env("VELLUMGRID_SYNC_APP_URL");
  common::set_env("VELLUMGRID_SYNC_APPS", "calendly");
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string typed;
    std::string base_path;  // where the connections page was asked for
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/my app/", "/my app"},
      {"'http://127.0.0.1:" + port + "/\xc3\xa9quipe'", "/\xc3\xa9quipe"},
      {"http://127.0.0.1:0" + port, ""},
      {"http://admin@127.0.0.1:" + port, ""},
  };
  std::size_t uploads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // An address with no host is refused and asked for again (were it stored, the run
    // below would send the browser off loopback).
    const auto t = cli({"target"}, "standard\nhttps://\n" + c.typed + "\n");
    ASSERT_EQ(t.exit_code, 0) << t.out << t.err;
    ASSERT_NE(t.out.find("  VELLUMGRID_SYNC_APP_URL must be an http or https address with a host name.\n"),
              std::string::npos);

    const std::string page = c.base_path + "/standard/connections";
    const std::size_t visits = server_->requests_to(page).size();
    const auto r = cli({"run", "--app", "calendly"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const Lines out = lines(r.out);
    EXPECT_NE(std::find(out.begin(), out.end(), "Calendly sync completed successfully"), out.end());
    EXPECT_EQ(server_->requests_to(page).size(), visits + 1);
    EXPECT_EQ(server_->requests_to("/api/upload").size(), ++uploads);
  }
}

}  // namespace
}  // namespace vellumgrid::syncctl
