// How ordinary consoles search and list their members, through the workflows and the
// older scripts alike: real headless Chromium against the imitation users page, whose
// member list lives on the loopback fixture server. One table of consoles (a search that
// filters exactly, matches loosely on one page, in pages, with a list that grows as the
// page scrolls or draws only the rows in view; a debounced search; a page that polls its
// server; a seat count and a results count): every accepted change succeeds, every
// refused one fails, "not found" only where the whole answer shows it, and no one else
// is ever touched.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent_console_test.hpp"
#include "console_state.hpp"
#include "integrations/calendly/legacy_remove.hpp"
#include "integrations/calendly/legacy_role.hpp"
#include "integrations/calendly/workflows.hpp"

namespace cal = vellumgrid::integrations::calendly;
namespace common = vellumgrid::common;
using common::json;
using vellumgrid::automation::ConnectionInfo;
using vellumgrid::automation::WorkflowContext;
using vellumgrid::automation::WorkflowResult;
using vellumgrid::tests::calendly::ConsoleState;
using vellumgrid::tests::calendly::kUsersPage;
using vellumgrid::tests::calendly::Member;
using vellumgrid::tests::calendly::Saved;
using vellumgrid::tests::calendly::SearchPage;

namespace {

const std::string kBob = "bob@example.com";

struct SearchCase {
  const char* name;
  SearchPage page{};
  bool loose = false;      // the search lists everyone holding any word of the query
  int page_size = 0;       // rows per page, with a pager
  bool many = false;       // 63 members, bob 62nd (ConsoleState::long_roster)
  int debounce_ms = 0;     // the page fetches the search this long after typing
  int answer_ms = 0;       // and the console answers it this late
  std::string op = "remove";  // or "role" (to Admin)
  Saved outcome = Saved::done;
  bool refuse = false;     // the console refuses the change (HTTP 403)
  bool absent = false;     // bob is not a member
  bool middle = false;     // with `many`: bob 30th of 63, drawn neither first nor last
};

class SearchGalleryTest : public vellumgrid::tests::calendly::AgentConsoleTest {
protected:
  WorkflowResult workflow(const SearchCase& c) {
    WorkflowContext ctx{ConnectionInfo{url(kUsersPage), "calendly"}, &driver(), &browser(), std::nullopt};
    if (c.op == "remove") return run(cal::calendly_remove_user_workflow(ctx, json{{"email", kBob}}));
    return run(cal::calendly_change_role_workflow(ctx, json{{"email", kBob}, {"role", "Admin"}}));
  }
  json script(const SearchCase& c) {
    if (c.op == "remove") return run(cal::remove_calendly_user(kBob, "task-36"));
    return run(cal::change_calendly_role(kBob, "Admin", "task-36"));
  }

  // A well-behaved console but for the case's search, list and roster; gives the roster.
  std::vector<Member> use(const SearchCase& c, double scale) {
    state_.reset();
    std::vector<Member> members;
    for (auto& m : c.many ? ConsoleState::long_roster() : ConsoleState::default_roster())
      if (!c.absent || m.email != kBob) members.push_back(m);
    if (c.middle) {
      const auto bob = std::find_if(members.begin(), members.end(), [](const Member& m) { return m.email == kBob; });
      if (bob != members.end()) std::rotate(members.begin() + 29, bob, bob + 1);
    }
    state_.set_members(members);
    state_.set_layout({.page_size = c.page_size});
    state_.set_loose_search(c.loose);
    state_.set_refuse(c.refuse);
    SearchPage page = c.page;
    if (page.poll_ms) {  // a poll every 1.5 s, each answered in 0.6 s, at the test's pace
      page.poll_ms = static_cast<int>(1500 * scale);
      page.poll_answer_ms = static_cast<int>(600 * scale);
    }
    state_.set_search_page(page);
    if (c.debounce_ms || c.answer_ms) state_.set_reload_gap(static_cast<int>(c.debounce_ms * scale), 0);
    state_.set_search_answer_ms(static_cast<int>(c.answer_ms * scale));
    return members;
  }

  static void expect_workflow(const SearchCase& c, const WorkflowResult& r) {
    const bool role = c.op == "role";
    switch (c.outcome) {
      case Saved::done: EXPECT_TRUE(r.success) << r.error.value_or(""); return;
      case Saved::refused:
      case Saved::unproven:
        EXPECT_EQ(r.error, role ? "Role for " + kBob + " not applied: the row shows 'User'"
                                : "User " + kBob + " still appears after removal");
        break;
      case Saved::not_found: EXPECT_EQ(r.error, "User with email " + kBob + " not found"); break;
      case Saved::not_shown: EXPECT_EQ(r.error, "The users list did not show the search for " + kBob); break;
    }
    EXPECT_FALSE(r.success);
  }

  static void expect_script(const SearchCase& c, const json& r) {
    const bool role = c.op == "role";
    switch (c.outcome) {
      case Saved::done:
        EXPECT_EQ(r.value("status", json()), role ? "changed" : "removed") << r;
        EXPECT_EQ(r.value("verified", json()), true) << r;
        break;
      case Saved::refused:
        if (role) {
          EXPECT_EQ(r.value("status", json()), "changed") << r;
          EXPECT_EQ(r.value("verified", json()), false) << r;
        } else {
          EXPECT_EQ(r.value("error", json()), "User still present after removal attempt") << r;
        }
        break;
      case Saved::unproven:
        EXPECT_EQ(r.value("error", json()), "Removal not verified: The users list did not show the search for " + kBob)
            << r;
        break;
      case Saved::not_found:
        EXPECT_EQ(r.value("status", json()), "skipped") << r;
        EXPECT_EQ(r.value("reason", json()), "User not found in Calendly") << r;
        break;
      case Saved::not_shown:
        EXPECT_EQ(r, (json{{"status", "error"},
                           {"error", "The users list did not show the search for " + kBob},
                           {"email", kBob}}));
        break;
    }
  }
};

TEST_F(SearchGalleryTest, EveryOrdinarySearchAndListEndsAsTheConsoleDid) {
  using S = Saved;
  const SearchPage infinite{.scroll = "infinite"}, virtual_rows{.scroll = "virtual"};
  const SearchPage polls{.poll_ms = 1};  // see use()
  const SearchCase cases[] = {
      {"exact filter, removal accepted"},
      {"exact filter, removal refused", {}, false, 0, false, 0, 0, "remove", S::refused, true},
      {"exact filter, role change accepted", {}, false, 0, false, 0, 0, "role"},
      {"exact filter, member not listed", {}, false, 0, false, 0, 0, "remove", S::not_found, false, true},
      {"loose on one page, removal accepted", {}, true},
      {"loose on one page, role change refused", {}, true, 0, false, 0, 0, "role", S::refused, true},
      {"loose on one page, member not listed", {}, true, 0, false, 0, 0, "remove", S::not_found, false, true},
      {"loose in pages of three, role change accepted", {}, true, 3, false, 0, 0, "role"},
      {"loose with infinite scroll, 62nd of 63, removal accepted", infinite, true, 0, true},
      {"loose with infinite scroll, 62nd of 63, removal refused", infinite, true, 0, true, 0, 0, "remove", S::refused,
       true},
      {"loose with infinite scroll, 62nd of 63, role change accepted", infinite, true, 0, true, 0, 0, "role"},
      {"loose with infinite scroll, member not listed", infinite, true, 0, true, 0, 0, "remove", S::not_found, false,
       true},
      {"loose, rows in view only, 62nd of 63, role change accepted", virtual_rows, true, 0, true, 0, 0, "role"},
      // Such a list never shows the whole answer, so the removal is made but not proven.
      {"loose, rows in view only, 62nd of 63, removal accepted", virtual_rows, true, 0, true, 0, 0, "remove",
       S::unproven},
      // Drawn only while the list is scrolled past it: found there all the same.
      {"loose, rows in view only, 30th of 63, role change accepted", virtual_rows, true, 0, true, 0, 0, "role",
       S::done, false, false, true},
      {"loose with infinite scroll, 30th of 63, role change refused", infinite, true, 0, true, 0, 0, "role",
       S::refused, true, false, true},
      {"loose, rows in view only, member not listed", virtual_rows, true, 0, true, 0, 0, "remove", S::not_shown,
       false, true},
      {"debounced search answered late, removal accepted", {}, false, 0, false, 700, 700},
      {"debounced search answered late, member not listed", {}, false, 0, false, 700, 700, "remove", S::not_found,
       false, true},
      {"polling page, removal accepted", polls},
      {"polling page, removal refused", polls, false, 0, false, 0, 0, "remove", S::refused, true},
      {"polling page, member not listed", polls, false, 0, false, 0, 0, "remove", S::not_found, false, true},
      {"polling page, loose, removal accepted", polls, true},
      {"polling page, loose, role change accepted", polls, true, 0, false, 0, 0, "role"},
      {"seat count in the header, loose, removal accepted", {.seats = true}, true},
      {"seat count in the header, loose, member not listed", {.seats = true}, true, 0, false, 0, 0, "remove",
       S::not_found, false, true},
      {"results count in the caption, loose, removal accepted", {.count = "caption"}, true},
      {"first 5 of 6 with the count in the footer, loose, role change accepted", {.limit = 5, .count = "footer"},
       true, 0, false, 0, 0, "role"},
      {"first 4 of 5 with the count in the toolbar, loose, member not listed", {.limit = 4, .count = "toolbar"},
       true, 0, false, 0, 0, "remove", S::not_shown, false, true},
  };
  for (const auto& c : cases) {
    for (const bool older : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (older ? ", older script" : ", workflow"));
      // The polling page's times follow the test's pace, so its polls come as often
      // between two readings of the list as they would at full speed.
      const double scale = c.page.poll_ms ? 0.2 : 0.1;
      use_scaled_clock(scale, common::ScaledClock::Pace::pauses);
      const auto members = use(c, scale);
      driver().get("about:blank");
      if (older) {
        expect_script(c, script(c));
      } else {
        expect_workflow(c, workflow(c));
      }
      const bool asked = c.outcome != Saved::not_found && c.outcome != Saved::not_shown;
      const std::string change = c.op == "role" ? "role " + kBob + " Admin" : "remove " + kBob;
      EXPECT_EQ(state_.changes(), asked ? std::vector<std::string>{change} : std::vector<std::string>{});
      if (c.outcome != Saved::done && c.outcome != Saved::unproven) {
        EXPECT_EQ(state_.members(), members);
      }
    }
  }
}

}  // namespace
