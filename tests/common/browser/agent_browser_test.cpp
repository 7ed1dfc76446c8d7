// The agent-browser functions in real headless Chromium: what snapshots list, how
// references hold, the text form and lookups, "click" and "eval" with their limits,
// screenshots, and the process's own browser that starts on first use and ends with
// the process.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <set>
#include <sstream>

#include "common/browser/agent_browser.hpp"
#include "common/browser/procs.hpp"
#include "common/env.hpp"
#include "common/fsutil.hpp"
#include "common/process.hpp"
#include "support/web/browser_test.hpp"

namespace agent = vellumgrid::common::browser;
namespace common = vellumgrid::common;
namespace fs = std::filesystem;
using common::json;
using vellumgrid::testsupport::BrowserTest;

namespace {

template <class Awaitable>
json run(Awaitable&& awaitable) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::forward<Awaitable>(awaitable), boost::asio::use_future);
  io.run();
  return done.get();
}

json snapshot() { return run(agent::take_snapshot()); }
json command(const std::string& verb, const std::string& arg, double timeout = 15) {
  return run(agent::run_agent_browser({verb, arg}, timeout));
}

std::vector<std::pair<std::string, std::string>> roles_and_names(const json& snap) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : snap.at("elements")) out.emplace_back(e.at("role"), e.at("name"));
  return out;
}

std::string ref_named(const json& snap, const std::string& name) {
  for (const auto& e : snap.at("elements"))
    if (e.at("name") == name) return e.at("ref");
  return {};
}

class AgentBrowserTest : public BrowserTest {
protected:
  void SetUp() override {
    BrowserTest::SetUp();
    agent::set_agent_browser_manager(&browser());
    driver().get(url("/agent_browser/page.html"));
  }
  void TearDown() override {
    agent::set_agent_browser_manager(nullptr);
    BrowserTest::TearDown();
  }
};

TEST_F(AgentBrowserTest, SnapshotListsVisibleInteractiveElementsWithLastingRefs) {
  const json first = snapshot();
  EXPECT_EQ(first["title"], "Agent page");
  EXPECT_FALSE(first.contains("error"));
  EXPECT_EQ(roles_and_names(first), (std::vector<std::pair<std::string, std::string>>{
                                        {"searchbox", "Search people"},
                                        {"button", "Save"},
                                        {"button", "Save all"},
                                        // Drawn, so shown: aria-hidden hides it from a screen reader only.
                                        {"button", "Behind"},
                                        {"button", "Close"},
                                        {"link", "Top link"},
                                        {"menuitem", "Change Role"},
                                        {"button", "Say \"hi\" there \\ back"},
                                        {"row", "Name Email"},
                                        {"row", "Bob bob@example.com"},
                                    }));
  // Table rows carry their cells' texts and their table's header texts.
  const json& bob_row = first["elements"].back();
  EXPECT_EQ(bob_row["cells"], json::array({"Bob", "bob@example.com"}));
  EXPECT_EQ(bob_row["headers"], json::array({"Name", "Email"}));
  std::set<std::string> refs;
  for (const auto& e : first["elements"]) refs.insert(e["ref"].get<std::string>());
  EXPECT_EQ(refs.size(), first["elements"].size());

  // The same elements keep their references; a new one gets a reference never given out.
  command("eval", "document.body.append(Object.assign(document.createElement('button'), {textContent: 'Late'}))");
  const json second = snapshot();
  ASSERT_EQ(second["elements"].size(), first["elements"].size() + 1);
  for (std::size_t i = 0; i < first["elements"].size(); ++i)
    EXPECT_EQ(second["elements"][i]["ref"], first["elements"][i]["ref"]);
  EXPECT_EQ(refs.count(ref_named(second, "Late")), 0u);

  // After a reload the page's elements get references of their own, not the old ones.
  driver().get(url("/agent_browser/page.html"));
  const json third = snapshot();
  for (const auto& e : third["elements"]) EXPECT_EQ(refs.count(e["ref"].get<std::string>()), 0u) << e;
}

// Rows give their cells and the header cells over them as columns: a cell spanning n
// columns is its text and n - 1 nulls. Rows that cannot be placed give no cells, tables
// without a header row no headers. The header is the last row of <thead>, or of a table
// of header rows drawn right above; filter fields, section headings and footers are no
// header, and columns after the last header cell are unlabelled. A row drawn in two
// tables side by side is one row; header, footer and filter rows and the pinned part are
// no items of the list.
TEST_F(AgentBrowserTest, TableRowsGiveTheirColumns) {
  driver().get(url("/agent_browser/tables.html"));
  const json snap = snapshot();
  const json null = nullptr;
  const json empty = json::array();
  struct Case {
    std::string row;
    json cells, headers;
    bool item = true;
  };
  const json spans = {"Name", null, "Email", "Role"};
  const json team = {"Team", "Member", "Email"};
  const json aria = {"Name", null, "Email"};
  const json member = {"Name", "Email"};
  const json nick = {"Nick", "Mail", ""};
  const Case cases[] = {
      {"Name Email Role", spans, spans, false},
      {"AO Ada Owner ada@example.com Owner", {"AO", "Ada Owner", "ada@example.com", "Owner"}, spans},
      {"Pending invitation User", {"Pending invitation", null, null, "User"}, spans},
      {"Blue Cy cy@example.com", {"Blue", "Cy", "cy@example.com"}, team},
      {"Di di@example.com", empty, team},  // Blue reaches down into it
      {"Red Ed ed@example.com", {"Red", "Ed", "ed@example.com"}, team},
      {"Member", {"Member", null}, member, false},
      {"Fay fay@example.com", {"Fay", "fay@example.com"}, member},
      {"Gil gil@example.com", {"Gil", "gil@example.com"}, empty},
      {"HI Hal hal@example.com", {"HI", "Hal", "hal@example.com"}, aria},
      {"Ivy (pending) ivy@example.com", {"Ivy (pending)", null, "ivy@example.com"}, aria},
      {"Jo jo@example.com", empty, aria},  // the page places it from the second column on
      {"Nick Mail", {"Nick", "Mail"}, {"Nick", "Mail"}, false},
      {"Staff", {"Staff", null, null}, nick, false},
      {"Kim kim@example.com Edit", {"Kim", "kim@example.com", "Edit"}, nick},
      {"Nick Mail Tools", {"Nick", "Mail", "Tools"}, nick, false},
      // The header may lack a cell over the selection box: nothing is labelled.
      {"Lu lu@example.com", {"", "Lu", "lu@example.com"}, {"Who", "Address"}},
      {"Mo mo@example.com", {"Mo", "mo@example.com"}, {"Person", "Inbox"}},
      {"Nia", empty, empty, false},
      {"nia@example.com Pro", {"Nia", "nia@example.com", "Pro"}, {"Label", "Mailbox", "Plan"}},
      {"oz@example.com Free", {"Oz", "oz@example.com", "Free"}, {"Label", "Mailbox", "Plan"}},
      // Two lists side by side that label a column alike are not one row in parts.
      {"pa@example.com", {"pa@example.com"}, {"Inbox"}},
      {"pb@example.com", {"pb@example.com"}, {"Inbox"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const json* found = nullptr;
    for (const auto& e : snap.at("elements"))
      if (e.at("role") == "row" && e.at("name") == c.row) found = &e;
    ASSERT_TRUE(found) << snap.dump();
    EXPECT_EQ(found->at("cells"), c.cells);
    EXPECT_EQ(found->at("headers"), c.headers);
    EXPECT_EQ(found->value("item", true), c.item);
  }
}

TEST_F(AgentBrowserTest, TextFormFindsElementsByTheirWholeVisibleText) {
  const json snap = snapshot();
  const std::string text = agent::snapshot_text(snap);
  EXPECT_NE(text.find("- button \"Save\" [ref=" + ref_named(snap, "Save") + "]\n"), std::string::npos) << text;

  struct Case {
    std::string label;
    std::string want;  // the element's name, or "" for none
  };
  for (const Case& c : std::vector<Case>{
           {"Save", "Save"},
           {"  Save all ", "Save all"},
           {"Say \"hi\" there \\ back", "Say \"hi\" there \\ back"},
           {"Change Role", "Change Role"},
           {"Close", "Close"},
           {"save", ""},
           {"Sav", ""},
           {"Hidden", ""},
           {"Ghost", ""},
           {"Behind", "Behind"},
           {"Plain heading", ""},
           {"", ""},
       }) {
    SCOPED_TRACE(c.label);
    const auto ref = agent::find_ref_by_text(text, c.label);
    if (c.want.empty()) {
      EXPECT_FALSE(ref) << *ref;
    } else {
      ASSERT_TRUE(ref);
      EXPECT_EQ(*ref, ref_named(snap, c.want));
    }
  }
  EXPECT_EQ(agent::snapshot_text(json{{"error", "x"}, {"elements", json::array()}}), "");
}

TEST_F(AgentBrowserTest, ClickActsOnTheReferencedElementOnly) {
  const json snap = snapshot();
  EXPECT_EQ(command("click", ref_named(snap, "Save")), (json{{"success", true}, {"output", ""}, {"error", nullptr}}));
  EXPECT_EQ(command("eval", "document.getElementById('clicks').textContent")["output"], "1");

  command("eval", "document.getElementById('save').remove()");
  const json gone = command("click", ref_named(snap, "Save"));
  EXPECT_EQ(gone["success"], false);
  EXPECT_NE(gone["error"].get<std::string>().find("No element " + ref_named(snap, "Save")), std::string::npos) << gone;

  for (const auto& bad : {std::vector<std::string>{"click", "e1\"], body, [x=\""},
                          std::vector<std::string>{"type", "e1"},
                          std::vector<std::string>{"click"}}) {
    const json r = run(agent::run_agent_browser(bad, 5));
    EXPECT_EQ(r["success"], false) << r;
    EXPECT_TRUE(r["error"].is_string() && !r["error"].get<std::string>().empty()) << r;
  }
  EXPECT_EQ(command("eval", "document.getElementById('clicks').textContent")["output"], "1");
}

TEST_F(AgentBrowserTest, EvalGivesWhatTheScriptReturned) {
  struct Case {
    std::string script;
    json output;  // null: the command fails
  };
  for (const Case& c : std::vector<Case>{
           {"'clicked'", "clicked"},
           {"(() => { return 'no_dialog'; })();", "no_dialog"},
           {"6 * 7", "42"},
           {"({a: [1, 'x']})", "{\"a\": [1, \"x\"]}"},
           {"undefined", ""},
           {"new Promise(r => setTimeout(() => r('later'), 50))", "later"},
           {"(() => { throw new Error('page says no'); })()", nullptr},
           {"this is not javascript", nullptr},
       }) {
    SCOPED_TRACE(c.script);
    const json r = command("eval", c.script);
    if (c.output.is_null()) {
      EXPECT_EQ(r["success"], false);
      EXPECT_EQ(r["output"], "");
      EXPECT_FALSE(r["error"].get<std::string>().empty());
    } else {
      EXPECT_EQ(r, (json{{"success", true}, {"output", c.output}, {"error", nullptr}}));
    }
  }
  EXPECT_NE(command("eval", "(() => { throw new Error('page says no'); })()")["error"].get<std::string>().find("page says no"),
            std::string::npos);
}

TEST_F(AgentBrowserTest, EvalStopsAtItsTimeLimit) {
  const json r = command("eval", "new Promise(() => {})", 0.5);
  EXPECT_EQ(r, (json{{"success", false}, {"output", ""}, {"error", "eval timed out after 0.5 seconds"}}));
  // The limit was for that command only.
  EXPECT_EQ(command("eval", "new Promise(r => setTimeout(() => r('done'), 800))", 5)["output"], "done");
}

TEST_F(AgentBrowserTest, ScreenshotWritesAPngOrSaysWhyNot) {
  const std::string path = (temp_dir() / "shot.png").string();
  EXPECT_EQ(run(agent::capture_screenshot(path)), (json{{"path", path}}));
  EXPECT_EQ(common::read_file(path).value_or("").rfind("\x89PNG", 0), 0u);

  const json r = run(agent::capture_screenshot((temp_dir() / "missing" / "shot.png").string()));
  EXPECT_TRUE(r.contains("error")) << r;
}

// The process's own browser: a program that takes two snapshots starts one browser on
// the shared profile and leaves nothing running when it ends.
TEST(AgentBrowserProcessTest, OneBrowserFromFirstUseToTheEndOfTheProcess) {
  vellumgrid::testsupport::test_environment();
  vellumgrid::testsupport::TempDir home("agent-probe");
  common::set_env("VELLUMGRID_HOME_DIR", home.path().string());
  common::set_env("VELLUMGRID_BROWSER_HEADLESS", "1");
  common::RunOptions options;
  options.timeout_seconds = 120;
  const auto result = common::run_process({VG_AGENT_BROWSER_PROBE}, options);
  common::unset_env("VELLUMGRID_BROWSER_HEADLESS");
  common::unset_env("VELLUMGRID_HOME_DIR");

  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  std::istringstream out(result.out);
  std::string word;
  long first_group = 0, second_group = 0;
  out >> word >> first_group >> second_group;
  EXPECT_EQ(word, "groups");
  EXPECT_GT(first_group, 0);
  EXPECT_EQ(first_group, second_group);
  EXPECT_TRUE(fs::is_directory(home.path() / "browser-profile"));
  EXPECT_TRUE(vellumgrid::testsupport::processes_using_profile(home.path() / "browser-profile").empty());
  EXPECT_TRUE(common::browser::procs::running_members(static_cast<pid_t>(first_group)).empty());
}

}  // namespace
