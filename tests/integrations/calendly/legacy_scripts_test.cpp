// The older Calendly scripts and their run audit record, driven through a scripted fake of
// the browser steps: every outcome, the pauses, the record files, and what happens when a
// step raises, the run is cancelled or the record cannot be written.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/clock.hpp"
#include "common/fsutil.hpp"
#include "common/printer.hpp"
#include "common/test_tmpdir.hpp"
#include "common/text.hpp"
#include "integrations/calendly/legacy_audit.hpp"
#include "integrations/calendly/legacy_remove.hpp"
#include "integrations/calendly/legacy_role.hpp"
#include "legacy_fake_steps.hpp"

namespace cal = vellumgrid::integrations::calendly;
namespace common = vellumgrid::common;
namespace fs = std::filesystem;
using common::json;
using vellumgrid::tests::calendly::FakeSteps;

namespace {

using namespace std::chrono;
// The instant the fake clock starts at. The six-digit fraction is not zero, so a stamp that lost
// its microseconds would show up in the comparisons with kStamp, which is this same instant as
// text.
const auto kStart = sys_days{year{2026} / 1 / 2} + hours(3) + minutes(4) + seconds(5) + microseconds(123456);
constexpr const char* kStamp = "2026-01-02T03:04:05.123456+00:00";
// The fake clock moves only by the runs' pauses: the stamp that many seconds on.
std::string stamp_after(int seconds) {
  // The seconds are added with no carry into the minute, so this works for 0 to 54 seconds. A
  // remove run pauses 1 + 2 + 3 = 6 seconds, which gives 5 + 6 = 11 and the text
  // "03:04:11.123456". The two-digit format keeps the zero in a value such as "05".
  char text[40];
  std::snprintf(text, sizeof text, "2026-01-02T03:04:%02d.123456+00:00", 5 + seconds);
  return text;
}
// Checks the form of a stamp and not its value, for results whose time a test does not fix. The
// fraction may be absent, but if it is there it must have six digits, and the offset must be
// +00:00. A value that is not a string, null included, is false and does not throw, which the role
// outcomes rely on for a missing "timestamp".
bool is_stamp(const json& v) {
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
  return v.is_string() && std::regex_match(v.get<std::string>(), form);
}
constexpr const char* kEmail = "bob@example.com";

// Builds a scripted snapshot from bare labels. In the expected calls a label comes back as the
// reference "ref:" plus its text, so the item "Remove" is clicked as "ref:Remove".
json labels(std::initializer_list<const char*> items) {
  json out = json::array();
  for (const char* i : items) out.push_back(i);
  return out;
}

// A row of a snapshot as the page's table gives it: its text and its cells.
json table_row(std::vector<std::string> cells) {
  std::string name;
  for (const auto& c : cells) name += (name.empty() ? "" : " ") + c;
  return json{{"name", name}, {"cells", cells}};
}

// Reduces the events to their messages, in the order they were noted. A record without "events",
// or the null that audit_file() gives for a missing file, makes at() throw, so a lost record fails
// the test instead of passing as an empty list.
std::vector<std::string> event_names(const json& audit) {
  std::vector<std::string> names;
  for (const auto& e : audit.at("events")) names.push_back(e.at("message").get<std::string>());
  return names;
}

// Gives the keys in the order the map iterates them. The expected lists put "task_id" before
// "email", which is insertion order and not alphabetical, so comparing them pins down the layout
// of the written record as well as its content.
std::vector<std::string> keys_of(const json& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map.items()) keys.push_back(k);
  return keys;
}

// Shared set-up for the tests: a temporary directory, a clock that does not run by itself and a
// scripted fake in place of the browser. A test fills the fake's answer lists, runs a script to
// its end, then compares the returned map, the fake's list of calls, "audit.json" and the summary
// lines.
class LegacyScriptTest : public ::testing::Test {
protected:
  // The base paths come from tmp_, which is declared first and so already exists when dir() and
  // record() are called for fake_. Moving tmp_ below fake_ would build those paths from an object
  // not yet constructed.
  LegacyScriptTest() : clock_(kStart), guard_(clock_), fake_(dir(), record()) {
    // The run's directory has to exist beforehand: a record whose directory is missing fails to
    // write, as the write-failure tests show.
    fs::create_directories(dir());
  }

  fs::path dir() const { return tmp_ / "run"; }
  // Lies outside the run's directory, so removing or replacing that directory leaves the summary
  // lines alone.
  fs::path record() const { return tmp_ / "logs" / "calendly-audit.jsonl"; }

  template <class Awaitable>
  static json run(Awaitable&& awaitable) {
    // Each call gets its own event loop and drives it on this thread until the coroutine ends. The
    // future then hands over the result or rethrows what the coroutine threw, which is what lets
    // EXPECT_THROW see a step's exception. A step that never completes would keep this function
    // waiting, so the tests that set hang_at drive a loop of their own.
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::forward<Awaitable>(awaitable), boost::asio::use_future);
    io.run();
    return done.get();
  }

  // Runs the remove script for the usual member and task. With page_ready false the sign-in and
  // users-table checks are part of the run.
  json remove(bool page_ready = false) { return run(cal::remove_calendly_user(fake_, kEmail, "task-1", page_ready)); }
  json change(const std::string& role = "Admin", bool page_ready = false) {
    return run(cal::change_calendly_role(fake_, kEmail, role, "task-1", page_ready));
  }

  // A missing file gives a null value, while a file that is not valid JSON throws. Runs in the
  // same directory write to the same "audit.json", so this shows the latest of them.
  json audit_file() const {
    auto text = common::read_file(dir() / "audit.json");
    return text ? json::parse(*text) : json();
  }
  // The record file holds one JSON document per line and grows by one line per finished run. If
  // the file does not exist the stream reads nothing and the list is empty, so no separate check
  // is needed.
  std::vector<json> record_lines() const {
    std::vector<json> lines;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  std::vector<std::string> events() const { return event_names(audit_file()); }
  // Gives the final status only if the record holds exactly one line. Otherwise the answer is a
  // text such as "<0 lines>" or "<2 lines>", which equals no status, so comparing the status also
  // proves that the run left one summary and not none or two. Tests that run a script repeatedly
  // remove the record file in between for this reason.
  std::string summary_status() const {
    const auto lines = record_lines();
    return lines.size() == 1 ? lines[0].at("status").get<std::string>() : "<" + std::to_string(lines.size()) + " lines>";
  }

  // The menu, dialog, option list and footer of a full change-role run.
  void role_page() {
    // The four lists are taken in this order, one per look at the page. "User" in the second is
    // the current role, shown on the control that opens the options; in the fourth "Admin" has
    // taken its place. The first list also holds "Remove", so the cancellation test can use this
    // page for both scripts.
    fake_.snapshots = {labels({"Change Role", "Remove"}), labels({"Cancel", "User", "Apply"}),
                       labels({"User", "Admin", "Team Manager", "Owner"}), labels({"Cancel", "Admin", "Apply"})};
  }

  // The order of these members matters: the paths need tmp_, the guard refers to clock_, and
  // destruction runs the other way round, so the guard goes before the clock it was given.
  vgtest::TempDir tmp_;
  common::FakeClock clock_;
  common::ClockGuard guard_;
  FakeSteps fake_;
};

// ---- the record itself ------------------------------------------------------------------

TEST_F(LegacyScriptTest, RecordWritesIndentedAsciiJsonAndASummaryLine) {
  cal::LegacyRunAudit audit("t-\xc3\xa9", "j\xc3\xb6" "e@ex\xc3\xa4mple.com", "change_role",
                            std::string("\xc3\x84" "dmin \xf0\x9f\x98\x80"), dir(), record());
  audit.add_event("menu_opened");
  audit.add_event("search_failed", {{"error", "no box"}});
  // A "ts" among the extra fields replaces the event's own stamp but stays in first place, so the
  // expected event is "ts", "message", "success".
  audit.add_event("page_refreshed", {{"success", false}, {"ts", "given"}});
  // The status goes into the summary line and not into "audit.json": the expected text below has
  // no such key.
  audit.set_final_status("error");
  audit.finish();
  audit.finish();  // once only

  // The whole file is compared as text, because parsing it would hide the indentation, the key
  // order, the escapes and the final line break. The directory is the one part that varies between
  // runs, so it is quoted with the same helper style the record uses.
  const std::string expected = std::string("{\n") +
      "  \"task_id\": \"t-\\u00e9\",\n"
      "  \"email\": \"j\\u00f6e@ex\\u00e4mple.com\",\n"
      "  \"integration\": \"calendly\",\n"
      "  \"action\": \"change_role\",\n"
      "  \"target_role\": \"\\u00c4dmin \\ud83d\\ude00\",\n"
      "  \"started_at\": \"" + kStamp + "\",\n"
      "  \"artifact_dir\": " + common::py_dumps(json(dir().string())) + ",\n"
      "  \"events\": [\n"
      "    {\n"
      "      \"ts\": \"" + kStamp + "\",\n"
      "      \"message\": \"menu_opened\"\n"
      "    },\n"
      "    {\n"
      "      \"ts\": \"" + kStamp + "\",\n"
      "      \"message\": \"search_failed\",\n"
      "      \"error\": \"no box\"\n"
      "    },\n"
      "    {\n"
      "      \"ts\": \"given\",\n"
      "      \"message\": \"page_refreshed\",\n"
      "      \"success\": false\n"
      "    }\n"
      "  ],\n"
      "  \"ended_at\": \"" + kStamp + "\"\n"
      "}\n";
  EXPECT_EQ(common::read_file(dir() / "audit.json").value_or(""), expected);

  const auto lines = record_lines();
  // One line after two calls of finish() shows that the second call appended nothing. It must be
  // an ASSERT, since the checks below index into the list.
  ASSERT_EQ(lines.size(), 1u);
  // The summary repeats the run's identity and adds the status and the path of the full record. It
  // leaves out "started_at" and the events.
  EXPECT_EQ(keys_of(lines[0]), (std::vector<std::string>{"task_id", "email", "integration", "action", "target_role",
                                                          "ended_at", "status", "artifact_dir", "audit_file"}));
  EXPECT_EQ(lines[0]["ended_at"], kStamp);
  EXPECT_EQ(lines[0]["status"], "error");
  EXPECT_EQ(lines[0]["audit_file"], (dir() / "audit.json").string());

  // An empty event list is written "[]".
  cal::LegacyRunAudit empty("", "a@b.c", "remove_user", std::nullopt, dir(), record());
  // This second record replaces "audit.json" in the same directory but adds a line to the record
  // file, which is why its summary is found at index 1.
  empty.finish();
  const std::string text = common::read_file(dir() / "audit.json").value_or("");
  EXPECT_NE(text.find("\n  \"events\": [],\n"), std::string::npos) << text;
  // Without a target role the key is left out instead of being written as null: the nine keys
  // above become eight.
  EXPECT_EQ(keys_of(record_lines().at(1)).size(), 8u);
}

TEST_F(LegacyScriptTest, RecordWriteFailuresReachTheCaller) {
  // No artifact directory: nothing is written, not even the summary line.
  cal::LegacyRunAudit missing("t", kEmail, "remove_user", std::nullopt, tmp_ / "gone", record());
  EXPECT_THROW(missing.finish(), std::exception);
  // Shows the order of the two writes: "audit.json" comes first, and when it fails the summary
  // line is not attempted, so no line points to a file that was never written.
  EXPECT_FALSE(fs::exists(record()));

  // A record file that cannot be appended to: "audit.json" is written first.
  fs::create_directories(tmp_ / "not-a-file");
  // A directory stands where the record file should be, so opening it for appending fails whatever
  // rights the test runs with.
  cal::LegacyRunAudit blocked("t", kEmail, "remove_user", std::nullopt, dir(), tmp_ / "not-a-file");
  EXPECT_THROW(blocked.finish(), std::system_error);
  EXPECT_TRUE(fs::exists(dir() / "audit.json"));
}

// ---- remove-user ------------------------------------------------------------------------

TEST_F(LegacyScriptTest, RemovesWithEveryStepPauseAndRecord) {
  // The first snapshot is the open menu, the second the confirmation dialog, which has a "Remove"
  // of its own.
  fake_.snapshots = {labels({"Change Role", "Remove"}), labels({"Cancel", "Remove"})};
  // The first answer is the row found before the removal, the second the one after the reload.
  // Null means no such row, which is what makes the removal verified.
  fake_.rows = {json{{"ref", "e7"}, {"role", "row"}, {"name", "Bob bob@example.com"}}, json(nullptr)};
  common::CapturePrinter out;
  const json r = remove();

  EXPECT_EQ(out.text(), "\n  Removing bob@example.com from Calendly...\n");
  const json artifacts = {{"audit_file", (dir() / "audit.json").string()},
                          {"before_screenshot", (dir() / "before.png").string()},
                          {"after_screenshot", (dir() / "after.png").string()}};
  // The time in the result is taken after all three pauses, 1 + 2 + 3 = 6 seconds past the start.
  EXPECT_EQ(r, (json{{"status", "removed"}, {"email", kEmail}, {"timestamp", stamp_after(6)}, {"verified", true},
                     {"artifacts", artifacts}}));
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"status", "email", "timestamp", "verified", "artifacts"}));
  // The full list fixes the order as well as the steps. The screenshot comes before the menu
  // opens, so it shows the untouched row; the dialog is read before it is confirmed; and the
  // second search follows the reload, since the old page could still show the removed member. The
  // search box is cleared before the last screenshot.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{
                             "artifact_dir task-1 bob@example.com", "auth", "table", "search bob@example.com",
                             "row bob@example.com", "screenshot before.png", "menu bob@example.com", "snapshot",
                             "find Remove", "click ref:Remove", "snapshot",
                             "eval " + cal::legacy_read_dialog_script("ref:Remove"),
                             "eval " + cal::legacy_confirm_remove_script("", "ref:Remove"), "refresh",
                             "search bob@example.com", "row bob@example.com", "clear", "screenshot after.png"}));
  EXPECT_EQ(fake_.timeouts, (std::vector<double>{15, 15, 15}));
  EXPECT_EQ(clock_.pauses(), (std::vector<double>{1, 2, 3}));

  const json audit = audit_file();
  EXPECT_EQ(keys_of(audit), (std::vector<std::string>{"task_id", "email", "integration", "action", "started_at",
                                                      "artifact_dir", "events", "ended_at"}));
  EXPECT_EQ(audit["action"], "remove_user");
  EXPECT_EQ(event_names(audit),
            (std::vector<std::string>{"search_completed", "before_screenshot_captured", "menu_opened",
                                      "remove_option_clicked", "remove_confirmed", "page_refreshed",
                                      "post_removal_verification", "after_screenshot_captured"}));
  EXPECT_EQ(audit["started_at"], kStamp);
  // Dated 6 seconds on, so the event is noted after the last pause and not when the reload is
  // asked for.
  EXPECT_EQ(audit["events"][5], (json{{"ts", stamp_after(6)}, {"message", "page_refreshed"}, {"success", true}}));
  EXPECT_EQ(audit["events"][6]["still_present"], false);
  EXPECT_EQ(summary_status(), "removed");
  // Eight keys, because a removal has no target role.
  EXPECT_EQ(record_lines().at(0).size(), 8u);
}

// The dialog scripts as the page runs them, without a browser: each is one expression,
// and the dialog's text and the item's reference go in only as string literals.
TEST_F(LegacyScriptTest, DialogScriptsAreExpressions) {
  // Holds both kinds of quote, a closing bracket, a line break and a closing script tag: pasted in
  // raw, these would end a string literal and turn the rest into code.
  const std::string hostile = "Remove \"bob\"'); document.title = 'x'; //\n</script>";
  for (const std::string& script :
       {cal::legacy_read_dialog_script(hostile), cal::legacy_confirm_remove_script(hostile, hostile)}) {
    // rfind with position 0 is a test for the beginning. With the check of the last four
    // characters it shows that the script is one function called on the spot, so its value can be
    // returned as an expression.
    EXPECT_EQ(script.rfind("(() => {", 0), 0u);
    EXPECT_EQ(script.substr(script.size() - 4), "})()");
    EXPECT_NE(script.find("mark: " + common::js_literal("click:" + hostile) + " }"), std::string::npos);
  }
  const std::string confirm = cal::legacy_confirm_remove_script(hostile, "e1");
  // The dialog's text is compared with !== inside the confirm script, so the text read earlier is
  // checked again in the same script that would confirm it.
  EXPECT_NE(confirm.find("!== " + common::js_literal(hostile) + ")"), std::string::npos);
}

// One row of the outcome tables, used for both scripts. The test loads answers for a run that
// succeeds and then calls setup, so a row states just what differs from that. Two screenshots
// stand for a run that reached its end, and such a run must also return its artifacts.
struct Outcome {
  std::string name;
  // Runs after the default answers are in place. Assigning a list replaces the default one as a
  // whole, so a row that needs two answers gives both.
  std::function<void(FakeSteps&)> setup;
  json result;                       // without "timestamp"
  std::vector<std::string> last_events;  // the tail of the event list
  // True if the run gave up after its search: "clear" is then its last call. Runs that reach the
  // end also clear the box, but take a screenshot afterwards, so they have false here.
  bool cleared_before_last_event;
  std::vector<std::string> screenshots;
  std::string status;                // final status in the summary line
};

// Test names may hold letters, digits and underscores and must be unique within a suite, so the
// rows' names are written as single words.
std::string outcome_name(const ::testing::TestParamInfo<Outcome>& info) { return info.param.name; }
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Outcome. Without it a failing case would be printed as raw bytes.
void PrintTo(const Outcome& c, std::ostream* os) { *os << c.name; }

class RemoveOutcomeTest : public LegacyScriptTest, public ::testing::WithParamInterface<Outcome> {};

// Takes any JSON value and not just text, because a step's error is passed on unchanged: the
// failed search returns the map {"code": 7} as its error.
json error_result(const json& error) { return {{"status", "error"}, {"error", error}, {"email", kEmail}}; }

// Follows the run from search to verification. A failed search does not clear the box, while the
// later failures before confirmation do. Labels must match in full, so "Removed" is not taken for
// "Remove", but script answers are read without regard to case or surrounding quotes:
// "\"CLICKED\"" counts as clicked. Once the removal is confirmed, a failed reload or second search
// still ends as "removed", with "verified" false and no verification event. The table must stay
// above the suite that reads it, since both are initialised from top to bottom when the program
// starts.
const std::vector<Outcome> kRemoveOutcomes = {
    {"SearchError", [](FakeSteps& f) { f.searches = {json{{"error", {{"code", 7}}}}}; },
     error_result({{"code", 7}}), {"search_failed"}, false, {}, "error"},
    {"NotListed", [](FakeSteps& f) { f.rows = {json::object()}; },
     {{"status", "skipped"}, {"reason", "User not found in Calendly"}, {"email", kEmail}},
     {"search_completed", "user_not_found"}, true, {}, "skipped"},
    {"MenuDidNotOpen", [](FakeSteps& f) { f.menu_opens = false; }, error_result("Could not open user actions menu"),
     {"before_screenshot_captured", "open_menu_failed"}, true, {"before.png"}, "error"},
    {"NoRemoveItem", [](FakeSteps& f) { f.snapshots = {labels({"Change Role", "Removed"})}; },
     error_result("Could not find Remove option in menu"), {"menu_opened", "remove_option_not_found"}, true,
     {"before.png"}, "error"},
    {"SnapshotError", [](FakeSteps& f) { f.snapshots = {json{{"error", "Snapshot failed: gone"}}}; },
     error_result("Could not find Remove option in menu"), {"menu_opened", "remove_option_not_found"}, true,
     {"before.png"}, "error"},
    {"ClickError", [](FakeSteps& f) { f.clicks = {json{{"error", "No element ref:Remove on the page"}}}; },
     error_result("Failed to click Remove: No element ref:Remove on the page"),
     {"menu_opened", "remove_click_failed"}, true, {"before.png"}, "error"},
    {"NoDialog", [](FakeSteps& f) { f.evals = {json{{"output", "no_dialog"}}}; },
     error_result("Could not click Remove confirm button"), {"remove_option_clicked", "confirm_remove_failed"}, true,
     {"before.png"}, "error"},
    {"ConfirmButtonMissing",
     [](FakeSteps& f) { f.evals = {json{{"output", "dialog:Remove user?"}}, json{{"output", "Button_Not_Found"}}}; },
     error_result("Could not click Remove confirm button"), {"remove_option_clicked", "confirm_remove_failed"}, true,
     {"before.png"}, "error"},
    {"EvalFailedWithoutOutput", [](FakeSteps& f) { f.evals = {json{{"error", "script timeout"}}}; },
     error_result("Could not click Remove confirm button"), {"remove_option_clicked", "confirm_remove_failed"}, true,
     {"before.png"}, "error"},
    // The dialog that opened names another member: nothing is confirmed.
    {"DialogNamesAnotherMember",
     [](FakeSteps& f) { f.evals = {json{{"output", "dialog:carol@example.com will lose access"}}}; },
     error_result("Dialog does not name bob@example.com"), {"remove_option_clicked", "confirm_remove_refused"}, true,
     {"before.png"}, "error"},
    {"ConfirmedInCapitals",
     [](FakeSteps& f) { f.evals = {json{{"output", "dialog:bob@example.com will lose access"}}, json{{"output", "\"CLICKED\""}}}; },
     {{"status", "removed"}, {"email", kEmail}, {"verified", true}},
     {"post_removal_verification", "after_screenshot_captured"}, false, {"before.png", "after.png"}, "removed"},
    {"ReloadFailed", [](FakeSteps& f) { f.refresh = false; },
     {{"status", "removed"}, {"email", kEmail}, {"verified", false}},
     {"page_refreshed", "after_screenshot_captured"}, false, {"before.png", "after.png"}, "removed"},
    {"SecondSearchFailed",
     [](FakeSteps& f) { f.searches = {json{{"elements", json::array()}}, json{{"error", "no box"}}}; },
     {{"status", "removed"}, {"email", kEmail}, {"verified", false}},
     {"page_refreshed", "after_screenshot_captured"}, false, {"before.png", "after.png"}, "removed"},
    // Any row answer but none counts as still listed, even an empty one.
    {"StillListed", [](FakeSteps& f) { f.rows = {json{{"name", "bob@example.com"}}, json("")}; },
     {{"status", "error"}, {"error", "User still present after removal attempt"}, {"email", kEmail}},
     {"post_removal_verification", "after_screenshot_captured"}, false, {"before.png", "after.png"}, "error"},
};

TEST_P(RemoveOutcomeTest, EndsWithItsResultEventsAndFiles) {
  const Outcome& c = GetParam();
  fake_.snapshots = {labels({"Change Role", "Remove"}), labels({"Remove"})};
  fake_.rows = {json{{"name", "Bob bob@example.com"}}, json(nullptr)};
  // Must come after the defaults, which would otherwise overwrite what the row has set.
  c.setup(fake_);
  json r = remove();

  // The time is checked for its form and then taken out, so that the rest can be compared with a
  // fixed map.
  if (r.contains("timestamp")) {
    EXPECT_TRUE(is_stamp(r["timestamp"])) << r["timestamp"];
    r.erase("timestamp");
  }
  const bool has_artifacts = r.contains("artifacts");
  r.erase("artifacts");
  EXPECT_EQ(r, c.result);
  // The artifact paths depend on the temporary directory, so only their presence is compared. A
  // member who is still listed ends in an error but has both screenshots, and so returns artifacts
  // too.
  EXPECT_EQ(has_artifacts, c.screenshots.size() == 2);

  const auto names = events();
  // Guards the next check: stepping back further than the list is long would give an invalid
  // iterator.
  ASSERT_GE(names.size(), c.last_events.size());
  EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<long>(c.last_events.size()), names.end()),
            c.last_events);
  std::vector<std::string> shots;
  // Drops the 11 characters of "screenshot ", leaving the file name.
  for (const auto& s : fake_.calls_starting("screenshot ")) shots.push_back(s.substr(11));
  EXPECT_EQ(shots, c.screenshots);
  // A failure after the search empties the search box before it is noted; the last
  // call of such a run is the clearing.
  EXPECT_EQ(!fake_.calls.empty() && fake_.calls.back() == "clear", c.cleared_before_last_event);
  EXPECT_EQ(summary_status(), c.status);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, RemoveOutcomeTest, ::testing::ValuesIn(kRemoveOutcomes), outcome_name);

TEST_F(LegacyScriptTest, ConfirmFailureNotesTheLowerCasedOutput) {
  fake_.snapshots = {labels({"Remove"})};
  fake_.evals = {json{{"output", "Button_Not_Found"}}};
  remove();
  // Dated 3 seconds on: the pauses of 1 and 2 seconds have passed, while the 3-second one belongs
  // to a confirmed removal. The lower-cased form is the one the script compares, so the record
  // shows what was actually tested.
  EXPECT_EQ(audit_file()["events"].back(),
            (json{{"ts", stamp_after(3)}, {"message", "confirm_remove_failed"}, {"output", "button_not_found"}}));
}

TEST_F(LegacyScriptTest, PageChecksEndTheRunWithTheirOwnMaps) {
  // A sign-in answer without "error": the event's error is none, and "email" replaces
  // the answer's own in place.
  fake_.auth = {{"email", "someone@else"}, {"detail", "login page"}};
  const json r = remove();
  // The sign-in answer itself is returned, without a "status" being added. The address in it is
  // the one asked for and keeps its first place.
  EXPECT_EQ(r, (json{{"email", kEmail}, {"detail", "login page"}}));
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"email", "detail"}));
  EXPECT_EQ(audit_file()["events"][0], (json{{"ts", kStamp}, {"message", "authentication_failed"}, {"error", nullptr}}));
  EXPECT_EQ(fake_.calls_starting("search").size(), 0u);

  // A null sign-in answer means that nothing is wrong, so this second run gets as far as the users
  // table.
  fake_.auth = nullptr;
  fake_.table = {{"success", false}, {"error", "Users table did not load within 30 seconds"}};
  EXPECT_EQ(change(), error_result("Users table did not load within 30 seconds"));
  EXPECT_EQ(events(), (std::vector<std::string>{"users_table_load_failed"}));
  // These runs leave their record too.
  const auto lines = record_lines();
  // Both runs used the same directory, so "audit.json" now holds the second one, while the record
  // file has a line for each.
  ASSERT_EQ(lines.size(), 2u);
  // The first run is recorded as "error" even though its returned map has no status.
  for (const auto& line : lines) EXPECT_EQ(line["status"], "error");
}

TEST_F(LegacyScriptTest, PageReadySkipsThePageChecks) {
  fake_.snapshots = {labels({"Remove"})};
  remove(/*page_ready=*/true);
  // Index 0 is the request for the run's directory. In a full run "auth" and "table" come next;
  // here the search follows at once.
  EXPECT_EQ(fake_.calls.at(1), "search bob@example.com");
  // Without this the index below would still point into the first run's calls.
  fake_.calls.clear();
  role_page();
  change("Admin", /*page_ready=*/true);
  EXPECT_EQ(fake_.calls.at(1), "search bob@example.com");
}

// ---- errors and cancellation ------------------------------------------------------------

TEST_F(LegacyScriptTest, RaisingStepWritesTheRecordThenReachesTheCaller) {
  // Breaks the run between the search and the menu, when one event has already been noted.
  fake_.throw_at = "screenshot";
  try {
    remove();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // The step's own message arrives unchanged, so the exception is passed on and not wrapped or
    // replaced.
    EXPECT_STREQ(e.what(), "the screenshot step broke");
  }
  EXPECT_EQ(events(), (std::vector<std::string>{"search_completed"}));
  EXPECT_TRUE(audit_file().contains("ended_at"));
  // "unknown" is the status of a run that ended before setting one. It tells a broken run apart
  // from one that ended with "error" by its own decision.
  EXPECT_EQ(summary_status(), "unknown");
  EXPECT_EQ(record_lines().at(0)["ended_at"], audit_file()["ended_at"]);
}

TEST_F(LegacyScriptTest, SignInCheckThatRaisesStillLeavesARecord) {
  fake_.throw_at = "auth";
  // Raises before the first event, so the record has an empty list but is still finished and
  // summarised.
  EXPECT_THROW(change(), std::runtime_error);
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_EQ(summary_status(), "unknown");
}

TEST_F(LegacyScriptTest, RecordFailureReplacesTheOutcome) {
  fs::remove_all(dir());  // the artifact directory vanished during the run
  fake_.snapshots = {labels({"Remove"})};
  // The run itself would have succeeded. Failing to write the record turns it into an exception,
  // so the caller does not get a result that has no record behind it.
  EXPECT_THROW(remove(), std::system_error);
  EXPECT_FALSE(fs::exists(record()));

  // ... also in place of a step's own error.
  fake_.throw_at = "menu";
  // std::system_error derives from std::runtime_error, so naming the narrower type is what shows
  // that the record's failure arrived and not the step's plain runtime_error.
  EXPECT_THROW(remove(), std::system_error);
}

TEST_F(LegacyScriptTest, CancelledRunWritesTheRecordAndEndsCancelled) {
  for (const bool role : {false, true}) {
    SCOPED_TRACE(role ? "change role" : "remove");
    // Gives each pass a record of one line, as summary_status() needs. The list of calls is
    // emptied too, or the wait below would find the "refresh" of the first pass and stop at once.
    fs::remove(record());
    fake_.calls.clear();
    fake_.hang_at = "refresh";
    role_page();
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    std::exception_ptr error;
    bool done = false;
    // Creating the coroutine runs none of it; it starts when the loop runs it after co_spawn.
    auto run = role ? cal::change_calendly_role(fake_, kEmail, "Admin", "task-1")
                    : cal::remove_calendly_user(fake_, kEmail, "task-1");
    // The slot ties the signal to this coroutine. Without it emit() would reach nothing and the
    // run would stay suspended in its reload. The handler receives either the exception or the
    // result and stores the exception for the checks below.
    boost::asio::co_spawn(io, std::move(run),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, json) {
                            error = e;
                            done = true;
                          }));
    while (fake_.calls.empty() || fake_.calls.back() != "refresh") ASSERT_GT(io.run_one(), 0u);
    // Sent once the run is suspended in the reload, after the change on the page was confirmed.
    // Terminal is the kind of cancellation a spawned coroutine accepts by default. It is sent from
    // the thread that drives the loop, since a signal may not be used from two threads at once.
    cancel.emit(boost::asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(done);
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    // The reload never finished, so "page_refreshed" is missing and the last event is the
    // confirmed action. A reader of the record can tell that the change may have taken effect.
    EXPECT_EQ(events().back(), role ? "apply_clicked" : "remove_confirmed");
    EXPECT_EQ(summary_status(), "unknown");
  }
}

TEST_F(LegacyScriptTest, RunDroppedWithItsLoopStillWritesTheRecord) {
  // Suspends the run in the menu step, where it stays until its loop is destroyed.
  fake_.hang_at = "menu";
  {
    // The inner scope ends the loop before the checks. Destroying it destroys the suspended
    // coroutine, so the record has to be written by clean-up that cannot wait for anything. The
    // fake belongs to the fixture and outlives the loop, so the coroutine's reference to it is
    // still valid at that moment.
    boost::asio::io_context io;
    boost::asio::co_spawn(io, cal::remove_calendly_user(fake_, kEmail, "task-1"), boost::asio::detached);
    while (fake_.calls.empty() || fake_.calls.back() != "menu bob@example.com") ASSERT_GT(io.run_one(), 0u);
  }  // the loop goes, and the suspended run with it
  EXPECT_EQ(events().back(), "before_screenshot_captured");
  EXPECT_EQ(summary_status(), "unknown");
}

// ---- change-role ------------------------------------------------------------------------

TEST_F(LegacyScriptTest, ChangesRoleWithEveryStepPauseAndRecord) {
  role_page();
  // The first "ref:" marks the kind of answer and the rest, "ref:Admin", is the reference, which
  // is why the click further down is "click ref:Admin".
  fake_.evals = {json{{"output", "ref:ref:Admin"}}};  // the page chose the option and named its reference
  // The row before the change and the row after the reload. The second decides "verified".
  fake_.rows = {table_row({"Bob", "bob@example.com", "User"}), table_row({"Bob", "bob@example.com", "Admin"})};
  common::CapturePrinter out;
  const json r = change();

  EXPECT_EQ(out.text(), "\n  Changing role for bob@example.com to Admin in Calendly...\n");
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"status", "email", "role", "timestamp", "verified", "artifacts"}));
  EXPECT_EQ(r["status"], "changed");
  EXPECT_EQ(r["role"], "Admin");
  EXPECT_EQ(r["verified"], true);
  EXPECT_EQ(r["artifacts"]["after_screenshot"], (dir() / "after.png").string());
  // The four clicks in order: the menu item, the control showing the current role, the chosen
  // option and the button that applies it.
  EXPECT_EQ(fake_.calls_starting("click"),
            (std::vector<std::string>{"click ref:Change Role", "click ref:User", "click ref:Admin", "click ref:Apply"}));
  // One script is enough here, because the control was found in the snapshot by its label "User".
  // Its reference is given to the option script as the third argument.
  EXPECT_EQ(fake_.calls_starting("eval"),
            (std::vector<std::string>{"eval " + cal::legacy_role_option_script("ref:Change Role", "Admin", "ref:User")}));
  // Round brackets make this five values of 15; braces would make the two values 5 and 15.
  EXPECT_EQ(fake_.timeouts, (std::vector<double>(5, 15)));
  EXPECT_EQ(clock_.pauses(), (std::vector<double>{1, 2, 1, 1, 3}));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "search_completed", "before_screenshot_captured", "menu_opened", "change_role_dialog_opened",
                          "dropdown_opened", "role_selected", "apply_clicked", "page_refreshed",
                          "post_change_verification", "after_screenshot_captured"}));
  const json audit = audit_file();
  EXPECT_EQ(audit["target_role"], "Admin");
  // Three of the five pauses have passed, 1 + 2 + 1 = 4 seconds. The fourth comes after the
  // selection and the last one belongs to the reload.
  EXPECT_EQ(audit["events"][5], (json{{"ts", stamp_after(4)}, {"message", "role_selected"}, {"role", "Admin"}}));
  EXPECT_EQ(audit["events"][8]["role_matches"], true);
  EXPECT_EQ(summary_status(), "changed");
  EXPECT_EQ(record_lines().at(0)["target_role"], "Admin");
}

TEST_F(LegacyScriptTest, ChangeRoleDefaultsToUserAndNoTask) {
  // The dialog shows "Admin" here, so the control is found by that label as well as by "User".
  fake_.snapshots = {labels({"Change Role"}), labels({"Admin"}), labels({"User"}), labels({"Apply"})};
  const json r = run(cal::change_calendly_role(fake_, kEmail));
  EXPECT_EQ(r["role"], "User");
  // The two spaces are the empty task between the step's name and the address.
  EXPECT_EQ(fake_.calls.at(0), "artifact_dir  bob@example.com");
  EXPECT_EQ(audit_file()["task_id"], "");
}

class RoleOutcomeTest : public LegacyScriptTest, public ::testing::WithParamInterface<Outcome> {};

// The click answers are used up in the order menu item, control, option, Apply, so a failing third
// entry hits the option and a failing fourth hits Apply. An "error" of null counts as success,
// while true counts as a failure and is shown as "True". When the dialog has neither "Admin" nor
// "User", a script looks for the control, and "no_dialog" and "no_trigger" end alike. After Apply
// the status stays "changed": an unconfirmed role just sets "verified" to false.
const std::vector<Outcome> kRoleOutcomes = {
    {"NotListed", [](FakeSteps& f) { f.rows = {json(nullptr)}; },
     {{"status", "skipped"}, {"reason", "User not found in Calendly"}, {"email", kEmail}},
     {"search_completed", "user_not_found"}, true, {}, "skipped"},
    {"MenuDidNotOpen", [](FakeSteps& f) { f.menu_opens = false; }, error_result("Could not open user actions menu"),
     {"open_menu_failed"}, true, {"before.png"}, "error"},
    {"NoChangeRoleItem", [](FakeSteps& f) { f.snapshots = {labels({"Remove"})}; },
     error_result("Could not find Change Role option in menu"), {"menu_opened", "change_role_option_not_found"}, true,
     {"before.png"}, "error"},
    {"ItemClickFailed", [](FakeSteps& f) { f.clicks = {json{{"error", "intercepted"}}}; },
     error_result("Failed to click Change Role: intercepted"), {"menu_opened", "change_role_click_failed"}, true,
     {"before.png"}, "error"},
    {"DropdownClickFailed",
     [](FakeSteps& f) { f.clicks = {json{{"error", nullptr}}, json{{"error", true}}}; },
     error_result("Failed to open dropdown: True"), {"change_role_dialog_opened", "dropdown_click_failed"}, true,
     {"before.png"}, "error"},
    {"NoDialogForDropdown",
     [](FakeSteps& f) { f.snapshots = {labels({"Change Role"}), labels({"Team Manager"})};
                        // "Team Manager" is not a label the control is looked up by, so the script
                        // is asked and this is its answer.
                        f.evals = {json{{"output", "no_dialog"}}}; },
     error_result("Could not find role dropdown in dialog"), {"change_role_dialog_opened", "dropdown_not_found"}, true,
     {"before.png"}, "error"},
    {"NoDropdownTrigger",
     [](FakeSteps& f) { f.snapshots = {labels({"Change Role"}), labels({})};
                        f.evals = {json{{"output", "no_trigger"}}}; },
     error_result("Could not find role dropdown in dialog"), {"change_role_dialog_opened", "dropdown_not_found"}, true,
     {"before.png"}, "error"},
    {"RoleOptionMissing",
     [](FakeSteps& f) { f.snapshots = {labels({"Change Role"}), labels({"User"}), labels({"User", "Owner"})};
                        // The option list has no "Admin" and the script finds none either, so the
                        // run stops with the options open and nothing applied.
                        f.evals = {json{{"output", "not_found"}}}; },
     error_result("Could not select role 'Admin' in dropdown"), {"dropdown_opened", "role_option_not_found"}, true,
     {"before.png"}, "error"},
    {"RoleClickFailed",
     [](FakeSteps& f) {
       // A reference as the answer leads to a separate click on the option, and that third click
       // is the one that fails here.
       f.evals = {json{{"output", "ref:ref:Admin"}}};
       f.clicks = {json{{"error", nullptr}}, json{{"error", nullptr}}, json{{"error", "gone"}}};
     },
     error_result("Failed to select role: gone"), {"dropdown_opened", "role_select_failed"}, true, {"before.png"},
     "error"},
    {"NoApplyButton",
     [](FakeSteps& f) { f.snapshots = {labels({"Change Role"}), labels({"User"}), labels({"Admin"}), labels({"Save"})}; },
     error_result("Could not find Apply button"), {"role_selected", "apply_button_not_found"}, true, {"before.png"},
     "error"},
    {"ApplyClickFailed",
     [](FakeSteps& f) {
       f.evals = {json{{"output", "ref:ref:Admin"}}};
       // Three clicks succeed and the fourth, on Apply, fails, so the role was selected in the
       // dialog but not applied.
       f.clicks = {json{{"error", nullptr}}, json{{"error", nullptr}}, json{{"error", nullptr}}, json{{"error", "x"}}};
     },
     error_result("Failed to click Apply: x"), {"role_selected", "apply_click_failed"}, true, {"before.png"}, "error"},
    {"ReloadFailed", [](FakeSteps& f) { f.refresh = false; },
     {{"status", "changed"}, {"email", kEmail}, {"role", "Admin"}, {"verified", false}},
     {"page_refreshed", "after_screenshot_captured"}, false, {"before.png", "after.png"}, "changed"},
    // Only the member's own row counts: a page that says "Admin" elsewhere proves nothing.
    {"RowShowsAnotherRole",
     [](FakeSteps& f) { f.rows = {table_row({"Bob", "bob@example.com", "User"})}; },
     {{"status", "changed"}, {"email", kEmail}, {"role", "Admin"}, {"verified", false}},
     {"post_change_verification", "after_screenshot_captured"}, false, {"before.png", "after.png"}, "changed"},
    {"RowGoneAfterReload",
     [](FakeSteps& f) { f.rows = {table_row({"Bob", "bob@example.com", "User"}), json(nullptr)}; },
     {{"status", "changed"}, {"email", kEmail}, {"role", "Admin"}, {"verified", false}},
     {"post_change_verification", "after_screenshot_captured"}, false, {"before.png", "after.png"}, "changed"},
};

TEST_P(RoleOutcomeTest, EndsWithItsResultEventsAndFiles) {
  const Outcome& c = GetParam();
  role_page();
  // By default the row shows the new role after the reload, so "verified" is false only where a
  // row of the table changes something.
  fake_.rows = {table_row({"Bob", "bob@example.com", "User"}), table_row({"Bob", "bob@example.com", "Admin"})};
  c.setup(fake_);
  json r = change();

  // Stricter than in the remove test: a missing "timestamp" is read as null, which is no stamp, so
  // skipped and changed runs must have one and failed runs must not.
  EXPECT_EQ(is_stamp(r.value("timestamp", json())), c.status != "error");
  r.erase("timestamp");
  const bool has_artifacts = r.contains("artifacts");
  r.erase("artifacts");
  EXPECT_EQ(r, c.result);
  EXPECT_EQ(has_artifacts, c.screenshots.size() == 2);
  const auto names = events();
  ASSERT_GE(names.size(), c.last_events.size());
  EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<long>(c.last_events.size()), names.end()),
            c.last_events);
  std::vector<std::string> shots;
  for (const auto& s : fake_.calls_starting("screenshot ")) shots.push_back(s.substr(11));
  EXPECT_EQ(shots, c.screenshots);
  EXPECT_EQ(!fake_.calls.empty() && fake_.calls.back() == "clear", c.cleared_before_last_event);
  EXPECT_EQ(summary_status(), c.status);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, RoleOutcomeTest, ::testing::ValuesIn(kRoleOutcomes), outcome_name);

TEST_F(LegacyScriptTest, DropdownAndOptionScriptsAnswerInAnyLetterCase) {
  // Neither "Admin" nor "User" in the dialog, nor the role among the options: both
  // scripts run, and their answers count in any mix of letter case.
  fake_.snapshots = {labels({"Change role"}), labels({"Role"}), labels({"Choose"}), labels({"Apply"})};
  // The first answer belongs to the script that opens the control, the second to the one that
  // picks the option. "SELECTED" means the script did the picking itself, so no click on an option
  // has to follow.
  fake_.evals = {json{{"output", "CliCKed"}}, json{{"output", "SELECTED"}}};
  fake_.rows = {table_row({"bob@example.com"}), table_row({"bob@example.com", "Team Manager"})};
  const json r = change("Team Manager");
  EXPECT_EQ(r["status"], "changed");
  EXPECT_EQ(r["verified"], true);
  const auto evals = fake_.calls_starting("eval ");
  ASSERT_EQ(evals.size(), 2u);
  EXPECT_EQ(evals[0], "eval " + cal::legacy_role_dropdown_script("ref:Change role"));
  // The control was opened by the script, so its reference is not known and the option script is
  // called without the third argument.
  EXPECT_EQ(evals[1], "eval " + cal::legacy_role_option_script("ref:Change role", "Team Manager"));
  // "Change role" is taken when "Change Role" is not there.
  EXPECT_EQ(fake_.calls_starting("click").at(0), "click ref:Change role");
  EXPECT_EQ(audit_file()["events"][4]["message"], "dropdown_opened");
}

TEST_F(LegacyScriptTest, OptionScriptCarriesTheRoleOnlyAsAStringLiteral) {
  // Besides quotes and a line break this has a backslash, a backtick and ${1}, which would matter
  // if the role were put into a template literal or escaped carelessly.
  const std::string hostile = "Ad\"min'); document.title = `x${1}`; //\\\n</script>";
  const std::string script = cal::legacy_role_option_script("e1", hostile);
  EXPECT_EQ(script.rfind("(() => {", 0), 0u);
  EXPECT_EQ(script.substr(script.size() - 4), "})()");
  EXPECT_NE(script.find(", " + common::js_literal(hostile) + ", 'option')"), std::string::npos);

  // A lower-cased request is selected by the script, and the member's row showing the
  // role capitalised verifies it; a row showing a longer word does not.
  for (const auto& [shown, verified] : {std::pair{"Admin", true}, std::pair{"Administrator", false}}) {
    fake_.snapshots = {labels({"Change Role"}), labels({"User"}), labels({"User", "Admin"}), labels({"Apply"})};
    fake_.evals = {json{{"output", "selected"}}};
    // "Administrator" begins with "Admin", so a search for part of the text would wrongly verify
    // it. The comparison ignores case but needs the whole word.
    fake_.rows = {table_row({"bob@example.com", "User"}), table_row({"bob@example.com", shown})};
    const json r = change("admin");
    EXPECT_EQ(r["status"], "changed");
    EXPECT_EQ(r["verified"], verified) << shown;
  }
  // The role goes to the script as the caller wrote it, in lower case; matching it to "Admin" is
  // left to the script.
  EXPECT_EQ(fake_.calls_starting("eval ").at(0),
            "eval " + cal::legacy_role_option_script("ref:Change Role", "admin", "ref:User"));
}

// Anything but one e-mail address ends both scripts before any page step: only the run's
// directory was asked for, and the record says why.
TEST_F(LegacyScriptTest, NotOneAddressIsRefusedBeforeAnySearch) {
  // Covers text without an @, text with a space, a domain ending in a dot, blanks alone and two
  // addresses on two lines. The messages show the trimmed text, so the blanks leave nothing after
  // the colon. Where there are control characters the text is left out, so a line break does not
  // get into the message.
  struct Case {
    std::string email;
    std::string error;
  } cases[] = {
      {"bob", "Parameter 'email' is not one e-mail address: bob"},
      {"Jim Bob", "Parameter 'email' is not one e-mail address: Jim Bob"},
      {"bob@example.", "Parameter 'email' is not one e-mail address: bob@example."},
      {"  ", "Parameter 'email' is not one e-mail address: "},
      {"bob@example.com\r\njim@example.com", "Parameter 'email' is not one e-mail address (it holds control characters)"},
  };
  for (const auto& c : cases) {
    for (const bool role : {false, true}) {
      SCOPED_TRACE(c.email + (role ? " (change role)" : " (remove)"));
      fake_.calls.clear();
      fs::remove(record());
      // page_ready is false, so a sign-in or table check made before the address was refused would
      // appear among the calls.
      const json r = role ? run(cal::change_calendly_role(fake_, c.email, "Admin", "task-1", false))
                          : run(cal::remove_calendly_user(fake_, c.email, "task-1", false));
      // The result carries the address exactly as given, blanks and line breaks included, although
      // the message shows it trimmed or not at all.
      EXPECT_EQ(r, (json{{"status", "error"}, {"error", c.error}, {"email", c.email}}));
      EXPECT_EQ(fake_.calls, std::vector<std::string>{"artifact_dir task-1 " + c.email});
      const json audit = audit_file();
      // Has to stop the test on failure, since the next lines read the first event.
      ASSERT_EQ(audit["events"].size(), 1u);
      EXPECT_EQ(audit["events"][0]["message"], "invalid_email");
      EXPECT_EQ(audit["events"][0]["error"], c.error);
      EXPECT_EQ(summary_status(), "error");
    }
  }
}

// A padded address is searched for without its padding; results name it as given.
TEST_F(LegacyScriptTest, PaddedAddressIsSearchedForTrimmed) {
  fake_.snapshots = {labels({"Change Role", "Remove"}), labels({"Cancel", "Remove"})};
  fake_.rows = {json{{"ref", "e7"}, {"role", "row"}, {"name", "Bob bob@example.com"}}, json(nullptr)};
  // The padding is a space in front and a line break behind. A line break at the end is trimmed
  // off, whereas one between two addresses is refused as a control character.
  const json r = run(cal::remove_calendly_user(fake_, " bob@example.com\n", "task-1", true));
  EXPECT_EQ(r["status"], "removed") << r;
  EXPECT_EQ(r["email"], " bob@example.com\n");
  // The trimmed form is used for the search after the reload too; otherwise the member might not
  // be found there and the removal would look verified.
  EXPECT_EQ(fake_.calls_starting("search"), (std::vector<std::string>{"search bob@example.com", "search bob@example.com"}));
  EXPECT_EQ(fake_.calls_starting("menu"), std::vector<std::string>{"menu bob@example.com"});
}

TEST_F(LegacyScriptTest, MoreThanOneRowOfTheMemberTouchesNothing) {
  const std::string text = "User with email bob@example.com matches more than one row";
  for (const bool role : {false, true}) {
    SCOPED_TRACE(role ? "change role" : "remove");
    fake_.calls.clear();
    fs::remove(record());
    // A row answer holding "error" is neither a row nor none. Choosing one of several rows could
    // change the wrong member, so the run stops with that text as its error.
    fake_.rows = {json{{"error", text}}};
    const json r = role ? change() : remove();
    EXPECT_EQ(r, (json{{"status", "error"}, {"error", text}, {"email", kEmail}}));
    EXPECT_TRUE(fake_.calls_starting("menu").empty());
    EXPECT_TRUE(fake_.calls_starting("click").empty());
    // The box is emptied although nothing was changed, so the page is not left filtered by this
    // search.
    EXPECT_EQ(fake_.calls.back(), "clear");
    EXPECT_EQ(events(), (std::vector<std::string>{"search_completed", "user_row_ambiguous"}));
    EXPECT_EQ(audit_file()["events"][1]["error"], text);
    EXPECT_EQ(summary_status(), "error");
  }
}

}  // namespace
