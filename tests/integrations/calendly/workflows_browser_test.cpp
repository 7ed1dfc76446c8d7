// Both Calendly workflows end to end: real headless Chromium against the imitation admin
// users page, whose member list lives on the loopback fixture server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "common/browser/manager.hpp"
#include "common/env.hpp"
#include "common/logging.hpp"
#include "console_state.hpp"
#include "expected_results.hpp"
#include "integrations/calendly/workflows.hpp"
#include "support/web/browser_test.hpp"

namespace cal = vellumgrid::integrations::calendly;
namespace common = vellumgrid::common;
namespace fs = std::filesystem;
using vellumgrid::automation::ConnectionInfo;
using vellumgrid::automation::WorkflowContext;
using vellumgrid::automation::WorkflowResult;
using vellumgrid::common::browser::Element;
using vellumgrid::testsupport::BrowserTest;
using vellumgrid::testsupport::RecordedRequest;
using vellumgrid::testsupport::Reply;
using vellumgrid::tests::calendly::ConsoleState;
using vellumgrid::tests::calendly::Member;
using vellumgrid::tests::calendly::TableCase;
using common::json;

// Failures show the result's fields rather than its bytes.
namespace vellumgrid::automation {
void PrintTo(const WorkflowResult& r, std::ostream* os) {
  *os << "{success: " << r.success << ", output: " << r.output.dump() << ", error: " << r.error.value_or("none")
      << "}";
}
}  // namespace vellumgrid::automation

namespace {

using Pace = vellumgrid::common::ScaledClock::Pace;

constexpr const char* kUsersPage = "/calendly/users.html";

class CalendlyConsoleTest : public BrowserTest {
protected:
  void SetUp() override {
    BrowserTest::SetUp();
    use_scaled_clock(0.05, Pace::pauses);
    server().on("*", "/calendly/api/(.*)", [this](const RecordedRequest& r) {
      const auto answer = state_.handle(r.method, r.matches.at(0), r.body);
      return Reply::json(answer.body, answer.status);
    });
  }

  WorkflowContext context(bool with_manager = true) {
    return WorkflowContext{ConnectionInfo{url(kUsersPage), "calendly"}, &driver(),
                           with_manager ? &browser() : nullptr, std::nullopt};
  }

  template <class Workflow>
  WorkflowResult run(Workflow workflow, json params, bool with_manager = true) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, workflow(context(with_manager), std::move(params)), boost::asio::use_future);
    io.run();
    return done.get();
  }

  WorkflowResult remove(const std::string& email, bool with_manager = true) {
    return run(cal::calendly_remove_user_workflow, json{{"email", email}}, with_manager);
  }
  WorkflowResult change_role(const std::string& email, const std::string& role) {
    return run(cal::calendly_change_role_workflow, json{{"email", email}, {"role", role}});
  }

  // Info lines of the workflows' logger, in order.
  static std::vector<std::string> info_lines(const common::LogCapture& logs) {
    std::vector<std::string> lines;
    for (const auto& r : logs.records())
      if (r.logger == cal::LOGGER_NAME && r.level == "info") lines.push_back(r.message);
    return lines;
  }
  static bool has_errors(const common::LogCapture& logs) {
    for (const auto& r : logs.records())
      if (r.level == "error") return true;
    return false;
  }

  static std::vector<std::string> emails(const std::vector<Member>& members) {
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m.email);
    return out;
  }

  // Plans like the shipped ones, minus `drop_key` (for both workflows).
  void use_plans_without(const std::string& drop_key) {
    const fs::path dir = temp_dir() / ("plans-without-" + drop_key);
    fs::create_directories(dir);
    for (const fs::path& shipped : {cal::REMOVE_USER_PLAN_PATH(), cal::CHANGE_ROLE_PLAN_PATH()}) {
      json plan = cal::_load_plan(shipped);
      plan.erase(drop_key);
      std::ofstream(dir / shipped.filename()) << plan.dump(2);
    }
    common::set_env("VELLUMGRID_CALENDLY_PLANS_DIR", dir.string());
  }
  void TearDown() override {
    common::unset_env("VELLUMGRID_CALENDLY_PLANS_DIR");
    BrowserTest::TearDown();
  }

  ConsoleState state_;
};

// The real manager, with a hook that runs once right after the row's menu button was
// found: the moment a console that re-renders would hurt most.
class HookedManager : public vellumgrid::common::browser::BrowserManager {
public:
  HookedManager(vellumgrid::common::browser::BrowserManager& real, std::function<void()> hook)
      : real_(real), hook_(std::move(hook)) {}
  void navigate_and_wait(const std::string& url, const std::optional<std::string>& ready, double timeout) override {
    real_.navigate_and_wait(url, ready, timeout);
  }
  bool set_input_value(const std::vector<std::string>& selectors, const std::string& text) override {
    return real_.set_input_value(selectors, text);
  }
  std::optional<Element> wait_for_interactable_in_container(const Element& container,
                                                            const std::vector<std::string>& selectors,
                                                            double timeout) override {
    auto found = real_.wait_for_interactable_in_container(container, selectors, timeout);
    if (hook_) std::exchange(hook_, nullptr)();
    return found;
  }
  void cleanup_stale_overlay() override { real_.cleanup_stale_overlay(); }
  void set_interaction_lock(bool locked) override { real_.set_interaction_lock(locked); }
  void capture_screenshot(const std::string& path) override { real_.capture_screenshot(path); }

private:
  vellumgrid::common::browser::BrowserManager& real_;
  std::function<void()> hook_;
};

const json kSuccess = {{"success", true}, {"error", nullptr}};
json failure(const std::string& text) { return {{"success", false}, {"error", text}}; }

TEST_F(CalendlyConsoleTest, RemovesMemberThroughTheConfirmationDialog) {
  common::LogCapture logs;
  const auto r = remove("carol@example.com");
  EXPECT_EQ(r, (WorkflowResult{true, kSuccess, std::nullopt}));
  EXPECT_EQ(state_.changes(), std::vector<std::string>{"remove carol@example.com"});
  EXPECT_FALSE(state_.member("carol@example.com"));
  EXPECT_EQ(info_lines(logs), (std::vector<std::string>{
                                  "Loaded calendly_remove_user plan",
                                  "Navigating to " + url(kUsersPage),
                                  "Searching for user: carol@example.com",
                                  "Looking for matching user row",
                                  "Found user carol@example.com, clicking kebab menu",
                                  "Clicking 'Remove' menu item",
                                  "Waiting for confirmation dialog",
                                  "Clicking confirm 'Remove' button",
                                  "Verifying user was removed",
                                  "Loading the users page again to read carol@example.com's row",
                                  "User carol@example.com removed successfully",
                              }));
  EXPECT_FALSE(has_errors(logs));
}

// bob's address is the tail of jimbob's, and jimbob's row comes first in the search
// results: only bob may be touched, by either workflow.
TEST_F(CalendlyConsoleTest, LongerAddressInAnEarlierRowIsLeftAlone) {
  EXPECT_EQ(change_role("bob@example.com", "Admin").success, true);
  EXPECT_EQ(state_.member("bob@example.com")->role, "Admin");
  EXPECT_EQ(state_.member("jimbob@example.com")->role, "User");

  const auto r = remove("bob@example.com");
  EXPECT_EQ(r, (WorkflowResult{true, kSuccess, std::nullopt}));
  EXPECT_FALSE(state_.member("bob@example.com"));
  EXPECT_TRUE(state_.member("jimbob@example.com"));
  EXPECT_EQ(state_.changes(), (std::vector<std::string>{"role bob@example.com Admin", "remove bob@example.com"}));
}

TEST_F(CalendlyConsoleTest, UnknownMemberIsNotFound) {
  // "ob@example.com" is inside two listed addresses but is neither of them.
  for (const std::string email : {"nobody@example.com", "ob@example.com"}) {
    common::LogCapture logs;
    const std::string text = "User with email " + email + " not found";
    EXPECT_EQ(remove(email), (WorkflowResult{false, failure(text), text}));
    EXPECT_FALSE(has_errors(logs));
  }
  EXPECT_EQ(change_role("nobody@example.com", "Admin").error, "User with email nobody@example.com not found");
  EXPECT_TRUE(state_.changes().empty());
  EXPECT_EQ(state_.members(), ConsoleState::default_roster());
}

TEST_F(CalendlyConsoleTest, WaitsForAMenuButtonThatRendersLate) {
  // 1.5 s of real time is 30 s on the test clock: far past the row wait, within the
  // menu-render wait.
  state_.set_late_ms(1500);
  const auto r = remove("late@example.com");
  EXPECT_EQ(r, (WorkflowResult{true, kSuccess, std::nullopt}));
  EXPECT_FALSE(state_.member("late@example.com"));
}

TEST_F(CalendlyConsoleTest, RemovalThatDidNotTakeIsReported) {
  state_.set_silent_remove(true);
  common::LogCapture logs;
  const std::string text = "User bob@example.com still appears after removal";
  EXPECT_EQ(remove("bob@example.com"), (WorkflowResult{false, failure(text), text}));
  EXPECT_EQ(state_.changes(), std::vector<std::string>{"remove bob@example.com"});
  EXPECT_FALSE(has_errors(logs));
}

TEST_F(CalendlyConsoleTest, WithoutManagerTheFallbackScanFindsTheMenu) {
  // mo's menu button carries only an aria-label, after a plain button: the plan's
  // selector misses it and the scan must pick it.
  const auto r = remove("mo@example.com", /*with_manager=*/false);
  EXPECT_EQ(r, (WorkflowResult{true, kSuccess, std::nullopt}));
  EXPECT_FALSE(state_.member("mo@example.com"));
}

TEST_F(CalendlyConsoleTest, ChangesRoleByOptionIdOrByOptionText) {
  struct Case {
    std::string email, role, via, stored;
  } cases[] = {
      {"carol@example.com", "Owner", "selected:id", "Owner"},
      {"ada@example.com", "team manager", "selected:text", "Team Manager"},  // id has a hyphen, the role a blank
  };
  for (const auto& c : cases) {
    common::LogCapture logs;
    EXPECT_EQ(change_role(c.email, c.role), (WorkflowResult{true, kSuccess, std::nullopt})) << c.role;
    EXPECT_EQ(state_.member(c.email)->role, c.stored);
    const auto lines = info_lines(logs);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()),
              (std::vector<std::string>{"Clicking 'Change Role' menu item", "Waiting for role dialog",
                                        "Selecting role: " + c.role, "Role option selected via: " + c.via,
                                        "Clicking 'Apply' button",
                                        "Loading the users page again to read " + c.email + "'s row",
                                        "Role for " + c.email + " changed to " + c.role + " successfully"}));
  }
}

TEST_F(CalendlyConsoleTest, RoleNotOffered) {
  common::LogCapture logs;
  const std::string text = "Role 'Superuser' not found in dropdown options";
  EXPECT_EQ(change_role("bob@example.com", "Superuser"), (WorkflowResult{false, failure(text), text}));
  EXPECT_TRUE(state_.changes().empty());
  EXPECT_FALSE(has_errors(logs));
}

TEST_F(CalendlyConsoleTest, BadPlanFilesFailBeforeThePageIsOpened) {
  vellumgrid::testsupport::TempDir plans("calendly-plans");
  common::set_env("VELLUMGRID_CALENDLY_PLANS_DIR", plans.path().string());
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string error_part;
  } cases[] = {
      {"missing", std::nullopt, ""},
      {"not an object", R"(["row_selector", "tr"])", "must hold a JSON object, not array"},
      {"no operation_type", R"({"row_selector": "tr", "delete_button_selector": "b", "menu_button_selector": "b"})",
       "Plan is missing required key 'operation_type'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* file : {"remove_user.json", "change_role.json"}) {
      fs::remove(plans / file);
      if (c.content) std::ofstream(plans / file) << *c.content;
    }
    server().clear_requests();
    common::LogCapture logs;
    const auto removed = remove("bob@example.com");
    const auto changed = change_role("bob@example.com", "Admin");
    if (!c.content) {
      EXPECT_EQ(removed, (WorkflowResult{false, json::object(),
                                         "Operation plan not found: " + (plans / "remove_user.json").string() + "."}));
      EXPECT_EQ(changed, (WorkflowResult{false, json::object(),
                                         "Operation plan not found: " + (plans / "change_role.json").string() + "."}));
      EXPECT_TRUE(logs.records().empty());
    } else {
      EXPECT_EQ(removed.error->rfind("Failed to remove user: ", 0), 0u);
      EXPECT_NE(removed.error->find(c.error_part), std::string::npos) << *removed.error;
      EXPECT_EQ(changed.error->rfind("Failed to change role: ", 0), 0u);
      EXPECT_NE(changed.error->find(c.error_part), std::string::npos) << *changed.error;
      EXPECT_TRUE(logs.contains("error", c.error_part));
    }
    EXPECT_TRUE(server().requests().empty()) << server().requests().front().path;
  }
  common::unset_env("VELLUMGRID_CALENDLY_PLANS_DIR");
  EXPECT_EQ(state_.members(), ConsoleState::default_roster());
}

}  // namespace

namespace {

// jimbob's row, above bob's in the search results, names bob's address in another
// column, on members pages laid out as real consoles lay them out. Only bob may be
// touched, whichever columns pair with "Email", "Name" and "Role": by the "Email" column
// (plans without an e-mail cell selector), by the row's only address where the columns
// do not pair, and by the plan's e-mail cell.
TEST_F(CalendlyConsoleTest, AddressInAnotherMembersRowIsNotThatMember) {
  struct Case {
    TableCase table;
    bool plan_cell;
    std::string dialog_text = "";
  };
  std::vector<Case> cases;
  for (const auto& table : vellumgrid::tests::calendly::table_cases()) cases.push_back({table, false});
  cases.push_back({{"plan's e-mail cell", {}}, true});
  cases.push_back({{"plan's e-mail cell, Name over avatar and name", {.avatar = true}}, true});
  cases.push_back({{"plan's e-mail cell, rows with a cell the header lacks", {.select_column = true}}, true});
  cases.push_back({{"inviter column left of Email, dialogs naming no one", {.avatar = true, .invited_left = true}},
                   false, "This member will lose access."});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table.name);
    const auto members = state_.use_table(c.table);
    state_.set_dialog_text(c.dialog_text);
    if (c.plan_cell) common::unset_env("VELLUMGRID_CALENDLY_PLANS_DIR");
    else use_plans_without("email_cell_selector");
    driver().get("about:blank");  // the next run loads the page afresh

    EXPECT_EQ(change_role("bob@example.com", "Owner"), (WorkflowResult{true, kSuccess, std::nullopt}));
    EXPECT_EQ(remove("bob@example.com"), (WorkflowResult{true, kSuccess, std::nullopt}));
    EXPECT_EQ(state_.member("jimbob@example.com"), members[1]);
    EXPECT_FALSE(state_.member("bob@example.com"));
    EXPECT_EQ(state_.changes(), (std::vector<std::string>{"role bob@example.com Owner", "remove bob@example.com"}));
  }
}

TEST_F(CalendlyConsoleTest, TwoRowsOfTheAddressTouchNeither) {
  auto members = ConsoleState::default_roster();
  members.push_back({"Bob Again", "BOB@example.com", "Admin", "radix"});
  state_.set_members(members);
  const std::string text = "User with email bob@example.com matches more than one row";
  EXPECT_EQ(remove("bob@example.com"), (WorkflowResult{false, failure(text), text}));
  EXPECT_EQ(change_role("bob@example.com", "Owner"), (WorkflowResult{false, failure(text), text}));
  EXPECT_TRUE(state_.changes().empty());
  EXPECT_EQ(state_.members(), members);
  EXPECT_TRUE(driver().find_elements(vellumgrid::common::browser::By::css_selector, "[role='menu']").empty());
}

// Between finding bob's row and clicking its menu the table lists the members in reverse
// order: rendered afresh (the row held goes stale) or in place (the row held now shows
// jimbob, and its menu acts on jimbob). Or bob's row is gone.
TEST_F(CalendlyConsoleTest, RowIsCheckedAgainRightBeforeTheMenuClick) {
  struct Case {
    const char* name;
    const char* script;
    std::optional<std::string> error;  // none: bob removed
  } cases[] = {
      {"rendered afresh", "vgReverse(false)", std::nullopt},
      {"re-rendered in place", "vgReverse(true)", std::nullopt},
      {"row gone", "users = users.filter((u) => u.email !== 'bob@example.com'); render();",
       "Failed to remove user: User row for bob@example.com changed before the menu click"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.reset();
    driver().get("about:blank");
    HookedManager hooked(browser(), [&] { driver().execute_script(c.script); });
    WorkflowContext ctx{ConnectionInfo{url(kUsersPage), "calendly"}, &driver(), &hooked, std::nullopt};
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, cal::calendly_remove_user_workflow(ctx, json{{"email", "bob@example.com"}}),
                                      boost::asio::use_future);
    io.run();
    const auto r = done.get();
    if (c.error) {
      EXPECT_EQ(r.error, c.error);
      EXPECT_TRUE(state_.changes().empty());
      EXPECT_EQ(state_.members(), ConsoleState::default_roster());
    } else {
      EXPECT_EQ(r, (WorkflowResult{true, kSuccess, std::nullopt}));
      EXPECT_EQ(state_.changes(), std::vector<std::string>{"remove bob@example.com"});
      EXPECT_TRUE(state_.member("jimbob@example.com"));
    }
  }
}

// The console's dialogs are about the next member (carol after bob): nothing is confirmed.
TEST_F(CalendlyConsoleTest, DialogNamingAnotherMemberIsNotConfirmed) {
  state_.set_wrong_dialog(true);
  EXPECT_EQ(remove("bob@example.com").error, "Failed to remove user: Dialog does not name bob@example.com");
  EXPECT_EQ(change_role("bob@example.com", "Owner").error, "Failed to change role: Dialog does not name bob@example.com");
  EXPECT_TRUE(state_.changes().empty());
  EXPECT_EQ(state_.members(), ConsoleState::default_roster());
}

// The console answers every role change with success; the row tells what happened.
TEST_F(CalendlyConsoleTest, RoleIsReadBackFromTheMembersRow) {
  struct Case {
    std::optional<std::string> answer;
    std::string asked;
    std::optional<std::string> error;
  } cases[] = {
      {"", "Admin", "Role for bob@example.com not applied: the row shows 'User'"},
      {"Owner", "Admin", "Role for bob@example.com not applied: the row shows 'Owner'"},
      {std::nullopt, "ADMIN", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked + " answered " + c.answer.value_or("as asked"));
    state_.reset();
    state_.set_role_answer(c.answer);
    const auto r = change_role("bob@example.com", c.asked);
    if (c.error) {
      EXPECT_EQ(r, (WorkflowResult{false, failure(*c.error), *c.error}));
    } else {
      EXPECT_EQ(r, (WorkflowResult{true, kSuccess, std::nullopt}));
      EXPECT_EQ(state_.member("bob@example.com")->role, "Admin");
    }
    EXPECT_EQ(state_.changes(), std::vector<std::string>{"role bob@example.com " +
                                                         std::string(c.asked == "ADMIN" ? "Admin" : c.asked)});
  }
}

// Typing in the search reloads the list, which shows no rows for 150 ms from 80 ms after
// the search: not long enough to count as removed, neither after the verification's
// search nor after the one on the page loaded anew. The longer real pauses between polls
// leave room for a busy machine's late page timers and fetches.
TEST_F(CalendlyConsoleTest, ListBrieflyEmptyWhileReloadingIsNotARemoval) {
  use_scaled_clock(0.2, Pace::pauses);
  state_.set_reload_gap(80, 150);
  state_.set_silent_remove(true);
  const std::string text = "User bob@example.com still appears after removal";
  EXPECT_EQ(remove("bob@example.com"), (WorkflowResult{false, failure(text), text}));
  EXPECT_EQ(state_.changes(), std::vector<std::string>{"remove bob@example.com"});

  state_.set_silent_remove(false);
  EXPECT_EQ(remove("carol@example.com"), (WorkflowResult{true, kSuccess, std::nullopt}));
  EXPECT_FALSE(state_.member("carol@example.com"));
}

// The dialogs name the member in the possessive: the address ends before the "'s".
TEST_F(CalendlyConsoleTest, DialogNamingTheMemberInThePossessive) {
  struct Case {
    const char* text;
    bool wrong_dialog;  // the dialogs are about carol, listed after bob
  } cases[] = {
      {"This ends {email}'s access to the organization.", false},
      {"This ends {email}\u2019s access to the organization.", false},
      {"This ends {email}'s access to the organization.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + std::string(c.wrong_dialog ? ", about another member" : ""));
    state_.reset();
    state_.set_dialog_text(c.text);
    state_.set_wrong_dialog(c.wrong_dialog);
    driver().get("about:blank");
    const auto changed = change_role("bob@example.com", "Admin");
    const auto removed = remove("bob@example.com");
    if (c.wrong_dialog) {
      EXPECT_EQ(changed.error, "Failed to change role: Dialog does not name bob@example.com");
      EXPECT_EQ(removed.error, "Failed to remove user: Dialog does not name bob@example.com");
      EXPECT_TRUE(state_.changes().empty());
    } else {
      EXPECT_EQ(changed, (WorkflowResult{true, kSuccess, std::nullopt}));
      EXPECT_EQ(removed, (WorkflowResult{true, kSuccess, std::nullopt}));
      EXPECT_EQ(state_.changes(), (std::vector<std::string>{"role bob@example.com Admin", "remove bob@example.com"}));
    }
  }
}

// bob's name "IT Admin" and inviter "Admin team" hold the asked role inside longer texts,
// and the console keeps him a "User" while answering success: on every header layout the
// role is read from the Role column, or, where no column is labelled, only from a cell
// that shows the role as its whole text. A change that was made is read back alike.
TEST_F(CalendlyConsoleTest, RoleWordInAnotherColumnIsNotTheRole) {
  const std::string refused = "Role for bob@example.com not applied: the row shows ";
  for (const auto& table : vellumgrid::tests::calendly::role_word_cases()) {
    SCOPED_TRACE(table.name);
    state_.use_role_word_elsewhere(table);
    state_.set_role_answer("");
    driver().get("about:blank");
    const auto r = change_role("bob@example.com", "Admin");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.value_or("").rfind(refused, 0), 0u) << r.error.value_or("");
    state_.set_role_answer(std::nullopt);
    EXPECT_EQ(change_role("bob@example.com", "Admin"), (WorkflowResult{true, kSuccess, std::nullopt}));
    EXPECT_EQ(state_.changes(),
              (std::vector<std::string>{"role bob@example.com Admin", "role bob@example.com Admin"}));
  }
}

// The Name column pinned in a part of its own beside the rest of each row: the member's
// name is read from the part at the row's position, so dialogs naming the member by name
// are confirmed, and dialogs naming jimbob (listed next, and also found by the search)
// are not.
TEST_F(CalendlyConsoleTest, PinnedNameColumnIsPartOfTheRow) {
  for (const auto& table : vellumgrid::tests::calendly::pinned_cases()) {
    for (const bool wrong_dialog : {false, true}) {
      SCOPED_TRACE(table.name + std::string(wrong_dialog ? ", dialogs about another member" : ""));
      auto members = state_.use_table(table);
      std::swap(members[1], members[2]);
      state_.set_members(members);
      state_.set_dialog_text("This is about {name}.");
      state_.set_wrong_dialog(wrong_dialog);
      driver().get("about:blank");
      const auto changed = change_role("bob@example.com", "Admin");
      const auto removed = remove("bob@example.com");
      if (wrong_dialog) {
        EXPECT_EQ(changed.error, "Failed to change role: Dialog does not name bob@example.com");
        EXPECT_EQ(removed.error, "Failed to remove user: Dialog does not name bob@example.com");
        EXPECT_TRUE(state_.changes().empty());
        EXPECT_EQ(state_.members(), members);
      } else {
        EXPECT_EQ(changed, (WorkflowResult{true, kSuccess, std::nullopt}));
        EXPECT_EQ(removed, (WorkflowResult{true, kSuccess, std::nullopt}));
        EXPECT_EQ(state_.changes(), (std::vector<std::string>{"role bob@example.com Admin", "remove bob@example.com"}));
      }
    }
  }
}

// A console whose list shows its own change only once the search is typed in again, or
// only once the page is loaded again: the change is read from the list loaded anew. A
// change the console did not make still fails.
TEST_F(CalendlyConsoleTest, OutcomeIsReadFromTheListLoadedAnew) {
  struct Case {
    const char* refresh;
    bool applies;  // the console makes the change it answers success to
    std::optional<std::string> role_error, remove_error;
  } cases[] = {
      {"search", true, std::nullopt, std::nullopt},
      {"load", true, std::nullopt, std::nullopt},
      {"load", false, "Role for bob@example.com not applied: the row shows 'User'",
       "User carol@example.com still appears after removal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.refresh) + (c.applies ? "" : ", never applied"));
    state_.use_late_list(c.refresh, c.applies);
    driver().get("about:blank");
    common::LogCapture logs;
    const auto changed = change_role("bob@example.com", "Admin");
    const auto removed = remove("carol@example.com");
    if (c.role_error) EXPECT_EQ(changed, (WorkflowResult{false, failure(*c.role_error), *c.role_error}));
    else EXPECT_EQ(changed, (WorkflowResult{true, kSuccess, std::nullopt}));
    if (c.remove_error) EXPECT_EQ(removed, (WorkflowResult{false, failure(*c.remove_error), *c.remove_error}));
    else EXPECT_EQ(removed, (WorkflowResult{true, kSuccess, std::nullopt}));
    EXPECT_EQ(state_.changes(), (std::vector<std::string>{"role bob@example.com Admin", "remove carol@example.com"}));
    EXPECT_EQ(state_.member("bob@example.com")->role, c.applies ? "Admin" : "User");
    EXPECT_EQ(state_.member("carol@example.com").has_value(), !c.applies);
    EXPECT_TRUE(logs.contains("info", "Loading the users page again to read bob@example.com's row"));
    EXPECT_FALSE(has_errors(logs));
  }
}

}  // namespace

namespace {

using vellumgrid::tests::calendly::Outcome;

// Members pages that only a reading as a person sees them gets right (console_state.cpp
// reading_cases): a paginated list whose search arrives late, a Role <select>, addresses
// cut with "…", a badge and initials glued to their neighbours, a punycode address. The
// console is asked for exactly the change the case names, and the run's result says what
// the console did.
TEST_F(CalendlyConsoleTest, MembersPageIsReadAsAPersonSeesIt) {
  for (const auto& c : vellumgrid::tests::calendly::reading_cases()) {
    SCOPED_TRACE(c.name);
    const auto members = state_.use_reading(c);
    driver().get("about:blank");
    const bool role = c.op == "role";
    const std::string error = vellumgrid::tests::calendly::workflow_error(
        vellumgrid::tests::calendly::saved_of(c.outcome), c.op, c.email);
    const auto r = role ? change_role(c.email, "Admin") : remove(c.email);
    if (error.empty()) EXPECT_EQ(r, (WorkflowResult{true, kSuccess, std::nullopt}));
    else EXPECT_EQ(r, (WorkflowResult{false, failure(error), error}));
    EXPECT_EQ(state_.changes(), c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked});
    if (c.outcome != Outcome::done) {
      EXPECT_EQ(state_.members(), members);
    }
  }
}

}  // namespace

namespace {

using vellumgrid::tests::calendly::Saved;

// Consoles that save late or search loosely (console_state.cpp saved_cases): a change is
// done only when the list loaded again shows it, whatever the page showed before, and a
// list that lists others too proves the member's absence only when it shows no sign of
// more rows. The slower clock keeps the console's answer well after the page's first
// reading.
TEST_F(CalendlyConsoleTest, DoneOnlyWhenTheConsoleSavedIt) {
  constexpr double kScale = 0.2;
  use_scaled_clock(kScale);
  for (const auto& c : vellumgrid::tests::calendly::saved_cases()) {
    SCOPED_TRACE(c.name);
    const auto members = state_.use_saved(c, kScale);
    driver().get("about:blank");
    const bool role = c.op == "role";
    const std::string error = vellumgrid::tests::calendly::workflow_error(c.outcome, c.op, c.email);
    const auto r = role ? change_role(c.email, "Admin") : remove(c.email);
    if (error.empty()) EXPECT_EQ(r, (WorkflowResult{true, kSuccess, std::nullopt}));
    else EXPECT_EQ(r, (WorkflowResult{false, failure(error), error}));
    EXPECT_EQ(state_.changes(), vellumgrid::tests::calendly::asked_changes(c));
    if (vellumgrid::tests::calendly::keeps_members(c)) {
      EXPECT_EQ(state_.members(), members);
    }
  }
}

}  // namespace
