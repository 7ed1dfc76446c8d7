// The gallery of ordinary consoles: one table of members pages laid out as real consoles
// lay them out (row menus, confirmations, panels shown from the start, and the ways they
// search and list their members), each run through both paths: the workflows by the built
// agent program (`vellumgrid-agent run` against the loopback backend) and the older
// scripts as callers run them. On every layout the console is asked for a role change and
// a removal that it makes, the same of a member whose changes it refuses, and the removal
// of a member it does not list: every change it makes succeeds, every change it refuses
// fails, "not found" only where the whole answer shows it, and no one else is ever touched.
//
// Each layout is a console of its own, served below /gallery/<n>/, so one agent run, or
// one browser of the test for the older scripts, works a whole group of layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>

#include "agent_console_test.hpp"
#include "agentctl/agent_env.hpp"
#include "common/env.hpp"
#include "common/fsutil.hpp"
#include "console_state.hpp"
#include "expected_results.hpp"
#include "fake_backend.hpp"
#include "integrations/calendly/legacy_remove.hpp"
#include "integrations/calendly/legacy_role.hpp"

namespace cal = vellumgrid::integrations::calendly;
namespace common = vellumgrid::common;
namespace fs = std::filesystem;
using common::json;
using vellumgrid::testing::FakeBackend;
using vellumgrid::testsupport::RecordedRequest;
using vellumgrid::testsupport::Reply;
using vellumgrid::tests::calendly::ConsoleState;
using vellumgrid::tests::calendly::Layout;
using vellumgrid::tests::calendly::Member;
using vellumgrid::tests::calendly::Saved;
using vellumgrid::tests::calendly::SearchPage;

namespace vellumgrid::tests::calendly {
// Failures name the member rather than its bytes.
void PrintTo(const Member& m, std::ostream* os) { *os << m.email << " (" << m.role << ")"; }
}  // namespace vellumgrid::tests::calendly

namespace {

// The runs made on every layout, in this order. carol's changes are refused by every
// console of the gallery; nobody is no member of any.
enum RunIndex : std::size_t { role_accepted, role_refused, removal_refused, removal_accepted, not_listed, kRuns };

struct GalleryRun {
  const char* what;
  std::string op;  // "remove" or "role"
  std::string email;
  std::string role;   // for "role": the role asked for
  std::string shown;  // for "role": the role the row keeps when the change is refused
  Saved expect;       // how the run ends on a console that shows its whole answer
};

const std::vector<GalleryRun>& runs() {
  static const std::vector<GalleryRun> list{
      {"role change accepted", "role", "bob@example.com", "Admin", "User", Saved::done},
      {"role change refused", "role", "carol@example.com", "User", "Admin", Saved::refused},
      {"removal refused", "remove", "carol@example.com", "", "", Saved::refused},
      {"removal accepted", "remove", "bob@example.com", "", "", Saved::done},
      {"removal of a member not listed", "remove", "nobody@example.com", "", "", Saved::not_found},
  };
  return list;
}

struct GalleryLayout {
  const char* name;
  Layout layout{};  // how the table, its menus and dialogs are drawn; its page size
  SearchPage page{};  // how the list is searched and shown; poll times at full speed
  bool loose = false;  // the search lists everyone holding any word of the query
  bool many = false;   // 63 members: bob 62nd, carol 63rd (ConsoleState::long_roster)
  int debounce_ms = 0;  // the page fetches the search this long after typing (full speed)
  int answer_ms = 0;    // and the console answers it this late
  // The runs that end otherwise than on a console that shows its whole answer: a list
  // that cannot show it (a page of a longer list, rows drawn only in view, the first
  // rows of more) proves no absence.
  std::vector<std::pair<RunIndex, Saved>> differs{};

  // Known faults: runs that fail with these errors (their beginning) before the console
  // is asked, the agent program's and the older scripts', instead of ending as above.
  struct Fault {
    RunIndex run;
    std::string workflow_error;
    std::string older_error;
  };
  std::vector<Fault> faults{};
  bool middle = false;  // with `many`: bob 30th of the 63, drawn neither first nor last

  Saved expect(std::size_t run) const {
    for (const auto& [r, s] : differs)
      if (r == run) return s;
    return runs()[run].expect;
  }
  const Fault* fault(std::size_t run) const {
    for (const auto& f : faults)
      if (f.run == run) return &f;
    return nullptr;
  }
};

// Each group of three layouts is a test of its own (one agent run, one browser for the
// older scripts), so the groups run side by side.
constexpr std::size_t kPerGroup = 3;
const std::vector<const char*> kGroups{
    "MenusInTheRow",          "MenusAtTheEndOfThePage", "PopoverAndDialogs",
    "DrawerAndShownPanels",   "PanelsAndALooseSearch",  "PagedAndGrowingLists",
    "Counts",                 "RowsInViewAndCappedLists", "DebouncedAndPollingPages",
};

const std::vector<GalleryLayout>& gallery() {
  const SearchPage polls{.poll_ms = 1500, .poll_answer_ms = 600};
  static const std::vector<GalleryLayout> layouts{
      // MenusInTheRow
      {"menu: a role=menu list in the member's row", {.menu = "row-role"}},
      {"menu: a list in the row that the button names by aria-controls", {.menu = "row-controls"}},
      {"menu: a plain dropdown list in the row", {.menu = "row-plain"}},
      // MenusAtTheEndOfThePage
      {"menu: a role=menu layer at the end of the page, a search that filters exactly", {}},
      {"menu: a plain dropdown list added at the end of the page", {.menu = "end-plain"}},
      {"menu: a list at the end of the page that the button names by aria-controls", {.menu = "end-controls"}},
      // PopoverAndDialogs
      {"menu: a popover opened by popovertarget", {.menu = "popover"}},
      {"confirmation: a role=dialog modal div", {.confirm = "dialog-div"}},
      {"confirmation: a native dialog", {.confirm = "native"}},
      // DrawerAndShownPanels
      {"confirmation: a drawer kept in the page", {.confirm = "drawer"}},
      {"confirmation beside a consent banner", {.panel = "consent"}},
      {"menu in the row, confirmation beside a help panel", {.menu = "row-role", .panel = "help"}},
      // PanelsAndALooseSearch
      {"plain menu at the end, a native dialog beside a consent banner",
       {.menu = "end-plain", .confirm = "native", .panel = "consent"}},
      {"dialogs beside a filters panel with an Apply button of its own", {.panel = "filters"}},
      {"loose search on one page", {}, {}, true},
      // PagedAndGrowingLists
      // Everyone matches a loose search of an address here: carol, 4th, is on the second
      // page, and bob's removal cannot be read back (the first page lists three of five).
      {"loose search in pages of three",
       {.page_size = 3},
       {},
       true,
       false,
       0,
       0,
       {{role_refused, Saved::not_shown},
        {removal_refused, Saved::not_shown},
        {removal_accepted, Saved::unproven},
        {not_listed, Saved::not_shown}}},
      {"loose search, a list that grows as the page scrolls, 63 members", {}, {.scroll = "infinite"}, true, true},
      {"loose search, a list that grows as the page scrolls, 63 members, bob 30th",
       {}, {.scroll = "infinite"}, true, true, 0, 0, {}, {}, true},
      // Counts
      {"loose search, a seat count \"8 of 25\" in the header", {}, {.seats = true}, true},
      {"loose search, the results count in the caption", {}, {.count = "caption"}, true},
      {"loose search, the first 5 listed with the count in the footer", {}, {.limit = 5, .count = "footer"}, true},
      // RowsInViewAndCappedLists
      // A list that draws only the rows in view never shows its whole answer: bob's removal
      // cannot be read back, nobody's absence not proven. Bob 30th is drawn only while the
      // list is scrolled past him.
      {"loose search, only the rows in view drawn, 63 members", {}, {.scroll = "virtual"}, true, true, 0, 0,
       {{removal_accepted, Saved::unproven}, {not_listed, Saved::not_shown}}},
      {"loose search, only the rows in view drawn, 63 members, bob 30th", {}, {.scroll = "virtual"}, true, true, 0, 0,
       {{removal_accepted, Saved::unproven}, {not_listed, Saved::not_shown}}, {}, true},
      // Without bob the loose search lists 4 of 5, the count in the toolbar saying so.
      {"loose search, the first 4 listed with the count in the toolbar", {}, {.limit = 4, .count = "toolbar"},
       true, false, 0, 0, {{removal_accepted, Saved::unproven}, {not_listed, Saved::not_shown}}},
      // DebouncedAndPollingPages
      {"a debounced search answered late", {}, {}, false, false, 700, 700},
      {"a page that polls its server every 1.5 s, a search that filters exactly", {}, polls},
      {"a page that polls its server every 1.5 s, loose search", {}, polls, true},
  };
  return layouts;
}

// The agent program's fixed pauses run 5 times faster, its time limits at the real rate
// (pauses only, as the in-process browser tests run), which leaves a busy machine's page
// the real time it needs: a list of 63 that grows as the page scrolls, read back within
// limits 5 times shorter, is not yet at its end on a loaded machine.
constexpr double kAgentScale = 0.2;
// The older scripts run at the pace of the other browser tests; a polling page at the
// agent's, so that its polls come as often between two readings as they do there.
double script_scale(const GalleryLayout& g) { return g.page.poll_ms ? 0.2 : 0.1; }

// A console laid out, searching and refusing as `g` says, its own times following the
// clock scale of the program that works it (so they stand to its pauses as at full speed).
std::vector<Member> roster(const GalleryLayout& g) {
  auto members = g.many ? ConsoleState::long_roster() : ConsoleState::default_roster();
  if (g.middle) {
    const auto bob = std::find_if(members.begin(), members.end(),
                                  [](const Member& m) { return m.email == runs()[role_accepted].email; });
    if (bob != members.end()) std::rotate(members.begin() + 29, bob, bob + 1);
  }
  return members;
}

void configure(ConsoleState& console, const GalleryLayout& g, double scale) {
  const auto scaled = [scale](int ms) { return static_cast<int>(ms * scale); };
  console.set_members(roster(g));
  console.set_layout(g.layout);
  console.set_loose_search(g.loose);
  SearchPage page = g.page;
  page.poll_ms = scaled(page.poll_ms);
  page.poll_answer_ms = scaled(page.poll_answer_ms);
  console.set_search_page(page);
  if (g.debounce_ms || g.answer_ms) console.set_reload_gap(scaled(g.debounce_ms), 0);
  console.set_search_answer_ms(scaled(g.answer_ms));
  console.set_refused_members({"carol@example.com"});
}

// What a console of `g` records after the runs, and the members it then keeps.
std::vector<std::string> asked(const GalleryLayout& g) {
  std::vector<std::string> out;
  for (std::size_t r = 0; r < kRuns; ++r) {
    const auto& run = runs()[r];
    const Saved s = g.expect(r);
    if (s == Saved::not_found || s == Saved::not_shown || g.fault(r)) continue;
    out.push_back(run.op == "role" ? "role " + run.email + " " + run.role : "remove " + run.email);
  }
  return out;
}
std::vector<Member> kept(const GalleryLayout& g) {
  std::vector<Member> out;
  for (auto m : roster(g)) {
    const Saved removal = g.expect(removal_accepted);
    if (m.email == runs()[removal_accepted].email && (removal == Saved::done || removal == Saved::unproven)) continue;
    if (m.email == runs()[role_accepted].email && g.expect(role_accepted) == Saved::done)
      m.role = runs()[role_accepted].role;
    out.push_back(m);
  }
  return out;
}

struct Group {
  std::size_t group;
  bool older;  // through the older scripts, else through the agent program
};
void PrintTo(const Group& g, std::ostream* os) { *os << kGroups[g.group] << (g.older ? ", older scripts" : ", agent"); }

class GalleryTest : public vellumgrid::tests::calendly::AgentConsoleTest, public ::testing::WithParamInterface<Group> {
protected:
  void SetUp() override {
    AgentConsoleTest::SetUp();
    // Two consoles per layout: one for the agent program, one for the older scripts.
    for (std::size_t i = 0; i < 2 * gallery().size(); ++i) {
      const auto& g = gallery()[i % gallery().size()];
      consoles_.push_back(std::make_unique<ConsoleState>());
      configure(*consoles_.back(), g, i < gallery().size() ? kAgentScale : script_scale(g));
    }
    const auto page = common::read_file(vellumgrid::testsupport::fixtures_dir() / "calendly" / "users.html");
    ASSERT_TRUE(page);
    server().on("GET", "/gallery/([0-9]+)/users.html", [page = *page](const RecordedRequest&) {
      return Reply::html(page);
    });
    server().on("*", "/gallery/([0-9]+)/api/(.*)", [this](const RecordedRequest& r) {
      const std::size_t n = std::stoul(r.matches.at(0));
      if (n >= consoles_.size()) return Reply::json(R"({"error": "no such console"})", 404);
      const auto answer = consoles_[n]->handle(r.method, r.matches.at(1), r.body);
      return Reply::json(answer.body, answer.status);
    });
  }

  std::string page_of(std::size_t console) const { return url("/gallery/" + std::to_string(console) + "/users.html"); }
  ConsoleState& agent_console(std::size_t layout) { return *consoles_[layout]; }
  ConsoleState& script_console(std::size_t layout) { return *consoles_[gallery().size() + layout]; }

  // The shipped plans, with a confirmation selector that takes a dialog of any kind, as
  // an administrator sets it for a console whose confirmation is not an alertdialog.
  fs::path gallery_plans() {
    const fs::path dir = temp_dir() / "gallery-plans";
    fs::create_directories(dir);
    const fs::path shipped = fs::path(VG_SOURCE_DIR) / "src" / "integrations" / "calendly" / "plans";
    for (const char* name : {"remove_user.json", "change_role.json"}) {
      json plan = json::parse(*common::read_file(shipped / name));
      if (plan.contains("confirmation_modal_selector"))
        plan["confirmation_modal_selector"] = "[role='dialog'], [role='alertdialog'], dialog";
      std::ofstream(dir / name) << plan.dump(2);
    }
    return dir;
  }

  static void expect_console(ConsoleState& console, const GalleryLayout& g) {
    EXPECT_EQ(console.changes(), asked(g));
    EXPECT_EQ(console.members(), kept(g));
  }

  std::vector<std::unique_ptr<ConsoleState>> consoles_;

  // Every run of the layouts [first, last) queued at once on the loopback backend, each
  // for the Calendly connection of its layout's console, and worked by one
  // `vellumgrid-agent run` at kAgentScale.
  void run_workflows(std::size_t first, std::size_t last);
  // The same layouts through the older scripts, in the test's one browser.
  void run_older_scripts(std::size_t first, std::size_t last);
};

void GalleryTest::run_workflows(std::size_t first, std::size_t last) {
  vgtest::AgentHome home;
  json connections = json::array();
  json queued = json::array();
  for (std::size_t l = first; l < last; ++l) {
    const std::string conn = "conn-" + std::to_string(l);
    connections.push_back({{"name", "Calendly " + std::to_string(l)},
                           {"integration_key", "calendly"},
                           {"connection_id", conn},
                           {"default_url", page_of(l)}});
    for (std::size_t r = 0; r < kRuns; ++r) {
      const auto& run = runs()[r];
      json params = {{"email", run.email}};
      if (run.op == "role") params["role"] = run.role;
      queued.push_back({{"id", "run-" + std::to_string(l) + "-" + std::to_string(r)},
                        {"operation_type", run.op == "role" ? "calendly_change_role" : "calendly_remove_user"},
                        {"params", params},
                        {"connection_id", conn}});
    }
  }
  home.write_connections(connections);
  const auto ok = [](const std::string& action) {
    return json{{"method", "POST"}, {"path", "/agent-browser/operations/*/" + action}, {"json", {{"ok", true}}}};
  };
  FakeBackend backend(json{{"routes",
                            {{{"method", "GET"},
                              {"path", "/agent-browser/operations/pending"},
                              {"responses", {{{"json", queued}}, {{"json", json::array()}}}}},
                             ok("claim"), ok("complete"), ok("fail"), ok("heartbeat")}}});

  vgtest::ChildProcess agent({vgtest::scaled_agent_program().string(), "run"},
                             home.env({{"VELLUMGRID_API_URL", backend.base_url()},
                                       {"VELLUMGRID_API_KEY", "sk-gallery"},
                                       {"VELLUMGRID_WORKSPACE_ID", "ws-1"},
                                       {"VELLUMGRID_BROWSER_HEADLESS", "1"},
                                       {"VELLUMGRID_CALENDLY_PLANS_DIR", gallery_plans().string()},
                                       {"VG_AGENT_CLOCK_SCALE", std::to_string(kAgentScale)},
                                       {"VG_AGENT_CLOCK_PACE", "pauses"}}));
  const auto status = agent.wait(1500);
  ASSERT_EQ(status, (vgtest::ExitStatus{0, 0})) << agent.out() << agent.err();

  // How the backend heard of each run: "" completed, else the failure's text.
  std::map<std::string, std::string> reported;
  const std::regex report("/agent-browser/operations/([^/]+)/(complete|fail)");
  for (const auto& req : backend.requests()) {
    std::smatch m;
    if (req.method != "POST" || !std::regex_match(req.path, m, report)) continue;
    reported[m[1]] = m[2] == "complete" ? std::string() : json::parse(req.body).value("error", std::string("?"));
  }
  for (std::size_t l = first; l < last; ++l) {
    const auto& g = gallery()[l];
    SCOPED_TRACE(g.name);
    for (std::size_t r = 0; r < kRuns; ++r) {
      const auto& run = runs()[r];
      SCOPED_TRACE(run.what);
      const std::string id = "run-" + std::to_string(l) + "-" + std::to_string(r);
      ASSERT_TRUE(reported.count(id)) << agent.out();
      if (const auto* fault = g.fault(r)) {
        EXPECT_EQ(reported[id].rfind(fault->workflow_error, 0), 0u) << reported[id];
        continue;
      }
      EXPECT_EQ(reported[id],
                vellumgrid::tests::calendly::workflow_error(g.expect(r), run.op, run.email, run.shown));
    }
    expect_console(agent_console(l), g);
  }
}

void GalleryTest::run_older_scripts(std::size_t first, std::size_t last) {
  for (std::size_t l = first; l < last; ++l) {
    const auto& g = gallery()[l];
    SCOPED_TRACE(g.name);
    use_scaled_clock(script_scale(g), common::ScaledClock::Pace::pauses);
    common::set_env("VELLUMGRID_CALENDLY_ADMIN_USERS_URL", page_of(gallery().size() + l));
    driver().get("about:blank");
    for (std::size_t r = 0; r < kRuns; ++r) {
      const auto& run = runs()[r];
      SCOPED_TRACE(run.what);
      const json result = run.op == "role" ? this->run(cal::change_calendly_role(run.email, run.role, "gallery"))
                                           : this->run(cal::remove_calendly_user(run.email, "gallery"));
      if (const auto* fault = g.fault(r)) {
        EXPECT_EQ(result.value("status", json()), "error") << result;
        EXPECT_EQ(result.value("error", std::string()).rfind(fault->older_error, 0), 0u) << result;
        continue;
      }
      vellumgrid::tests::calendly::expect_older_result(result, g.expect(r), run.op, run.email);
    }
    expect_console(script_console(l), g);
  }
}

TEST_P(GalleryTest, EveryLayoutEndsAsTheConsoleDid) {
  ASSERT_EQ(kGroups.size() * kPerGroup, gallery().size()) << "every layout of the table is in a group";
  const std::size_t first = GetParam().group * kPerGroup;
  const std::size_t last = std::min(first + kPerGroup, gallery().size());
  if (GetParam().older) {
    run_older_scripts(first, last);
  } else {
    run_workflows(first, last);
  }
}

std::vector<Group> groups() {
  std::vector<Group> out;
  for (std::size_t g = 0; g < kGroups.size(); ++g)
    for (const bool older : {false, true}) out.push_back({g, older});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Gallery, GalleryTest, ::testing::ValuesIn(groups()),
                         [](const ::testing::TestParamInfo<Group>& info) {
                           return std::string(kGroups[info.param.group]) +
                                  (info.param.older ? "_OlderScripts" : "_AgentProgram");
                         });

}  // namespace
