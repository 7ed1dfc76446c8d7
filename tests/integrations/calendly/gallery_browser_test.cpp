// The gallery of ordinary consoles: one table of members pages laid out as real consoles
// lay out their row menus and confirmations, each run through both paths, the workflows
// by the built agent program (`vellumgrid-agent run` against the loopback backend) and the
// older scripts as callers run them. On every layout the console is asked for a role
// change and a removal that it makes, the same of a member whose changes it refuses, and
// the removal of a member it does not list: every change it makes succeeds, every change
// it refuses fails, the unlisted member is "not found", and no one else is ever touched.
//
// Each layout is a console of its own, served below /gallery/<n>/, so one browser works
// the whole table (one agent run, one browser of the test for the older scripts).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>

#include "agent_console_test.hpp"
#include "agentctl/agent_env.hpp"
#include "common/env.hpp"
#include "common/fsutil.hpp"
#include "console_state.hpp"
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

namespace vellumgrid::tests::calendly {
// Failures name the member rather than its bytes.
void PrintTo(const Member& m, std::ostream* os) { *os << m.email << " (" << m.role << ")"; }
}  // namespace vellumgrid::tests::calendly

namespace {

struct GalleryLayout {
  const char* name;
  Layout layout;
};

// Menus in the row and at the end of the page, with and without a role or aria-controls,
// a popover (the first kMenuLayouts); confirmations as a modal <div>, a native <dialog>, a
// drawer, and beside panels shown from the start (the rest).
constexpr std::size_t kMenuLayouts = 7;
const std::vector<GalleryLayout>& gallery() {
  static const std::vector<GalleryLayout> layouts{
      {"menu: a role=menu layer at the end of the page", {}},
      {"menu: a role=menu list in the member's row", {.menu = "row-role"}},
      {"menu: a list in the row that the button names by aria-controls", {.menu = "row-controls"}},
      {"menu: a plain dropdown list in the row", {.menu = "row-plain"}},
      {"menu: a plain dropdown list added at the end of the page", {.menu = "end-plain"}},
      {"menu: a list at the end of the page that the button names by aria-controls", {.menu = "end-controls"}},
      {"menu: a popover opened by popovertarget", {.menu = "popover"}},
      {"confirmation: a role=dialog modal div", {.confirm = "dialog-div"}},
      {"confirmation: a native dialog", {.confirm = "native"}},
      {"confirmation: a drawer kept in the page", {.confirm = "drawer"}},
      {"confirmation beside a consent banner", {.panel = "consent"}},
      {"menu in the row, confirmation beside a help panel", {.menu = "row-role", .panel = "help"}},
      {"plain menu at the end, a native dialog beside a consent banner",
       {.menu = "end-plain", .confirm = "native", .panel = "consent"}},
      {"dialogs beside a filters panel with an Apply button of its own", {.panel = "filters"}},
  };
  return layouts;
}

enum class Expect { done, refused, not_found };

struct GalleryRun {
  const char* what;
  std::string op;  // "remove" or "role"
  std::string email;
  std::string role;  // for "role"
  Expect expect;
};

// carol's changes are refused by every console of the gallery.
const std::vector<GalleryRun>& runs() {
  static const std::vector<GalleryRun> list{
      {"role change accepted", "role", "bob@example.com", "Admin", Expect::done},
      {"role change refused", "role", "carol@example.com", "User", Expect::refused},
      {"removal refused", "remove", "carol@example.com", "", Expect::refused},
      {"removal accepted", "remove", "bob@example.com", "", Expect::done},
      {"removal of a member not listed", "remove", "nobody@example.com", "", Expect::not_found},
  };
  return list;
}

// What every console records after the runs above, and the members it then keeps.
std::vector<std::string> asked() {
  return {"role bob@example.com Admin", "role carol@example.com User", "remove carol@example.com",
          "remove bob@example.com"};
}
std::vector<Member> kept() {
  std::vector<Member> out;
  for (const auto& m : ConsoleState::default_roster())
    if (m.email != "bob@example.com") out.push_back(m);
  return out;
}

class GalleryTest : public vellumgrid::tests::calendly::AgentConsoleTest {
protected:
  void SetUp() override {
    AgentConsoleTest::SetUp();
    // Two consoles per layout: one for the agent program, one for the older scripts.
    for (std::size_t i = 0; i < 2 * gallery().size(); ++i) {
      consoles_.push_back(std::make_unique<ConsoleState>());
      consoles_.back()->set_layout(gallery()[i % gallery().size()].layout);
      consoles_.back()->set_refused_members({"carol@example.com"});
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

  void expect_untouched_but_bob(ConsoleState& console) {
    EXPECT_EQ(console.changes(), asked());
    EXPECT_EQ(console.members(), kept());
  }

  std::vector<std::unique_ptr<ConsoleState>> consoles_;

  // Every run of the layouts [first, last) queued at once on the loopback backend, each
  // for the Calendly connection of its layout's console, and worked by one
  // `vellumgrid-agent run` (the program whose pauses and waits run 5 times faster, which
  // leaves a busy machine's page room for the 2 s that an absence must hold).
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
    for (std::size_t r = 0; r < runs().size(); ++r) {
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
                                       {"VG_AGENT_CLOCK_SCALE", "0.2"}}));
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
    SCOPED_TRACE(gallery()[l].name);
    for (std::size_t r = 0; r < runs().size(); ++r) {
      const auto& run = runs()[r];
      SCOPED_TRACE(run.what);
      const std::string id = "run-" + std::to_string(l) + "-" + std::to_string(r);
      ASSERT_TRUE(reported.count(id)) << agent.out();
      std::string expected;
      switch (run.expect) {
        case Expect::done: break;
        case Expect::refused:
          expected = run.op == "role" ? "Role for " + run.email + " not applied: the row shows 'Admin'"
                                      : "User " + run.email + " still appears after removal";
          break;
        case Expect::not_found: expected = "User with email " + run.email + " not found"; break;
      }
      EXPECT_EQ(reported[id], expected);
    }
    expect_untouched_but_bob(agent_console(l));
  }
}

void GalleryTest::run_older_scripts(std::size_t first, std::size_t last) {
  for (std::size_t l = first; l < last; ++l) {
    SCOPED_TRACE(gallery()[l].name);
    common::set_env("VELLUMGRID_CALENDLY_ADMIN_USERS_URL", page_of(gallery().size() + l));
    driver().get("about:blank");
    for (const auto& run : runs()) {
      SCOPED_TRACE(run.what);
      const json r = run.op == "role" ? this->run(cal::change_calendly_role(run.email, run.role, "gallery"))
                                      : this->run(cal::remove_calendly_user(run.email, "gallery"));
      switch (run.expect) {
        case Expect::done:
          EXPECT_EQ(r.value("status", json()), run.op == "role" ? "changed" : "removed") << r;
          EXPECT_EQ(r.value("verified", json()), true) << r;
          break;
        case Expect::refused:
          if (run.op == "role") {
            EXPECT_EQ(r.value("status", json()), "changed") << r;
            EXPECT_EQ(r.value("verified", json()), false) << r;
          } else {
            EXPECT_EQ(r.value("status", json()), "error") << r;
            EXPECT_EQ(r.value("error", json()), "User still present after removal attempt") << r;
          }
          break;
        case Expect::not_found:
          EXPECT_EQ(r.value("status", json()), "skipped") << r;
          EXPECT_EQ(r.value("reason", json()), "User not found in Calendly") << r;
          break;
      }
    }
    expect_untouched_but_bob(script_console(l));
  }
}

// The table in two halves, each a test of its own, so the halves can run side by side.
TEST_F(GalleryTest, MenusThroughTheAgentProgram) { run_workflows(0, kMenuLayouts); }
TEST_F(GalleryTest, ConfirmationsThroughTheAgentProgram) { run_workflows(kMenuLayouts, gallery().size()); }
TEST_F(GalleryTest, MenusThroughTheOlderScripts) { run_older_scripts(0, kMenuLayouts); }
TEST_F(GalleryTest, ConfirmationsThroughTheOlderScripts) { run_older_scripts(kMenuLayouts, gallery().size()); }

}  // namespace
