// What a run clicks on a members page, through the workflows and the older scripts alike:
// real headless Chromium against the imitation users page, whose member list lives on the
// loopback fixture server. Each layout keeps look-alike controls in the page (hidden, or
// in another member's row) or draws a cut mark with the style sheet; only the member's
// own change may reach the console.
#include <gtest/gtest.h>

#include "agent_console_test.hpp"
#include "common/env.hpp"
#include "console_state.hpp"
#include "integrations/calendly/legacy_remove.hpp"
#include "integrations/calendly/legacy_role.hpp"
#include "integrations/calendly/workflows.hpp"
#include "support/web/browser_test.hpp"

namespace cal = vellumgrid::integrations::calendly;
namespace common = vellumgrid::common;
using common::json;
using vellumgrid::automation::ConnectionInfo;
using vellumgrid::automation::WorkflowContext;
using vellumgrid::automation::WorkflowResult;
using vellumgrid::testsupport::BrowserTest;
using vellumgrid::tests::calendly::ConsoleState;
using vellumgrid::tests::calendly::kUsersPage;
using vellumgrid::tests::calendly::Layout;
using vellumgrid::tests::calendly::Member;
using vellumgrid::tests::calendly::Outcome;

namespace {

// Gives both generations of code one calling shape, an operation and an address, so that one table
// of cases can drive them. The workflows are handed the driver and browser in their context, while
// the scripts depend on the browser that the base fixture installs.
class ChoosingTest : public vellumgrid::tests::calendly::AgentConsoleTest {
protected:
  // Any operation other than "remove" is run as a change to Admin, so a misspelt one in the table
  // would not be noticed here.
  WorkflowResult workflow(const std::string& op, const std::string& email) {
    WorkflowContext ctx{ConnectionInfo{url(kUsersPage), "calendly"}, &driver(), &browser(), std::nullopt};
    if (op == "remove") return run(cal::calendly_remove_user_workflow(ctx, json{{"email", email}}));
    return run(cal::calendly_change_role_workflow(ctx, json{{"email", email}, {"role", "Admin"}}));
  }
  json script(const std::string& op, const std::string& email) {
    if (op == "remove") return run(cal::remove_calendly_user(email, "task-9"));
    return run(cal::change_calendly_role(email, "Admin", "task-9"));
  }
};

// Filters a fresh copy of the default roster; an address that is not in it leaves the list whole.
std::vector<Member> without(const std::string& email) {
  std::vector<Member> out;
  for (auto& m : ConsoleState::default_roster())
    if (m.email != email) out.push_back(m);
  return out;
}

struct Case {
  const char* name;
  Layout layout;
  std::vector<Member> roster;
  std::string op;  // "remove" or "role" (to Admin)
  std::string email;
  Outcome outcome;  // done or not_found
  std::string asked;  // the one change request the console may see; "" none
};

TEST_F(ChoosingTest, OnlyTheMembersOwnControlIsClicked) {
  const Case cases[] = {
      {"a hidden confirmation modal per member, the member's third", {.per_member_modals = true},
       ConsoleState::default_roster(), "remove", "bob@example.com", Outcome::done, "remove bob@example.com"},
      {"role pickers in the rows with hidden options, a dialog picker naming no listbox", {.row_pickers = true},
       ConsoleState::default_roster(), "role", "bob@example.com", Outcome::done, "role bob@example.com Admin"},
      {"role pickers in the rows with hidden options, the dialog's options with a note line",
       {.row_pickers = true, .plain_listbox = true}, ConsoleState::default_roster(), "role", "bob@example.com",
       Outcome::done, "role bob@example.com Admin"},
      {"a cut mark drawn by the style sheet, the member not listed", {.cut_css = true},
       without("bob@example.com"), "remove", "bob@example.com", Outcome::not_found, ""},
      {"a cut mark drawn by the style sheet, the member listed", {.cut_css = true}, ConsoleState::default_roster(),
       "remove", "bob@example.com", Outcome::done, "remove bob@example.com"},
      {"a listbox id without -options, options with a note line", {.plain_listbox = true},
       ConsoleState::default_roster(), "role", "bob@example.com", Outcome::done, "role bob@example.com Admin"},
      {"two listboxes shown: the picker's and a role filter above the table",
       {.plain_listbox = true, .role_filter = true}, ConsoleState::default_roster(), "role", "bob@example.com",
       Outcome::done, "role bob@example.com Admin"},
  };
  for (const auto& c : cases) {
    for (const bool older : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (older ? ", older script" : ", workflow"));
      // Must come before the two setters, because it restores the default roster and layout. It
      // also undoes the previous pass: after a removal by the workflow, the older script would
      // otherwise find bob gone and his earlier request still recorded.
      state_.reset();
      state_.set_members(c.roster);
      state_.set_layout(c.layout);
      // Leaves the page of the previous run, so that nothing drawn from the old state is still
      // shown when the next one starts.
      driver().get("about:blank");
      if (older) {
        const json r = script(c.op, c.email);
        if (c.outcome == Outcome::done) {
          // A missing key reads as null, which fails the comparison with a message instead of
          // throwing.
          EXPECT_EQ(r.value("status", json()), c.op == "remove" ? "removed" : "changed") << r;
          EXPECT_EQ(r.value("verified", json()), true) << r;
        } else {
          EXPECT_EQ(r.value("status", json()), "skipped") << r;
        }
      } else {
        const WorkflowResult r = workflow(c.op, c.email);
        // The error is optional, and an empty one equals no string, so a run that wrongly reports
        // success without an error fails here as well.
        if (c.outcome == Outcome::done) EXPECT_TRUE(r.success) << r.error.value_or("");
        else EXPECT_EQ(r.error, "User with email " + c.email + " not found");
      }
      // Compares the whole record, so a repeated request or one for another member fails even if
      // the right one is there too. Refused requests would also show, as the console records them.
      EXPECT_EQ(state_.changes(), c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked});
      if (c.outcome != Outcome::done) EXPECT_EQ(state_.members(), c.roster);
    }
  }
}

}  // namespace
