// Both older Calendly scripts end to end: real headless Chromium, driven through the
// agent-browser functions and the admin-page steps, against the imitation users page
// whose member list lives on the loopback fixture server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "actions/calendly/common.hpp"
#include "agent_console_test.hpp"
#include "common/env.hpp"
#include "common/fsutil.hpp"
#include "console_state.hpp"
#include "expected_results.hpp"
#include "integrations/calendly/legacy_remove.hpp"
#include "integrations/calendly/legacy_role.hpp"
#include "support/web/browser_test.hpp"

namespace cal = vellumgrid::integrations::calendly;
namespace common = vellumgrid::common;
namespace fs = std::filesystem;
using common::json;
using common::browser::By;
using vellumgrid::testsupport::BrowserTest;
using vellumgrid::tests::calendly::ConsoleState;
using vellumgrid::tests::calendly::kUsersPage;
using vellumgrid::tests::calendly::Member;

namespace {

class LegacyConsoleTest : public vellumgrid::tests::calendly::AgentConsoleTest {
protected:
  json remove(const std::string& email) { return run(cal::remove_calendly_user(email, "task-7")); }
  json change(const std::string& email, const std::string& role) {
    return run(cal::change_calendly_role(email, role, "task-7"));
  }

  static json audit_of(const json& result) {
    const auto text = common::read_file(result.at("artifacts").at("audit_file").get<std::string>());
    return text ? json::parse(*text) : json();
  }
  static std::vector<std::string> event_names(const json& audit) {
    std::vector<std::string> names;
    for (const auto& e : audit.at("events")) names.push_back(e.at("message").get<std::string>());
    return names;
  }
  static bool is_png(const json& path) {
    const auto bytes = common::read_file(path.get<std::string>());
    return bytes && bytes->rfind("\x89PNG", 0) == 0;
  }
  std::vector<json> record_lines() const {
    std::vector<json> lines;
    std::ifstream in(vellumgrid::actions::calendly::AUDIT_LOG_PATH());
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  // The search box is empty again and the table lists everyone.
  void expect_search_cleared() {
    EXPECT_EQ(driver().find_element(By::css_selector, "#user-search").get_attribute("value").value_or("?"), "");
    EXPECT_EQ(driver().find_elements(By::css_selector, "#rows tr").size(), state_.members().size());
  }
};

// bob's address is the tail of jimbob's, whose row comes first in the search results.
TEST_F(LegacyConsoleTest, ChangesTheRoleAndVerifiesTheMembersRow) {
  const json r = change("bob@example.com", "Admin");

  EXPECT_EQ(r["status"], "changed") << r;
  EXPECT_EQ(r["verified"], true);
  EXPECT_EQ(state_.changes(), std::vector<std::string>{"role bob@example.com Admin"});
  EXPECT_EQ(state_.member("jimbob@example.com")->role, "User");
  EXPECT_TRUE(is_png(r["artifacts"]["before_screenshot"]));
  EXPECT_TRUE(is_png(r["artifacts"]["after_screenshot"]));
  const fs::path dir = fs::path(r["artifacts"]["audit_file"].get<std::string>()).parent_path();
  EXPECT_EQ(dir.parent_path(), common::config().ARTIFACTS_DIR);
  EXPECT_EQ(event_names(audit_of(r)),
            (std::vector<std::string>{"search_completed", "before_screenshot_captured", "menu_opened",
                                      "change_role_dialog_opened", "dropdown_opened", "role_selected", "apply_clicked",
                                      "page_refreshed", "post_change_verification", "after_screenshot_captured"}));
  const auto lines = record_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], "changed");
  EXPECT_EQ(lines[0]["target_role"], "Admin");
  expect_search_cleared();
}

TEST_F(LegacyConsoleTest, RemovesTheMemberAndFindsThemGone) {
  const json r = remove("bob@example.com");

  EXPECT_EQ(r["status"], "removed") << r;
  EXPECT_EQ(r["verified"], true);
  EXPECT_EQ(state_.changes(), std::vector<std::string>{"remove bob@example.com"});
  EXPECT_TRUE(state_.member("jimbob@example.com"));
  EXPECT_TRUE(is_png(r["artifacts"]["before_screenshot"]));
  EXPECT_TRUE(is_png(r["artifacts"]["after_screenshot"]));
  const json audit = audit_of(r);
  EXPECT_EQ(event_names(audit),
            (std::vector<std::string>{"search_completed", "before_screenshot_captured", "menu_opened",
                                      "remove_option_clicked", "remove_confirmed", "page_refreshed",
                                      "post_removal_verification", "after_screenshot_captured"}));
  EXPECT_EQ(audit["events"][6]["still_present"], false);
  EXPECT_EQ(record_lines().at(0)["status"], "removed");
  expect_search_cleared();
}

TEST_F(LegacyConsoleTest, UnlistedMemberIsSkippedAndTheSearchCleared) {
  // "ob@example.com" is only the tail of listed addresses.
  for (const bool role : {false, true}) {
    SCOPED_TRACE(role ? "change role" : "remove");
    const json r = role ? change("ob@example.com", "Admin") : remove("ob@example.com");
    EXPECT_EQ(r["status"], "skipped") << r;
    EXPECT_EQ(r["reason"], "User not found in Calendly");
    EXPECT_FALSE(r.contains("artifacts"));
    expect_search_cleared();
  }
  EXPECT_TRUE(state_.changes().empty());
  const auto lines = record_lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line["status"], "skipped");
}

TEST_F(LegacyConsoleTest, MenuWithoutTheItemEndsTheRunUntouched) {
  auto members = ConsoleState::default_roster();
  for (auto& m : members) {
    if (m.email == "bob@example.com") m.missing_items = {"Remove"};
    if (m.email == "carol@example.com") m.missing_items = {"Change Role"};
  }
  state_.set_members(members);

  json r = remove("bob@example.com");
  EXPECT_EQ(r, (json{{"status", "error"}, {"error", "Could not find Remove option in menu"}, {"email", "bob@example.com"}}));
  expect_search_cleared();
  r = change("carol@example.com", "User");
  EXPECT_EQ(r, (json{{"status", "error"},
                     {"error", "Could not find Change Role option in menu"},
                     {"email", "carol@example.com"}}));
  expect_search_cleared();
  EXPECT_TRUE(state_.changes().empty());
  EXPECT_EQ(state_.members(), members);
}

TEST_F(LegacyConsoleTest, RemovalThatSilentlyFailsIsReported) {
  state_.set_silent_remove(true);
  const json r = remove("carol@example.com");

  EXPECT_EQ(r["status"], "error") << r;
  EXPECT_EQ(r["error"], "User still present after removal attempt");
  EXPECT_EQ(state_.changes(), std::vector<std::string>{"remove carol@example.com"});
  EXPECT_TRUE(is_png(r["artifacts"]["after_screenshot"]));
  EXPECT_EQ(audit_of(r)["events"][6]["still_present"], true);
  EXPECT_EQ(record_lines().at(0)["status"], "error");
}

TEST_F(LegacyConsoleTest, SignInPageEndsTheRunBeforeTheSearch) {
  common::set_env("VELLUMGRID_CALENDLY_ADMIN_USERS_URL", url("/calendly/signin.html"));
  const json r = remove("bob@example.com");
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["email"], "bob@example.com");
  EXPECT_NE(r["error"].get<std::string>().find("Not signed in to Calendly"), std::string::npos) << r;
  EXPECT_TRUE(state_.changes().empty());
  EXPECT_EQ(record_lines().at(0)["status"], "error");
}

TEST_F(LegacyConsoleTest, UsersTableWithoutRowsEndsTheRunBeforeTheSearch) {
  state_.set_members({});
  const json r = change("bob@example.com", "Admin");
  EXPECT_EQ(r, (json{{"status", "error"},
                     {"error", "Users table did not load within 30 seconds"},
                     {"email", "bob@example.com"}}));
  EXPECT_EQ(driver().find_element(By::css_selector, "#user-search").get_attribute("value").value_or("?"), "");
}

// A role with quotes and script in it reaches the page only as a string.
TEST_F(LegacyConsoleTest, HostileRoleIsOnlyEverAString) {
  const std::string role = "Admin'); document.title = 'owned'; ('\"";
  const json r = change("bob@example.com", role);
  EXPECT_EQ(r["error"], "Could not select role '" + role + "' in dropdown") << r;
  EXPECT_EQ(driver().title(), "Users - Admin");
  EXPECT_TRUE(state_.changes().empty());
}

// jimbob's row, above bob's in the search results, names bob's address in another
// column, on members pages laid out as real consoles lay them out: the snapshot's columns
// pair with the header's, else the row's only address counts. Only bob is touched.
TEST_F(LegacyConsoleTest, AddressInAnotherMembersRowIsNotThatMember) {
  for (const auto& table : vellumgrid::tests::calendly::table_cases()) {
    SCOPED_TRACE(table.name);
    const auto members = state_.use_table(table);
    driver().get("about:blank");

    const json changed = change("bob@example.com", "Admin");
    EXPECT_EQ(changed["status"], "changed") << changed;
    EXPECT_EQ(changed["verified"], true);
    const json removed = remove("bob@example.com");
    EXPECT_EQ(removed["status"], "removed") << removed;
    EXPECT_EQ(state_.changes(), (std::vector<std::string>{"role bob@example.com Admin", "remove bob@example.com"}));
    EXPECT_EQ(state_.member("jimbob@example.com"), members[1]);
  }
}

// bob's name "IT Admin" and inviter "Admin team" hold the asked role inside longer texts,
// and the console keeps him a "User" while answering success: on every header layout the
// change is not verified; one that was made is.
TEST_F(LegacyConsoleTest, RoleWordInAnotherColumnIsNotTheRole) {
  for (const auto& table : vellumgrid::tests::calendly::role_word_cases()) {
    SCOPED_TRACE(table.name);
    state_.use_role_word_elsewhere(table);
    state_.set_role_answer("");
    driver().get("about:blank");
    const json refused = change("bob@example.com", "Admin");
    EXPECT_EQ(refused["status"], "changed") << refused;
    EXPECT_EQ(refused["verified"], false);
    state_.set_role_answer(std::nullopt);
    const json changed = change("bob@example.com", "Admin");
    EXPECT_EQ(changed["verified"], true) << changed;
    EXPECT_EQ(state_.member("bob@example.com")->role, "Admin");
  }
}

TEST_F(LegacyConsoleTest, TwoRowsOfTheAddressTouchNeither) {
  auto members = ConsoleState::default_roster();
  members.push_back({"Bob Again", "BOB@example.com", "Admin", "radix"});
  state_.set_members(members);
  const std::string text = "User with email bob@example.com matches more than one row";
  EXPECT_EQ(remove("bob@example.com"), (json{{"status", "error"}, {"error", text}, {"email", "bob@example.com"}}));
  EXPECT_EQ(change("bob@example.com", "Owner"),
            (json{{"status", "error"}, {"error", text}, {"email", "bob@example.com"}}));
  EXPECT_TRUE(state_.changes().empty());
  EXPECT_EQ(state_.members(), members);
  expect_search_cleared();
}

TEST_F(LegacyConsoleTest, NotOneAddressNeverReachesThePage) {
  const std::string refused = "Parameter 'email' is not one e-mail address";
  const std::pair<std::string, std::string> cases[] = {
      {"bob", refused + ": bob"},
      {"Jim Bob", refused + ": Jim Bob"},
      {"bob@example", refused + ": bob@example"},
      {"<bob@example.com>", refused + " (it holds angle brackets): <bob@example.com>"},
      {"mailto:bob@example.com", refused + " (it starts with the scheme 'mailto:'): mailto:bob@example.com"},
      {"bob@example.com\u200b", refused + " (it holds the invisible character U+200B)"},
  };
  for (const auto& [email, text] : cases) {
    server().clear_requests();
    const json r = remove(email);
    EXPECT_EQ(r, (json{{"status", "error"}, {"error", text}, {"email", email}}));
    EXPECT_TRUE(server().requests().empty()) << server().requests().front().path;
    const auto audit = common::read_file(vellumgrid::actions::calendly::artifact_dir_for_task("task-7", email) /
                                         "audit.json");
    ASSERT_TRUE(audit);
    EXPECT_EQ(json::parse(*audit)["events"][0], (json{{"ts", json::parse(*audit)["events"][0]["ts"]},
                                                     {"message", "invalid_email"},
                                                     {"error", text}}));
  }
  EXPECT_TRUE(state_.changes().empty());
  EXPECT_EQ(state_.members(), ConsoleState::default_roster());
}

// A console whose list shows its own change only after a new search or a new page load:
// both scripts read the outcome from the page loaded again. A change the console did not
// make is not verified (role) or reported (removal).
TEST_F(LegacyConsoleTest, OutcomeIsReadFromThePageLoadedAgain) {
  struct Case {
    const char* refresh;
    bool applies;
  } cases[] = {{"search", true}, {"load", true}, {"load", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.refresh) + (c.applies ? "" : ", never applied"));
    state_.use_late_list(c.refresh, c.applies);
    driver().get("about:blank");
    const json changed = change("bob@example.com", "Admin");
    EXPECT_EQ(changed["status"], "changed") << changed;
    EXPECT_EQ(changed["verified"], c.applies);
    const json removed = remove("carol@example.com");
    if (c.applies) {
      EXPECT_EQ(removed["status"], "removed") << removed;
    } else {
      EXPECT_EQ(removed["status"], "error") << removed;
      EXPECT_EQ(removed["error"], "User still present after removal attempt");
    }
    EXPECT_EQ(state_.changes(), (std::vector<std::string>{"role bob@example.com Admin", "remove carol@example.com"}));
  }
}

}  // namespace

namespace {

using vellumgrid::tests::calendly::Outcome;

// The members pages of console_state.cpp reading_cases, through the older scripts: the
// console is asked for exactly the change the case names, and the result says what the
// console did.
TEST_F(LegacyConsoleTest, MembersPageIsReadAsAPersonSeesIt) {
  for (const auto& c : vellumgrid::tests::calendly::reading_cases()) {
    SCOPED_TRACE(c.name);
    const auto members = state_.use_reading(c);
    driver().get("about:blank");
    const json r = c.op == "role" ? change(c.email, "Admin") : remove(c.email);
    vellumgrid::tests::calendly::expect_older_result(r, vellumgrid::tests::calendly::saved_of(c.outcome), c.op,
                                                     c.email);
    EXPECT_EQ(state_.changes(), c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked});
    if (c.outcome != Outcome::done) {
      EXPECT_EQ(state_.members(), members);
    }
  }
}

}  // namespace

namespace {

using vellumgrid::tests::calendly::Saved;

// Consoles that save late or search loosely (console_state.cpp saved_cases), through the
// older scripts: the outcome is read from the page loaded again, once more a moment later
// when it does not show the change yet, and a list that lists others too proves the
// member's absence only when it shows no sign of more rows.
TEST_F(LegacyConsoleTest, DoneOnlyWhenTheConsoleSavedIt) {
  constexpr double kScale = 0.1;  // the clock of this fixture
  for (const auto& c : vellumgrid::tests::calendly::saved_cases()) {
    SCOPED_TRACE(c.name);
    const auto members = state_.use_saved(c, kScale);
    driver().get("about:blank");
    const json r = c.op == "role" ? change(c.email, "Admin") : remove(c.email);
    vellumgrid::tests::calendly::expect_older_result(r, c.outcome, c.op, c.email);
    EXPECT_EQ(state_.changes(), vellumgrid::tests::calendly::asked_changes(c));
    if (vellumgrid::tests::calendly::keeps_members(c)) {
      EXPECT_EQ(state_.members(), members);
    }
  }
}

}  // namespace
