// The CSV upload driven through real headless Chromium against an imitation of the web
// application (tests/fixtures/webapp) on the loopback fixture server. The workspace id
// picks the page's variant (see webapp.js).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/env.hpp"
#include "common/printer.hpp"
#include "support/web/browser_test.hpp"
#include "support/web/webapp_answers.hpp"
#include "sync/csvpush.hpp"

namespace vellumgrid::sync {
namespace {

using common::json;
using testsupport::BrowserTest;
using testsupport::RecordedRequest;
using testsupport::Reply;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// `expected` appears in `lines` in this order, other lines between them allowed.
::testing::AssertionResult has_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  auto it = lines.begin();
  for (const auto& want : expected) {
    it = std::find(it, lines.end(), want);
    if (it == lines.end()) {
      std::string all;
      for (const auto& l : lines) all += "\n    [" + l + "]";
      return ::testing::AssertionFailure() << "missing in order: [" << want << "]; printed:" << all;
    }
    ++it;
  }
  return ::testing::AssertionSuccess();
}

std::size_t count_pauses(const std::vector<double>& pauses, double seconds) {
  return static_cast<std::size_t>(std::count(pauses.begin(), pauses.end(), seconds));
}

// Users as an export writes them: quotes, commas, non-ASCII letters, CRLF line ends.
std::string csv_for(const std::string& app) {
  return "email,name,role\r\n"
         "ann@example.test,\"Ann \"\"Q\"\" O'Neil, Jr.\",admin\r\n"
         "zoe@example.test,Zo\xc3\xab \xe2\x80\x93 " + app + ",member\r\n";
}

class CsvUploadTest : public BrowserTest {
protected:
  void SetUp() override {
    BrowserTest::SetUp();
    const std::string page = read_file(testsupport::fixtures_dir() / "webapp" / "connections.html");
    const std::string signin = "http://localhost:" + std::to_string(server().port()) + "/webapp/signin.html";
    // The expired session ends on a sign-in page of another loopback host whose query
    // carries the app's own address, as sign-in gateways do.
    // Below the base address's own path, whatever it is.
    server().on("GET", "/(.*/)?[^/]+/connections", [page, signin, this](const RecordedRequest& r) {
      if (r.path == "/expired/connections") return Reply::redirect(signin + "?return_to=" + url(r.path));
      return Reply::html(page);
    });
    server().on("POST", "/api/(upload|save)", testsupport::webapp_answer);
    saved_app_url_ = common::get_env("VELLUMGRID_SYNC_APP_URL");
    saved_workspace_ = common::config().WORKSPACE_ID;
    common::set_env("VELLUMGRID_SYNC_APP_URL", base());
  }

  void TearDown() override {
    clock_guard_.reset();
    if (saved_app_url_)
      common::set_env("VELLUMGRID_SYNC_APP_URL", *saved_app_url_);
    else
      common::unset_env("VELLUMGRID_SYNC_APP_URL");
    common::config().WORKSPACE_ID = saved_workspace_;
    BrowserTest::TearDown();
  }

  // "http://127.0.0.1:<port>", the app's base address.
  std::string base() { return "http://127.0.0.1:" + std::to_string(server().port()); }

  // Pauses take `factor` of their real length; the clock records every pause.
  void scale_pauses(double factor) {
    clock_guard_.reset();
    clock_ = std::make_unique<common::ScaledClock>(factor);
    clock_guard_ = std::make_unique<common::ClockGuard>(*clock_);
  }
  std::vector<double> pauses() const { return clock_->pauses(); }

  std::filesystem::path write_csv(const std::string& app) {
    auto path = temp_dir() / "users_export.csv";
    std::ofstream(path, std::ios::binary) << csv_for(app);
    return path;
  }

  struct Outcome {
    json result;
    std::vector<std::string> lines;
  };
  Outcome upload(const std::string& workspace, const std::string& app_name, const std::filesystem::path& csv) {
    common::config().WORKSPACE_ID = workspace;
    common::CapturePrinter out;
    Outcome o;
    o.result = upload_csv_to_vellumgrid(driver(), csv.string(), app_name);
    o.lines = out.lines();
    return o;
  }

private:
  std::optional<std::string> saved_app_url_;
  std::string saved_workspace_;
  std::unique_ptr<common::ScaledClock> clock_;
  std::unique_ptr<common::ClockGuard> clock_guard_;
};

// ---- the whole upload, one case per row form and menu form -----------------------------

struct SuccessCase {
  const char* label;
  const char* workspace;
  const char* app_name;
  const char* connection;  // the row the page must have opened
  const char* menu_line;
  const char* attach_line = "  CSV file attached via file input";
  bool mixed_case_base = false;  // base address "http://LocalHost:<port>/"
  const char* settled = "Connected";  // what the status reads once the sync is done
};

void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.label; }

// Calendly's connection in its usual link row, opened by the labelled menu button.
SuccessCase calendly_case(const char* label, const char* workspace) {
  return SuccessCase{label, workspace, "Calendly", "calendly", "  Action menu opened via CSS selector"};
}

class CsvUploadSucceeds : public CsvUploadTest, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(CsvUploadSucceeds, FileReachesTheConnectionAndStatusSettles) {
  const SuccessCase& c = GetParam();
  scale_pauses(0.05);
  std::string base = this->base();
  if (c.mixed_case_base) {
    // The browser reports the host in lower case; the check must still pass.
    base = "http://LocalHost:" + std::to_string(server().port());
    common::set_env("VELLUMGRID_SYNC_APP_URL", base + "/");
  }
  auto csv = write_csv(c.app_name);

  Outcome o = upload(c.workspace, c.app_name, csv);

  EXPECT_EQ(o.result.dump(), R"({"status":"connected"})");
  EXPECT_TRUE(has_in_order(o.lines, {
                                        "",
                                        std::string("=== Vellumgrid: Uploading CSV for ") + c.app_name + " ===",
                                        "  Opening " + base + "/" + c.workspace + "/connections...",
                                        "  Found Connections link",
                                        "  Found search bar",
                                        std::string("  Found ") + c.app_name + " row",
                                        c.menu_line,
                                        "  Found 'Update with new CSV file'",
                                        c.attach_line,
                                        "  Waiting for upload to complete...",
                                        "  Found Save button",
                                        "  Save clicked, waiting for sync to complete...",
                                        "  Status: Connected",
                                    }));
  EXPECT_EQ(o.lines.front(), "");

  // The server got exactly the file's bytes, for the connection that was searched for.
  auto uploads = server().requests_to("/api/upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].query_value("workspace"), c.workspace);
  EXPECT_EQ(uploads[0].query_value("connection"), c.connection);
  EXPECT_EQ(uploads[0].body, read_file(csv));
  auto saves = server().requests_to("/api/save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].query_value("connection"), c.connection);

  // Five fixed 2-second pauses before the attach step, then one per upload-wait attempt.
  auto p = pauses();
  std::size_t upload_attempts = 0, status_attempts = 0;
  for (const auto& l : o.lines) {
    if (l == "  Upload complete (100%)" || l == "  Upload complete" || l.rfind("  ... upload in progress", 0) == 0)
      ++upload_attempts;
    if (l.rfind("  ... status: Syncing", 0) == 0 || l.rfind("  ... waiting for status update", 0) == 0 ||
        l == "  Status: Connected")
      ++status_attempts;
  }
  EXPECT_GE(upload_attempts, 1u);
  EXPECT_EQ(count_pauses(p, 2.0), 5 + upload_attempts);
  EXPECT_EQ(count_pauses(p, 5.0), status_attempts);
  EXPECT_EQ(count_pauses(p, 1.0), 0u);  // the Connections link was there at once

  // Success was reported only once the page had shown the save being synced and done.
  EXPECT_EQ(driver().execute_script("return window.statusChanges;"), json::array({"Syncing", c.settled}));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CsvUploadSucceeds,
    ::testing::Values(
        // A link under /connections; the menu button in its labelled form.
        // The base address names the host in another letter case than the browser does.
        SuccessCase{"LinkRowLabelledMenu", "standard", "Calendly", "calendly", "  Action menu opened via CSS selector",
                    "  CSV file attached via file input", true},
        // A card whose class names it; the labelled button is covered, the icon button is not.
        SuccessCase{"CardRowIconMenu", "testid", "ChatGPT", "chatgpt", "  Action menu opened via data-testid selector"},
        // Only the name's own text; neither button takes a pointer click, the script does.
        SuccessCase{"TextRowScriptMenu", "jsonly", "Linear", "linear", "  Action menu opened via JS (clicked_aria)"},
        // An apostrophe in the name; the file input is hidden behind a drop zone.
        SuccessCase{"ApostropheHiddenInput", "hiddenfile", "Bob's Tools", "bobs",
                    "  Action menu opened via CSS selector"},
        // Both kinds of quotes, matched by the card form and by the own-text form.
        SuccessCase{"BothQuotesCard", "standard", "The \"Quoted\" Team's Board", "quoted",
                    "  Action menu opened via CSS selector"},
        SuccessCase{"BothQuotesText", "standard", "Ann's \"Plain\" List", "plainquoted",
                    "  Action menu opened via CSS selector"},
        // "Calendly Sandbox" comes first in the list and also holds the name.
        SuccessCase{"LookAlikeListedFirst", "sandbox", "Calendly", "calendly", "  Action menu opened via CSS selector"},
        // The connection's name followed by a separator and details ("Calendly · CSV").
        calendly_case("NameWithDetails", "detailsname"),
        // The title holds "Connections" and "Connected"; hidden copies of what is clicked
        // come first in the document.
        SuccessCase{"HiddenCopiesFirst", "decoys", "Calendly", "calendly", "  Action menu opened via CSS selector"},
        // "Syncing" shows for 100 ms, well between two status polls.
        SuccessCase{"SyncingForAMoment", "blink", "Calendly", "calendly", "  Action menu opened via CSS selector"},
        // "Syncing" shows only after several polls read "Connected".
        SuccessCase{"SyncingShowsLate", "late", "Calendly", "calendly", "  Action menu opened via CSS selector"},
        // "Connected apps" in the sidebar, ahead of the connection and its status.
        SuccessCase{"ConnectedAppsLabelFirst", "navlabel", "Calendly", "calendly",
                    "  Action menu opened via CSS selector"},
        // The list stays: "Calendly Sandbox" above and "Calendly EU" below read "Connected"
        // in their rows, while the status in Calendly's panel shows "Syncing" for 100 ms.
        SuccessCase{"SyncingForAMomentInTheRowsPanel", "panels", "Calendly", "calendly",
                    "  Action menu opened via CSS selector", "  CSV file attached via file input", false,
                    "Connected \u00b7 Last synced just now"},
        // The page loads again after the save: "Loading…", then "Syncing" for 100 ms, then
        // "Connected".
        SuccessCase{"PageLoadsAfterSaving", "reloadsave", "Calendly", "calendly",
                    "  Action menu opened via CSS selector"},
        // The status as pages write it: lower-case text capitalised by CSS; "Syncing" with
        // its progress; a glyph before or after the word; a label in the same text node;
        // inside an open shadow root.
        calendly_case("StatusInLowerCase", "lower"),
        calendly_case("SyncingWithProgress", "progress"),
        calendly_case("GlyphBeforeTheStatus", "glyph"),
        calendly_case("GlyphAfterTheStatus", "check"),
        calendly_case("LabelInTheStatusText", "label"),
        calendly_case("StatusInAShadowRoot", "shadow"),
        // One element per state, the others hidden: by the hidden attribute, or display:none.
        calendly_case("StatesToggledHidden", "toggle"),
        calendly_case("StatesToggledByStyle", "togglestyle"),
        // A sync runs when the connection opens; it ends, then the save's own sync runs.
        calendly_case("SavedAfterARunningSync", "busyaccepted"),
        // A live region reports the save with "0 errors" and "no failures": no error.
        calendly_case("NoErrorsReported", "noerrors")),
    [](const auto& info) { return std::string(info.param.label); });

// ---- failures ---------------------------------------------------------------------------

struct FailureCase {
  const char* label;
  const char* workspace;
  const char* app_name;
  double scale;
  const char* error;
  std::vector<std::string> last_lines;  // "$BASE" and "$PORT" stand for the server's
  bool file_arrives = false;
  double counted_pause = 0;  // a pause length whose number of occurrences is checked
  std::size_t pause_count = 0;
  int saves = -1;  // requests to save that the page sent; -1: not checked
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

// Thirty numbered polls, then the time-out line.
std::vector<std::string> timed_out_tail(const std::string& poll_line) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 30; ++i) lines.push_back(poll_line + " (attempt " + std::to_string(i) + ")");
  lines.push_back("  ! Timed out waiting for Connected status");
  return lines;
}

// A save the page refused: the file arrived and one save was asked for, but thirty polls
// never see the status show it taken.
FailureCase refused_save(const char* label, const char* workspace) {
  return FailureCase{label, workspace, "Calendly", 0.04, "Timed out waiting for Connected status after upload",
                     timed_out_tail("  ... waiting for status update"), true, 5.0, 30, 1};
}

// A save the dialog refused in words of its own: they end the upload at once.
FailureCase refused_in_words(const char* label, const char* workspace) {
  return FailureCase{label, workspace, "Calendly", 0.04, "The file was refused", {"  x The file was refused"}, true,
                     0, 0, 1};
}

class CsvUploadFails : public CsvUploadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CsvUploadFails, WithItsOwnText) {
  const FailureCase& c = GetParam();
  scale_pauses(c.scale);
  auto csv = write_csv(c.app_name);

  Outcome o = upload(c.workspace, c.app_name, csv);

  json expected = json::object();
  expected["status"] = "failed";
  expected["error"] = c.error;
  EXPECT_EQ(o.result.dump(), expected.dump());
  ASSERT_GE(o.lines.size(), c.last_lines.size());
  std::vector<std::string> tail(o.lines.end() - static_cast<long>(c.last_lines.size()), o.lines.end());
  std::vector<std::string> want;
  for (const auto& l : c.last_lines)
    want.push_back(replace_all(replace_all(l, "$BASE", base()), "$PORT", std::to_string(server().port())));
  EXPECT_EQ(tail, want);
  for (const auto& l : o.lines) {
    EXPECT_EQ(l.rfind("  x Upload via file input failed", 0), std::string::npos) << l;
  }

  if (c.counted_pause > 0) {
    EXPECT_EQ(count_pauses(pauses(), c.counted_pause), c.pause_count);
  }

  if (c.saves >= 0) {
    EXPECT_EQ(server().requests_to("/api/save").size(), static_cast<std::size_t>(c.saves));
  }
  auto uploads = server().requests_to("/api/upload");
  if (c.file_arrives) {
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].body, read_file(csv));
  } else {
    EXPECT_TRUE(uploads.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, CsvUploadFails,
    ::testing::Values(
        // The sign-in page's query holds the app's host and port: only a parsed host
        // comparison tells it apart.
        FailureCase{"ExpiredSession", "expired", "Calendly", 0.01, "Not on Vellumgrid \u2013 session may have expired",
                    {"  x Not on Vellumgrid (at http://localhost:$PORT/webapp/signin.html?return_to=$BASE"
                     "/expired/connections). Session may have expired.",
                     "  Run 'vellumgrid-sync setup' to re-authenticate."}},
        // Ninety attempts a second apart.
        FailureCase{"NoConnectionsLink", "nolink", "Calendly", 0.01, "Could not find Connections in sidebar",
                    {"  x Could not find 'Connections' in sidebar"}, false, 1.0, 90},
        FailureCase{"NoSearchBox", "nosearch", "Calendly", 0.01, "Could not find search bar on connections page",
                    {"  Found Connections link", "  x Could not find search bar on connections page"}},
        FailureCase{"UnknownApp", "standard", "Notion's \"Team\"", 0.05,
                    "Could not find Notion's \"Team\" in connections list",
                    {"  Found search bar", "  x Could not find Notion's \"Team\" in connections list"}},
        FailureCase{"NoMenuButton", "nomenu", "Calendly", 0.05, "Could not click action menu on Users object row",
                    {"  Found Calendly row", "  Trying JS-based approach to find action menu...",
                     "  x Could not find action menu button"}},
        FailureCase{"NoFileInput", "nofile", "Calendly", 0.05, "Could not upload CSV file",
                    {"  Found 'Update with new CSV file'", "  x Could not upload CSV file"}},
        FailureCase{"NoSaveButton", "nosave", "Calendly", 0.05, "Could not find Save button after upload",
                    {"  Upload complete (100%)", "  x Could not find Save button"}, true},
        FailureCase{"StatusNeverSettles", "stuck", "Calendly", 0.04,
                    "Timed out waiting for Connected status after upload",
                    timed_out_tail("  ... status: Syncing"), true, 5.0, 30},
        // The app refuses the save and says so in the dialog only: its words end the upload
        // at once, while the status still reads "Connected".
        FailureCase{"SaveRefused", "rejectsave", "Calendly", 0.04, "Save failed: the file was refused",
                    {"  Save clicked, waiting for sync to complete...", "  x Save failed: the file was refused"}, true, 0,
                    0, 1},
        // The same with one element per state: the status shows nothing for a moment, while
        // the hidden "Syncing" stays in the page.
        FailureCase{"SaveRefusedWithToggledStates", "togglerefused", "Calendly", 0.04,
                    "Upload failed: the file has no e-mail column",
                    {"  Save clicked, waiting for sync to complete...",
                     "  x Upload failed: the file has no e-mail column"},
                    true, 0, 0, 1},
        // "Syncing" at once on Save, then "Connected" together with an error alert.
        FailureCase{"OptimisticSyncingThenAnAlert", "optimistic", "Calendly", 0.04,
                    "Error: the file has no e-mail column", {"  x Error: the file has no e-mail column"}, true, 0, 0, 1},
        // A sync already running at the click ticks on and ends in "Connected", while the
        // dialog says the save was refused: its words end the upload.
        refused_in_words("RunningSyncRefusedSave", "busyrefused"),
        // After saving, the page of another connection, or of a look-alike, loads and
        // reads "Syncing" then "Connected": no status of another connection counts.
        refused_save("SavedOnAnotherConnectionsPage", "savedelsewhere"),
        refused_save("SavedOnALookAlikesPage", "savedsandbox"),
        // The dialog says the save was refused, in words without "error" or "fail", while
        // the status is replaced for a moment by a placeholder, by nothing, or taken out of
        // the page, before it reads "Connected" again: the dialog's words end the upload.
        refused_in_words("RefusedThenLoadingPlaceholder", "rejectloading"),
        refused_in_words("RefusedThenEmptyStatus", "rejectempty"),
        refused_in_words("RefusedThenStatusRemoved", "rejectremoved"),
        // The page loads again at once and reads "Connected": nothing shows the save taken.
        refused_save("RefusedThenPageLoads", "rejectreload"),
        // The Save button takes the click and does nothing.
        FailureCase{"SaveDoesNothing", "deadsave", "Calendly", 0.04,
                    "Timed out waiting for Connected status after upload",
                    timed_out_tail("  ... waiting for status update"), true, 5.0, 30, 0},
        // The sync ends in an error status: no waiting for the rest of the limit.
        FailureCase{"SyncFails", "syncfail", "Calendly", 0.05, "Sync failed: 2 rows have no e-mail address",
                    {"  x Status: Sync failed: 2 rows have no e-mail address"}, true, 0, 0, 1},
        // The status in Calendly's panel shows "Syncing", then "Loading…" while "Calendly EU"
        // below still reads "Connected", then the failure: the neighbour never stands in.
        FailureCase{"PanelFailsAfterAPlaceholder", "panelsfail", "Calendly", 0.05,
                    "Sync failed: 2 rows have no e-mail address",
                    {"  x Status: Sync failed: 2 rows have no e-mail address"}, true, 0, 0, 1},
        // Two connections named exactly so, and only look-alikes: nothing is opened.
        FailureCase{"TwoExactRows", "twins", "Calendly", 0.05,
                    "Several connections match Calendly: Calendly, Calendly \u00b7 CSV",
                    {"  Found search bar", "  x Several connections match Calendly: Calendly, Calendly \u00b7 CSV"}},
        FailureCase{"OnlyALookAlike", "lookalike", "Calendly", 0.05, "Could not find Calendly in connections list",
                    {"  Found search bar", "  x Could not find Calendly in connections list"}},
        FailureCase{"OnlyLookAlikes", "lookalikes", "Calendly", 0.05,
                    "Several connections match Calendly: Calendly Sandbox, Calendly EU \u00b7 CSV",
                    {"  Found search bar",
                     "  x Several connections match Calendly: Calendly Sandbox, Calendly EU \u00b7 CSV"}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- the web application's answers ------------------------------------------------------

// The web application refuses the file with 413 and a message, while the page shows Save
// all the same: the refusal ends the upload before anything is saved.
INSTANTIATE_TEST_SUITE_P(
    Answers, CsvUploadFails,
    ::testing::Values(FailureCase{"FileRefusedByTheServer", "upload413", "Calendly", 0.05,
                                  "The web application refused the file with HTTP 413: File is too large (max 5 MB)",
                                  {"  x The web application refused the file with HTTP 413: File is too large (max 5 MB)"},
                                  true, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CsvUploadTest, NoWorkspaceFailsWithoutTouchingTheBrowser) {
  scale_pauses(0.05);
  std::string before = driver().current_url();
  Outcome o = upload("", "ChatGPT", write_csv("ChatGPT"));
  EXPECT_EQ(o.result.dump(), R"({"status":"failed","error":"VELLUMGRID_WORKSPACE_ID not set"})");
  EXPECT_EQ(o.lines, (std::vector<std::string>{"", "=== Vellumgrid: Uploading CSV for ChatGPT ===",
                                               "  x VELLUMGRID_WORKSPACE_ID not set"}));
  EXPECT_EQ(driver().current_url(), before);
  EXPECT_TRUE(server().requests().empty());
  EXPECT_TRUE(pauses().empty());
}

// The page's word rules, one row per text: what a message reports ("refusal",
// "success", "progress", or "" for neither: no evidence either way), and what a status
// reads ("" for none). The app is "Calendly".
struct WordCase {
  const char* text;
  const char* reads;
  const char* status;
};

TEST_F(CsvUploadTest, PageWordsAreReadAsAPersonReadsThem) {
  const WordCase cases[] = {
      // Refusals in any usual wording.
      {"Couldn't import: 3 rows rejected.", "refusal", ""},
      {"Invalid file: the Email column is missing.", "refusal", ""},
      {"Not imported: 2 rows have no e-mail address.", "refusal", ""},
      {"The import was unsuccessful", "refusal", ""},
      {"We could not read the file", "refusal", ""},
      {"Unable to process the upload", "refusal", ""},
      {"2 rows skipped", "refusal", ""},
      {"The file wasn’t uploaded", "refusal", ""},
      {"Import didn't go through", "refusal", ""},
      {"Upload failed: the file has no e-mail column", "refusal", ""},
      {"Errors: 3", "refusal", ""},
      {"3 rows imported, 10 failed", "refusal", ""},
      {"Please check the e-mail column and try again.", "refusal", ""},
      {"The file was not what we expected", "refusal", ""},
      {"Disconnected", "refusal", ""},
      {"Something went wrong. Please try again.", "refusal", ""},
      {"Email column not found", "refusal", ""},
      {"Unsupported file type", "refusal", ""},
      {"File is too large (max 5 MB)", "refusal", ""},
      {"Import cancelled", "refusal", ""},
      {"Upload timed out", "refusal", ""},
      {"Duplicate e-mail addresses in rows 3 and 7", "refusal", ""},
      {"You don't have permission to import users", "refusal", ""},
      {"You do not have access to this connection", "refusal", ""},
      // Success counted as none or denied.
      {"No users were imported.", "refusal", ""},
      {"Nothing was imported", "refusal", ""},
      {"0 users imported", "refusal", ""},
      {"Saved 0 of 12 users", "refusal", ""},
      {"0 of 12 users imported", "refusal", ""},
      {"Import failed: 0 rows imported", "refusal", ""},
      // Counts of none, in any order, report no failure.
      {"3 rows imported, 0 failed.", "success", ""},
      {"Errors: 0", "", ""},
      {"0 failed rows", "", ""},
      {"0 of 3 rows failed", "", ""},
      {"Saved: 2 rows, 0 errors, no failures", "success", ""},
      {"Imported 3 users without errors", "success", ""},
      {"Skipped: 0 · Failed: 0", "", ""},
      {"No duplicates found; 12 users imported", "success", ""},
      {"Import complete: 0 added, 3 updated, 0 removed", "success", ""},
      {"No new users were imported", "success", ""},
      // Success and progress.
      {"Upload complete", "success", ""},
      {"Users imported successfully", "success", ""},
      {"12 users added", "success", ""},
      {"Uploading… 45%", "progress", ""},
      {"Processing", "progress", ""},
      {"Import started", "progress", ""},
      {"Your file is being processed", "progress", ""},
      {"Updating users…", "progress", ""},
      {"Applying changes…", "progress", ""},
      {"Import started. No users imported yet.", "progress", ""},
      // Neither: no evidence either way.
      {"12 users", "", ""},
      {"Update Users", "", ""},
      {"Choose a CSV file with the new user list.", "", ""},
      // Statuses.
      {"Connected", "success", "connected"},
      {"Syncing users…", "progress", "syncing"},
      {"Syncing now", "progress", "syncing"},
      {"Syncing 3 of 10", "progress", "syncing"},
      {"Status: Connected", "success", "connected"},
      {"Connected 2 minutes ago", "success", "connected"},
      {"Connected a minute ago", "success", "connected"},
      {"Connected to Calendly", "success", "connected"},
      {"Connected · Last synced 3 min ago", "success", "connected"},
      {"Connected to Calendly Sandbox", "success", ""},
      {"Connected apps", "success", ""},
      {"Not connected", "success", ""},
  };
  driver().get(url("/webapp/signin.html"));
  json texts = json::array();
  for (const auto& c : cases) texts.push_back(c.text);
  const json got = driver().execute_script(page_rules_script(), json::array({texts, "Calendly"}));
  ASSERT_TRUE(got.is_array());
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.text);
    EXPECT_EQ(got[i][0], c.reads);
    EXPECT_EQ(got[i][1].is_null() ? std::string() : got[i][1].get<std::string>(), c.status);
  }
}

// The literal builder against Chromium's own XPath engine: every literal reads back as
// the text it was made from.
TEST_F(CsvUploadTest, XPathLiteralsEvaluateToTheirText) {
  driver().get(url("/webapp/signin.html"));
  std::vector<std::string> names = {"calendly",        "bob's tools",  "say \"hi\"",     "it's \"both\"",
                                    "'",               "\"",           "''\"\"''",       "x']|//*[@id=\"",
                                    "a'b\"c'd\"e",     "<&> \\ $`",    "zo\xc3\xab's \"caf\xc3\xa9\"", ""};
  json literals = json::array();
  for (const auto& n : names) literals.push_back(xpath_literal(n));
  json values = driver().execute_script(
      "return arguments[0].map(function (x) {"
      "  return document.evaluate('string(' + x + ')', document, null, XPathResult.STRING_TYPE, null).stringValue;"
      "});",
      json::array({literals}));
  ASSERT_EQ(values.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(values[i], names[i]) << literals[i];
}

}  // namespace
}  // namespace vellumgrid::sync
