// What the Calendly workflows refuse before they touch the page: a missing plan file, a
// plan whose values a later step could not use, an e-mail value that is not one address.
// A recording session and manager prove that no browser call happened.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "common/browser/manager.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/logging.hpp"
#include "integrations/calendly/workflows.hpp"

namespace cal = vellumgrid::integrations::calendly;
namespace common = vellumgrid::common;
namespace browser = vellumgrid::common::browser;
namespace fs = std::filesystem;
using vellumgrid::automation::ConnectionInfo;
using vellumgrid::automation::WorkflowContext;
using vellumgrid::automation::WorkflowResult;
using common::json;

namespace {

// Runs the remove and change-role workflows against a session and manager that record calls, then
// compares the result, the log, the recorded calls and the fake clock's pauses with what is
// expected. Each test writes plan files into a temporary directory that an environment variable
// points to, builds a context over the fixture's doubles and drives the coroutine to its end. This
// session records a call and then throws, while the manager records and returns, so a run whose
// plan and address pass gets as far as the search input. Call lists must be emptied between cases
// that share a fixture.
class RecordingSession : public browser::Session {
public:
  // Attached to nothing: a call that slipped past the overrides fails to connect.
  RecordingSession() : browser::Session("http://127.0.0.1:9", "no-session") {}
  std::vector<std::string> calls;
  // Records before throwing, so the call stays visible in `calls` even if the workflow catches the
  // exception and turns it into a failed result. Being [[noreturn]], it also lets the overrides
  // that return a value do without a return statement.
  [[noreturn]] void touched(const std::string& what) {
    calls.push_back(what);
    throw std::logic_error("page touched: " + what);
  }
  void get(const std::string& url) override { touched("get " + url); }
  std::string current_url() override { touched("current_url"); }
  std::string title() override { touched("title"); }
  std::string page_source() override { touched("page_source"); }
  browser::Element find_element(browser::By, const std::string& v) override { touched("find_element " + v); }
  std::vector<browser::Element> find_elements(browser::By, const std::string& v) override {
    touched("find_elements " + v);
  }
  json execute_script(const std::string& s, const json&) override { touched("execute_script " + s); }
  void hover_and_click(const browser::Element&) override { touched("hover_and_click"); }
  std::string screenshot_png() override { touched("screenshot_png"); }
  void save_screenshot(const fs::path&) override { touched("save_screenshot"); }
  void set_window_size(int, int) override { touched("set_window_size"); }
  // Neither records nor throws, unlike the other overrides here, so ending the session does not
  // count as touching the page.
  void quit() override {}
};

// Unlike the session, these overrides return normally, so one run can record several calls in
// order. A test can then compare the whole list and see how far the workflow got.
class RecordingManager : public browser::BrowserManager {
public:
  std::vector<std::string> calls;
  void navigate_and_wait(const std::string& url, const std::optional<std::string>& ready, double) override {
    // A missing ready selector is recorded as "-", which keeps the entry at three words; the
    // timeout is not recorded.
    calls.push_back("navigate_and_wait " + url + " " + ready.value_or("-"));
  }
  bool set_input_value(const std::vector<std::string>&, const std::string& text) override {
    // Records the typed text without the selectors, so a test can see the address in the exact
    // form the workflow would search for.
    calls.push_back("set_input_value " + text);
    return false;  // ends the run right after the plan and e-mail checks passed
  }
  std::optional<browser::Element> wait_for_interactable_in_container(const browser::Element&,
                                                                     const std::vector<std::string>&,
                                                                     double) override {
    calls.push_back("wait_for_interactable_in_container");
    return std::nullopt;
  }
  void cleanup_stale_overlay() override { calls.push_back("cleanup_stale_overlay"); }
  void set_interaction_lock(bool) override { calls.push_back("set_interaction_lock"); }
  void capture_screenshot(const std::string&) override { calls.push_back("capture_screenshot"); }
};

// Runs one workflow to completion on the calling thread and hands back its result. An exception
// that leaves the coroutine is stored in the future and rethrown by get(), so it fails the calling
// test.
template <class Workflow>
WorkflowResult run_workflow(Workflow workflow, WorkflowContext ctx, std::optional<json> params) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, workflow(std::move(ctx), std::move(params)), boost::asio::use_future);
  // Must come before get(): no other thread serves this io_context, so waiting on the future first
  // would block forever. run() returns once the coroutine has finished and no work is left.
  io.run();
  return done.get();
}

class EarlyChecks : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // from overwriting each other's plan files.
    dir_ = fs::temp_directory_path() /
           ("calendly-early-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // The workflows find their plans through this variable, so it has to be set before a run
    // starts.
    common::set_env("VELLUMGRID_CALENDLY_PLANS_DIR", dir_.string());
  }
  void TearDown() override {
    common::unset_env("VELLUMGRID_CALENDLY_PLANS_DIR");
    fs::remove_all(dir_);
  }
  // The temporary stream is closed at the end of the statement, so the content is on disk before a
  // workflow reads it. Opening truncates the file, so each case in a loop replaces the plan of the
  // case before.
  void write_plan(const std::string& name, const std::string& content) { std::ofstream(dir_ / name) << content; }
  // The context holds plain pointers to the fixture's session and manager; that works because
  // run_workflow finishes before the fixture goes away. Without a manager the pointer is null,
  // which lets a case check that the refusal is the same on that path.
  WorkflowContext context(bool with_manager) {
    return WorkflowContext{ConnectionInfo{"http://127.0.0.1:9/admin/users", "calendly"}, &session_,
                           with_manager ? &manager_ : nullptr, std::nullopt};
  }

  fs::path dir_;
  common::FakeClock clock_;
  // Declared after clock_ because it is built from it: members are constructed in this order and
  // destroyed in reverse, so the guard is gone before the clock it refers to.
  common::ClockGuard guard_{clock_};
  RecordingSession session_;
  RecordingManager manager_;
};

// A plan that passes the checks with its dialog switched on, so the dialog selector and the pause
// after deletion are both read. Cases break one key of it at a time, which ties the expected
// message to that key.
const char* kRemoveOk = R"({"operation_type": "calendly_remove_user", "row_selector": "tr",
  "delete_button_selector": "button.kebab", "has_confirmation_modal": true,
  "confirmation_modal_selector": "[role='alertdialog']", "wait_after_delete_seconds": 3})";
// Holds just the keys the change workflow insists on. The item text, apply text and pause are left
// out, and cases add them with bad values through edit().
const char* kChangeOk = R"({"operation_type": "calendly_change_role", "row_selector": "tr",
  "menu_button_selector": "button.kebab"})";

// `base` with one key replaced (`value` given) or removed (`value` empty).
std::string edit(const char* base, const std::string& key, std::optional<json> value) {
  json plan = json::parse(base);
  // An empty optional and a JSON null are different here: {} erases the key, while json(nullptr)
  // stores null under it. The first leads to a "missing required key" message, the second to "must
  // be ..., not null".
  if (value)
    plan[key] = *value;
  else
    plan.erase(key);
  return plan.dump();
}

// One refused run: the plan and parameters fed in, and the message expected back.
struct RefusalCase {
  const char* name;
  bool remove;        // which workflow
  std::string plan;   // file content
  // nullopt starts the workflow with no parameters at all, which is reported as a missing 'email'.
  std::optional<json> params;
  bool with_manager;
  // Empty means the full message is not compared; the test then looks for a fragment of it
  // instead.
  std::string error;  // without the prefix
};

TEST_F(EarlyChecks, RefusedBeforeThePageIsTouched) {
  const json bob = {{"email", "bob@example.com"}, {"role", "Admin"}};
  // Some rows pin down less obvious rules. The text "false" as dialog flag counts as on, so the
  // erased selector is reported missing. Blanks around an address are trimmed before it is judged
  // and quoted: " Jim Bob " comes back as "Jim Bob", and " \t" as nothing. Addresses with control
  // or invisible characters are refused without being quoted.
  const RefusalCase cases[] = {
      {"plan is an array", true, "[]", bob, true, ""},
      {"no operation_type", true, edit(kRemoveOk, "operation_type", {}), bob, true,
       "Plan is missing required key 'operation_type'"},
      {"no row_selector", true, edit(kRemoveOk, "row_selector", {}), bob, true,
       "Plan is missing required key 'row_selector'"},
      {"row_selector not text", true, edit(kRemoveOk, "row_selector", 7), bob, true,
       "Plan key 'row_selector' must be text, not a number"},
      {"e-mail cell selector not text", true, edit(kRemoveOk, "email_cell_selector", json::array()), bob, true,
       "Plan key 'email_cell_selector' must be text, not a list"},
      {"menu key missing with a manager", true, edit(kRemoveOk, "delete_button_selector", {}), bob, true,
       "Plan is missing required key 'delete_button_selector'"},
      {"dialog without its selector", true, edit(kRemoveOk, "confirmation_modal_selector", {}), bob, true,
       "Plan is missing required key 'confirmation_modal_selector'"},
      {"dialog flag as text spelling false", true,
       edit(edit(kRemoveOk, "confirmation_modal_selector", {}).c_str(), "has_confirmation_modal", "false"), bob,
       true, "Plan is missing required key 'confirmation_modal_selector'"},
      {"post-delete pause null", true, edit(kRemoveOk, "wait_after_delete_seconds", json(nullptr)), bob, true,
       "Plan key 'wait_after_delete_seconds' must be a non-negative number of seconds, not null"},
      {"post-delete pause negative", true, edit(kRemoveOk, "wait_after_delete_seconds", -1), bob, true,
       "Plan key 'wait_after_delete_seconds' must be a non-negative number of seconds, not -1"},
      {"post-delete pause as text", true, edit(kRemoveOk, "wait_after_delete_seconds", "3"), bob, true,
       "Plan key 'wait_after_delete_seconds' must be a non-negative number of seconds, not text"},
      {"blank e-mail", true, kRemoveOk, json{{"email", " \t"}}, true, "Parameter 'email' is not one e-mail address: "},
      {"empty e-mail, no manager", true, kRemoveOk, json{{"email", ""}}, false,
       "Parameter 'email' is not one e-mail address: "},
      {"a name part", true, kRemoveOk, json{{"email", "bob"}}, true, "Parameter 'email' is not one e-mail address: bob"},
      {"a full name", true, kRemoveOk, json{{"email", " Jim Bob "}}, true,
       "Parameter 'email' is not one e-mail address: Jim Bob"},
      {"no domain", true, kRemoveOk, json{{"email", "bob@"}}, true, "Parameter 'email' is not one e-mail address: bob@"},
      {"no local part", true, kRemoveOk, json{{"email", "@example.com"}}, false,
       "Parameter 'email' is not one e-mail address: @example.com"},
      {"one-label domain", true, kRemoveOk, json{{"email", "bob@example"}}, true,
       "Parameter 'email' is not one e-mail address: bob@example"},
      {"empty last label", true, kRemoveOk, json{{"email", "bob@example."}}, true,
       "Parameter 'email' is not one e-mail address: bob@example."},
      {"newline inside", true, kRemoveOk, json{{"email", "bob@example.com\njim@example.com"}}, true,
       "Parameter 'email' is not one e-mail address (it holds control characters)"},
      {"in angle brackets", true, kRemoveOk, json{{"email", "<bob@example.com>"}}, true,
       "Parameter 'email' is not one e-mail address (it holds angle brackets): <bob@example.com>"},
      {"a mailto link", true, kRemoveOk, json{{"email", "mailto:bob@example.com"}}, true,
       "Parameter 'email' is not one e-mail address (it starts with the scheme 'mailto:'): mailto:bob@example.com"},
      {"ends in a zero-width space", true, kRemoveOk, json{{"email", "bob@example.com\u200b"}}, true,
       "Parameter 'email' is not one e-mail address (it holds the invisible character U+200B)"},
      {"possessive", true, kRemoveOk, json{{"email", "bob@example.com's"}}, true,
       "Parameter 'email' is not one e-mail address: bob@example.com's"},
      {"no parameters", true, kRemoveOk, std::nullopt, true, "Missing parameter 'email'"},
      {"e-mail not text", true, kRemoveOk, json{{"email", 5}}, true, "Parameter 'email' must be text, not a number"},
      {"change: post-apply pause as text", false, edit(kChangeOk, "wait_after_apply_seconds", "3"), bob, true,
       "Plan key 'wait_after_apply_seconds' must be a non-negative number of seconds, not text"},
      {"change: apply text not text", false, edit(kChangeOk, "apply_button_text", 5), bob, true,
       "Plan key 'apply_button_text' must be text, not a number"},
      {"change: item text null", false, edit(kChangeOk, "change_role_menu_item_text", json(nullptr)), bob, true,
       "Plan key 'change_role_menu_item_text' must be text, not null"},
      {"change: menu key missing with a manager", false, edit(kChangeOk, "menu_button_selector", {}), bob, true,
       "Plan is missing required key 'menu_button_selector'"},
      {"change: blank e-mail", false, kChangeOk, json{{"email", ""}, {"role", "Admin"}}, true,
       "Parameter 'email' is not one e-mail address: "},
      {"change: a name part", false, kChangeOk, json{{"email", "bob"}, {"role", "Owner"}}, true,
       "Parameter 'email' is not one e-mail address: bob"},
      {"change: a full name", false, kChangeOk, json{{"email", "Jim Bob"}, {"role", "Owner"}}, false,
       "Parameter 'email' is not one e-mail address: Jim Bob"},
      {"change: name and address", false, kChangeOk, json{{"email", "Bob <bob@example.com>"}, {"role", "Owner"}}, false,
       "Parameter 'email' is not one e-mail address (it holds angle brackets): Bob <bob@example.com>"},
      {"change: joiner inside", false, kChangeOk, json{{"email", "bob@exam\u2060ple.com"}, {"role", "Owner"}}, true,
       "Parameter 'email' is not one e-mail address (it holds the invisible character U+2060)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so calls left from an earlier case would otherwise be blamed on
    // this one.
    session_.calls.clear();
    manager_.calls.clear();
    // A new capture per case, so the error record looked for below cannot be one from an earlier
    // case.
    common::LogCapture logs;
    write_plan(c.remove ? "remove_user.json" : "change_role.json", c.plan);
    const std::string prefix = c.remove ? "Failed to remove user: " : "Failed to change role: ";
    const WorkflowResult r = c.remove ? run_workflow(cal::calendly_remove_user_workflow, context(c.with_manager), c.params)
                                      : run_workflow(cal::calendly_change_role_workflow, context(c.with_manager), c.params);
    EXPECT_FALSE(r.success);
    // Asserts rather than expects because the lines below dereference r.error; a missing error
    // ends the whole test here, with the remaining cases not run.
    ASSERT_TRUE(r.error.has_value());
    // rfind with start position 0 can match at the very beginning only, which makes this a
    // starts-with test.
    EXPECT_EQ(r.error->rfind(prefix, 0), 0u) << *r.error;
    if (!c.error.empty()) {
      EXPECT_EQ(*r.error, prefix + c.error);
      // The output repeats the reason without the prefix, while r.error carries it with the
      // prefix.
      EXPECT_EQ(r.output, (json{{"success", false}, {"error", c.error}}));
    } else {
      EXPECT_NE(r.error->find("must hold a JSON object, not array"), std::string::npos) << *r.error;
    }
    // The streamed front() is evaluated only when the expectation fails, that is when the list has
    // an entry, so it is not called on an empty vector.
    EXPECT_TRUE(session_.calls.empty()) << session_.calls.front();
    EXPECT_TRUE(manager_.calls.empty()) << manager_.calls.front();
    EXPECT_TRUE(logs.contains("error", *r.error));
    // The clock's record is not cleared between cases, so a pause in one case would also fail the
    // ones after it.
    EXPECT_TRUE(clock_.pauses().empty());
  }
}

// No plan is written, so the directory is empty. This ending differs from a refusal: the error has
// no "Failed to ..." prefix, the output is an empty object and nothing is logged. The change run
// also lacks a role, yet the missing plan is what gets reported.
TEST_F(EarlyChecks, MissingPlanFileEndsQuietly) {
  // Stands outside the loop so that the check for no log records covers both runs.
  common::LogCapture logs;
  for (bool remove : {true, false}) {
    const auto r = remove ? run_workflow(cal::calendly_remove_user_workflow, context(true), json{{"email", "a@b.c"}})
                          : run_workflow(cal::calendly_change_role_workflow, context(true), json{{"email", "a@b.c"}});
    const fs::path path = dir_ / (remove ? "remove_user.json" : "change_role.json");
    EXPECT_EQ(r, (WorkflowResult{false, json::object(), "Operation plan not found: " + path.string() + "."}));
  }
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(session_.calls.empty());
  EXPECT_TRUE(manager_.calls.empty());
}

// Values the run will never read are not held against the plan; an empty item text is
// a text. Each case gets past the checks and stops at the (refused) search input.
TEST_F(EarlyChecks, UnreadValuesAndEmptyTextsPass) {
  // Accepted plans with odd values. An operation_type of 1 or {"k": 1} passes, so the key just has
  // to be present. A dialog flag of null or 0 counts as off, and then a pause of null or "soon"
  // passes, although the test above refuses a null pause when the dialog is on.
  struct Case {
    const char* name;
    bool remove;
    std::string plan;
  } cases[] = {
      {"no dialog: its keys unread", true,
       R"({"operation_type": 1, "row_selector": "tr", "delete_button_selector": "b",
           "has_confirmation_modal": null, "wait_after_delete_seconds": null})"},
      {"dialog flag false", true,
       R"({"operation_type": 1, "row_selector": "tr", "delete_button_selector": "b",
           "has_confirmation_modal": 0, "wait_after_delete_seconds": "soon"})"},
      {"empty item text, zero pause", false,
       R"({"operation_type": {"k": 1}, "row_selector": "tr", "menu_button_selector": "b",
           "change_role_menu_item_text": "", "wait_after_apply_seconds": 0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.calls.clear();
    common::LogCapture logs;
    write_plan(c.remove ? "remove_user.json" : "change_role.json", c.plan);
    // A padded address is the address.
    const json params = {{"email", " bob@example.com\n"}, {"role", "Admin"}};
    const auto r = c.remove ? run_workflow(cal::calendly_remove_user_workflow, context(true), params)
                            : run_workflow(cal::calendly_change_role_workflow, context(true), params);
    const std::string prefix = c.remove ? "Failed to remove user: " : "Failed to change role: ";
    // Compares the optional itself with the text, so a run without an error fails here instead of
    // being dereferenced.
    EXPECT_EQ(r.error, prefix + "Calendly search input was not interactable");
    EXPECT_EQ(manager_.calls,
              (std::vector<std::string>{
                  "navigate_and_wait http://127.0.0.1:9/admin/users input[placeholder*='Search']",
                  "set_input_value bob@example.com"}));
    EXPECT_TRUE(logs.contains("info", "Navigating to http://127.0.0.1:9/admin/users"));
    EXPECT_TRUE(logs.contains("info", "Searching for user: bob@example.com"));
    EXPECT_TRUE(clock_.pauses().empty());  // with a manager no pause before the search
  }
}

}  // namespace
