// The plan runner on a real headless Chromium against the console fixture, with the
// console's state kept by the loopback fixture server.
#include <gtest/gtest.h>

#include <algorithm>

#include "automation/planrunner.hpp"
#include "common/xpath.hpp"
#include "common/logging.hpp"
#include "console_fixture.hpp"
#include "support/web/browser_test.hpp"

namespace vellumgrid::automation {
namespace {
using common::xpath_literal;

using common::json;
using testing::ConsoleState;
using testing::Member;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Snippets as plan authors write them.
constexpr const char* kExtractPerCell =
    "rows = [[cell.text for cell in row.find_elements(By.TAG_NAME, 'td')]\n"
    "        for row in driver.find_elements(By.CSS_SELECTOR, 'table tbody tr')]\n";
// The browser walks the whole table inside one execute_script call, whereas kExtractPerCell goes
// back to the driver for each row and each cell. Python joins the adjacent literals into one
// JavaScript expression. With no matching row the result is an empty list, which is still a valid
// value for rows.
constexpr const char* kExtractOneScript =
    "rows = driver.execute_script(\n"
    "    \"return Array.from(document.querySelectorAll('#members tbody tr'))\"\n"
    "    \".map(r => Array.from(r.cells).map(c => c.innerText))\")\n";
constexpr const char* kParse =
    "def clean(text):\n"
    "    return ' '.join(text.split())\n"
    "\n"
    "def parse_user(cell_texts: list[str]) -> dict:\n"
    "    name, email, role = (clean(t) for t in cell_texts[:3])\n"
    "    return {'name': name, 'email': email.lower(), 'role': role, 'added_date': None}\n";
// Clicks Next and polls the page label with time.sleep until the next page shows.
constexpr const char* kPaginateWithSleep =
    "button = driver.find_element(By.CSS_SELECTOR, '#next')\n"
    "if button.get_attribute('disabled'):\n"
    "    has_next = False\n"
    "else:\n"
    "    label = driver.find_element(By.ID, 'page-label').text\n"
    "    button.click()\n"
    "    for _ in range(200):\n"
    "        time.sleep(0.02)\n"
    "        try:\n"
    "            if driver.find_element(By.ID, 'page-label').text != label:\n"
    "                break\n"
    "        except Exception:\n"
    "            pass\n"
    "    has_next = True\n";
// The same with the client's explicit waits and expected conditions.
constexpr const char* kPaginateWithWaits =
    "from selenium.webdriver.support.ui import WebDriverWait\n"
    "from selenium.webdriver.support import expected_conditions as EC\n"
    "\n"
    "button = WebDriverWait(driver, 5).until(EC.presence_of_element_located((By.CSS_SELECTOR, '#next')))\n"
    "if button.get_attribute('disabled') is not None:\n"
    "    result = False\n"
    "else:\n"
    "    button.click()\n"
    "    WebDriverWait(driver, 10, poll_frequency=0.05).until(EC.staleness_of(button))\n"
    "    WebDriverWait(driver, 10, poll_frequency=0.05).until(\n"
    "        EC.presence_of_element_located((By.ID, 'members')))\n"
    "    result = True\n";

// Keeps the order and any duplicates, so comparing two such lists also checks the order of the
// pages. A user without an email makes at() throw instead of being passed over.
std::vector<std::string> emails_of(const std::vector<json>& users) {
  std::vector<std::string> out;
  for (const auto& u : users) out.push_back(u.at("email").get<std::string>());
  return out;
}

// The expected side of the same comparison, taken from the server's state in its own order.
std::vector<std::string> emails_of(const std::vector<Member>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.email);
  return out;
}

// Asks the server's state rather than the page, so it shows what a run really changed. The match
// is exact, including letter case.
bool has_member(const ConsoleState& state, const std::string& email) {
  auto members = state.members();
  return std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.email == email; });
}

// Holds what the plan tests share: routes through which a ConsoleState answers the browser,
// builders for plans that fit the console's markup, and a capture of the runner's log. A test sets
// the clock, creates its state, calls serve, and then runs a plan through driver().
class PlanRunnerBrowser : public testsupport::BrowserTest {
protected:
  // The handlers keep a reference to the state, so it must outlive the requests of the test. Pages
  // are built from the state at the time of the request, which is why a page loaded after an
  // invitation or removal can show its effect.
  void serve(ConsoleState& state) {
    server().on("GET", "/console/users", [&state](const RecordedRequest& r) {
      std::map<std::string, std::string> query(r.query.begin(), r.query.end());
      return Reply::html(state.users_page(query));
    });
    server().on("GET", "/console/invite", [&state](const RecordedRequest& r) {
      std::map<std::string, std::string> query(r.query.begin(), r.query.end());
      return Reply::html(state.invite_page(query));
    });
    // The state returns the status first, but Reply::json takes the body first, so the two change
    // places here. The status the state picks is the one the page receives.
    server().on("POST", "/console/api/invite", [&state](const RecordedRequest& r) {
      auto [status, body] = state.invite(r.body);
      return Reply::json(body, status);
    });
    server().on("POST", "/console/api/remove", [&state](const RecordedRequest& r) {
      auto [status, body] = state.remove(r.body);
      return Reply::json(body, status);
    });
  }
  // The connection's default URL.
  std::string console() { return url("/console"); }
  // Gives the pauses in the plan's seconds, before scaling: a wait of 10 is listed as 10 whatever
  // the factor. The cast to a reference throws std::bad_cast if the current clock is not a
  // ScaledClock, so call use_scaled_clock first.
  std::vector<double> pauses() { return dynamic_cast<common::ScaledClock&>(common::clock()).pauses(); }
  // Returns the messages of the runner's own logger in order; a null level lets each level
  // through. It reads the fixture's capture, so lines from earlier runs in the same test are
  // included.
  std::vector<std::string> lines(const char* level = nullptr) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
      if (r.logger == kPlanRunnerLoggerName && (!level || r.level == level)) out.push_back(r.message);
    return out;
  }
  // Compares the whole message, not a part of it, so the expected text must be complete.
  bool logged(const std::string& line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  // The query is put into the template before it is expanded, so a brace in it would be read as a
  // format field. With console() as the default URL the address becomes .../console/users?page=1.
  // Parsing code is fixed to kParse, and a test that needs another one replaces it afterwards.
  GetUsersPlan users_plan(const std::string& extract, const std::string& paginate,
                          const std::string& query = "page=1") {
    GetUsersPlan plan;
    plan.start_url_template = "{connection[default_url]}/users?" + query;
    plan.extraction_code = extract;
    plan.parsing_code = kParse;
    plan.pagination_code = paginate;
    return plan;
  }
  // Describes the complete invitation flow: open the form, fill in the address, pick a role,
  // submit, read the verdict. Tests drop or change single fields to reach the other paths.
  AddUserPlan invite_plan() {
    AddUserPlan plan;
    plan.start_url_template = "{connection[default_url]}/invite";
    plan.add_button_selector = "#invite-open";
    plan.email_input_selector = "#invite-email";
    plan.role_selector = "#invite-role";
    plan.submit_button_selector = "#invite-send";
    plan.success_indicator_selector = ".flash.success";
    // Written in capitals although the console says "Invitation sent to ...", so the successful
    // runs also show that the comparison ignores case.
    plan.success_text_contains = "INVITATION SENT";
    plan.error_indicator_selector = ".flash.error";
    // The page shows its verdict after a request of its own: leave it time on a busy machine.
    plan.wait_after_submit_seconds = 10;
    return plan;
  }
  // Leaves has_confirmation_modal at its default of true, so a console that shows no modal needs a
  // plan with that flag switched off. The query selects the console's behaviour, such as delay=300
  // for a late modal.
  RemoveUserPlan remove_plan(const std::string& query = "page=1") {
    RemoveUserPlan plan;
    plan.start_url_template = "{connection[default_url]}/users?" + query;
    plan.row_selector = "#members tbody tr";
    plan.email_selector = "td.email";
    plan.delete_button_selector = "button.delete";
    plan.confirm_button_selector = "#confirm-remove";
    plan.success_indicator_selector = ".flash.success";
    // In order: pagination is on, the Next button's selector, the attribute that marks the last
    // page, and no page count selector.
    plan.pagination = PaginationConfig{true, "#next", "disabled", std::nullopt};
    plan.wait_after_delete_seconds = 10;  // as for invitations
    return plan;
  }

  // Spans the whole test. Tests that need the lines of a single case open a second capture inside
  // their loop.
  common::LogCapture capture;
};

// Covers the plain run: 23 members at 10 to a page make pages of 10, 10 and 3 rows, and the users
// must come back in the server's order.
TEST_F(PlanRunnerBrowser, GetUsersReadsEveryPage) {
  // At this factor the 10 second pause after opening takes 0.2 seconds of real time.
  use_scaled_clock(0.02);
  ConsoleState state(testing::numbered_members(23), 10);
  serve(state);

  auto users = execute_get_users_plan(driver(), users_plan(kExtractPerCell, kPaginateWithSleep), console());

  EXPECT_EQ(emails_of(users), emails_of(state.members()));
  // Index 22 is the last user, from the short third page. The None that kParse puts into
  // added_date arrives as a JSON null.
  EXPECT_EQ(users.at(22), (json{{"name", "Member 023"}, {"email", "member023@console.test"}, {"role", "Member"},
                                {"added_date", nullptr}}));
  EXPECT_EQ(lines().front(), "Navigating to " + console() + "/users?page=1");
  EXPECT_TRUE(logged("Found 10 user rows on page 2"));
  EXPECT_TRUE(logged("Found 3 user rows on page 3"));
  EXPECT_EQ(lines().back(), "Scraped 23 total users across 3 pages");
  // This snippet says "no next page" with has_next alone, which is no verdict: the run
  // ends all the same, with a warning.
  EXPECT_EQ(lines().at(lines().size() - 2), "pagination_code did not return has_next/result variable");
  // The only recorded pause is the one after opening. Turning two pages adds none, and the
  // snippet's own time.sleep calls do not pass through this clock.
  EXPECT_EQ(pauses(), std::vector<double>{10});
}

// Pairs the one-script extraction with the explicit waits, so the snippets import further client
// modules themselves and report through result instead of has_next.
TEST_F(PlanRunnerBrowser, GetUsersWithExplicitWaitsRetriesAnEmptyPage) {
  use_scaled_clock(0.02);
  ConsoleState state(testing::numbered_members(25), 10);
  serve(state);

  // Page 2 of this console shows no rows: it is tried three times and the run goes on.
  auto users = execute_get_users_plan(driver(), users_plan(kExtractOneScript, kPaginateWithWaits, "page=1&variant=empty"),
                                      console());

  auto expected = emails_of(state.members());
  // Drops indexes 10 to 19, which are members 11 to 20 on the empty page 2. That leaves 10 users
  // from page 1 and 5 from page 3.
  expected.erase(expected.begin() + 10, expected.begin() + 20);
  EXPECT_EQ(emails_of(users), expected);
  // After the opening pause of 10 there are two of 3, one for each announced retry. The third
  // empty attempt gives up without another pause.
  EXPECT_EQ(pauses(), (std::vector<double>{10, 3, 3}));
  EXPECT_EQ(lines("warning"), (std::vector<std::string>{"No rows found on page 2, retry 1/3",
                                                        "No rows found on page 2, retry 2/3",
                                                        "No rows found after 3 retries on page 2"}));
  // The empty page still counts as visited, hence 3 pages for 15 users.
  EXPECT_EQ(lines().back(), "Scraped 15 total users across 3 pages");
}

TEST_F(PlanRunnerBrowser, GetUsersStopsAfterTwoRepeatedPages) {
  use_scaled_clock(0.02);
  ConsoleState state(testing::numbered_members(40), 10);
  serve(state);

  // This console's pager never ends: past page 2 it shows page 2 again.
  auto users = execute_get_users_plan(
      driver(), users_plan(kExtractOneScript, kPaginateWithWaits, "page=1&variant=repeat"), console());

  // Pages 1 and 2 bring 20 different users. Pages 3 and 4 repeat page 2 and add nobody, which
  // brings the count of duplicate pages to its limit of 2, although 40 members exist.
  EXPECT_EQ(users.size(), 20u);
  EXPECT_TRUE(logged("Page 3 had no new users (duplicate page 1/2)"));
  EXPECT_TRUE(logged("Page 4 had no new users (duplicate page 2/2)"));
  EXPECT_EQ(lines().at(lines().size() - 2), "Stopping: 2 consecutive pages with all duplicates");
  EXPECT_EQ(lines().back(), "Scraped 20 total users across 4 pages");
}

// Snippet failures must surface as PlanExecutionError with a message naming the snippet at fault,
// whereas a template that cannot be expanded surfaces as PythonError.
TEST_F(PlanRunnerBrowser, GetUsersFailures) {
  use_scaled_clock(0.02);
  ConsoleState state(testing::numbered_members(3), 10);
  serve(state);
  struct Case {
    const char* name;
    std::string extract, parse;
    // Only the beginning is compared, because the client adds details of its own after messages
    // such as "no such element".
    std::string message_start;
  };
  // The first three cases raise inside the extraction snippet. The next two run to the end but
  // leave rows unset or make it a tuple, and the last extracts well but defines parse instead of
  // parse_user.
  const std::vector<Case> cases = {
      {"syntax error", "rows = [[c.text for c in driver.find_elements(By.TAG_NAME, 'td')]\n", kParse,
       "Failed to execute extraction_code: '[' was never closed (<extraction_code>, line 1)"},
      {"element not found", "rows = [[driver.find_element(By.CSS_SELECTOR, '#no-such-table').text]]\n", kParse,
       "Failed to execute extraction_code: Message: no such element: Unable to locate element"},
      {"explicit wait times out",
       "from selenium.webdriver.support.ui import WebDriverWait\n"
       "from selenium.webdriver.support import expected_conditions as EC\n"
       "WebDriverWait(driver, 0.3, poll_frequency=0.05).until(\n"
       "    EC.presence_of_element_located((By.CSS_SELECTOR, '.never')), 'table did not load')\n"
       "rows = []\n",
       kParse, "Failed to execute extraction_code: Message: table did not load"},
      {"rows unset", "cells = driver.find_elements(By.TAG_NAME, 'td')\n", kParse,
       "Failed to execute extraction_code: extraction_code must assign results to 'rows' variable"},
      {"rows not a list", "rows = driver.find_elements(By.TAG_NAME, 'tr')[1:]\nrows = tuple(rows)\n", kParse,
       "Failed to execute extraction_code: 'rows' must be a list, not tuple"},
      {"no parse_user", kExtractOneScript, "def parse(cell_texts):\n    return {}\n",
       "Failed to compile parsing_code: parsing_code must define a 'parse_user' function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GetUsersPlan plan = users_plan(c.extract, kPaginateWithWaits);
    plan.parsing_code = c.parse;
    try {
      execute_get_users_plan(driver(), plan, console());
      // ADD_FAILURE records the miss and lets the remaining cases run, where FAIL would leave the
      // test.
      ADD_FAILURE() << "no error";
    } catch (const PlanExecutionError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message_start.size()), c.message_start) << e.what();
    }
  }

  // A template field the runner does not supply: the formatting error itself, and the
  // browser stays where it was.
  const auto before = server().requests_to("/console/users").size();
  // The three templates fail in different ways: attribute access on a dict, an unknown name, and a
  // positional field with no positional argument.
  for (const char* tmpl : {"{connection.default_url}/users", "{tenant_url}/users", "{}/users"}) {
    GetUsersPlan plan = users_plan(kExtractOneScript, kPaginateWithWaits);
    plan.start_url_template = tmpl;
    EXPECT_THROW(execute_get_users_plan(driver(), plan, console()), PythonError) << tmpl;
  }
  // An unchanged request count proves that expansion fails before any navigation to the user list.
  EXPECT_EQ(server().requests_to("/console/users").size(), before);
}

// The role's text ends up in an XPath expression, so the list covers a plain name, an apostrophe,
// double quotes, and both together, which no single quoted literal can hold.
TEST_F(PlanRunnerBrowser, AddUserPicksRolesWithQuotes) {
  use_scaled_clock(0.05);
  const std::vector<std::string> roles = {"Member", "Admin", "Owner's Delegate", "\"Super\" User",
                                          "Ops 'Night' \"Shift\""};
  ConsoleState state({}, 10, roles);
  serve(state);

  int n = 0;
  for (const auto& role : roles) {
    SCOPED_TRACE(role);
    // The counter rises before use, so addresses run from invitee1 to invitee5. A fresh address
    // for each role keeps the console from refusing a repeated member.
    const std::string email = "invitee" + std::to_string(++n) + "@console.test";
    EXPECT_EQ(execute_add_user_plan(driver(), invite_plan(), email, role, console()), (json{{"success", true}}));
    auto members = state.members();
    ASSERT_FALSE(members.empty());
    // New members are appended, so the last one belongs to this round, and its name is the part of
    // the address before the @. The assertion above is needed because back() on an empty vector is
    // undefined.
    EXPECT_EQ(members.back(), (Member{"invitee" + std::to_string(n), email, role}));
    EXPECT_TRUE(logged("Selecting role: " + role));
    EXPECT_TRUE(logged("User added successfully: " + email));
  }

  // A role that would rewrite the expression if pasted in matches no option at all, and
  // nothing is submitted.
  auto result = execute_add_user_plan(driver(), invite_plan(), "intruder@console.test",
                                      std::string("x') or contains(text(), 'Admin"), console());
  EXPECT_EQ(result["success"], false);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(result["error"].get<std::string>().rfind("Element not found: ", 0), 0u) << result.dump();
  EXPECT_FALSE(has_member(state, "intruder@console.test"));

  // The literals keep their exact value in the browser's own XPath engine.
  for (const std::string text : {"Owner's", "\"Super\"", "Ops 'Night' \"Shift\"", "'\"", "a\"]|//*[\"b'",
                                 "x') or contains(text(), 'Admin", "$x & <y>\n`z`"}) {
    // The literal is passed as a script argument, so JavaScript quoting plays no part. Evaluated
    // as an XPath expression of string type, it must yield the original text.
    json value = driver().execute_script(
        "return document.evaluate(arguments[0], document, null, XPathResult.STRING_TYPE, null).stringValue",
        json::array({xpath_literal(text)}));
    EXPECT_EQ(value, text);
  }
}

// An invitation that fails comes back as a result with success false and an error text instead of
// an exception. The cases differ from invite_plan only in what their change function edits.
TEST_F(PlanRunnerBrowser, AddUserOutcomes) {
  use_scaled_clock(0.05);
  ConsoleState state({{"Taken", "taken@console.test", "Member"}}, 10, {"Member", "Admin"});
  serve(state);
  struct Case {
    const char* name;
    std::function<void(AddUserPlan&)> change;
    std::string email;
    std::optional<std::string> role;
    json expected;  // the whole result, or only its success flag and error prefix
    // An empty prefix means the whole result is compared with expected. The default lets cases
    // without a prefix end their initializer early.
    std::string error_prefix = {};
    bool error_logged = false;
  };
  const std::vector<Case> cases = {
      {"only the required selectors",
       [](AddUserPlan& p) {
         // Without an add button the form must already be open, hence open=1 in the address. A
         // role is still passed, and its missing selector must not make the run fail; neither must
         // the missing success indicator.
         p.add_button_selector.reset();
         p.role_selector.reset();
         p.success_indicator_selector.reset();
         p.start_url_template = "{connection[default_url]}/invite?open=1";
       },
       "plain@console.test", std::string("Admin"), json{{"success", true}}},
      {"error indicator text, trimmed", [](AddUserPlan&) {}, "taken@console.test", std::nullopt,
       json{{"success", false}, {"error", "taken@console.test is already a member"}}},
      {"success text does not match",
       [](AddUserPlan& p) { p.success_text_contains = "welcome aboard"; }, "other@console.test", std::nullopt,
       json{{"success", false},
            {"error", "Success indicator found but text doesn't match: Invitation sent to other@console.test"}}},
      {"no success and no error element",
       [](AddUserPlan& p) {
         // Neither selector fits the console's verdict elements, so the run can only report that
         // no success indicator appeared, whatever the server did with the request.
         p.success_indicator_selector = ".flash.done";
         p.error_indicator_selector = ".flash.failed";
       },
       "third@console.test", std::nullopt,
       json{{"success", false}, {"error", "Success indicator not found after submit"}}},
      {"e-mail input never appears", [](AddUserPlan& p) { p.email_input_selector = "#email-field"; },
       "late@console.test", std::nullopt, json{{"success", false}}, "Timeout waiting for element: "},
      {"role option missing", [](AddUserPlan&) {}, "fourth@console.test", std::string("Auditor"),
       json{{"success", false}}, "Element not found: "},
      {"start address that cannot be built",
       [](AddUserPlan& p) { p.start_url_template = "{connection.default_url}/invite"; }, "fifth@console.test",
       std::nullopt, json{{"success", false}, {"error", "'dict' object has no attribute 'default_url'"}}, "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan is built anew for each case so that edits do not carry over. The console's state
    // does carry over, which is why each case has its own address.
    AddUserPlan plan = invite_plan();
    c.change(plan);
    // Limits the records to this case; the fixture's capture would also hold error lines from
    // earlier ones.
    common::LogCapture local;
    json result = execute_add_user_plan(driver(), plan, c.email, c.role, console());
    if (c.error_prefix.empty()) {
      EXPECT_EQ(result, c.expected);
    } else {
      EXPECT_EQ(result["success"], false);
      EXPECT_EQ(result["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << result.dump();
    }
    bool error_line = false;
    // Ordinary refusals and timeouts must not log at error level. Only the start address that
    // cannot be built is expected to.
    for (const auto& r : local.records()) error_line |= r.level == "error";
    EXPECT_EQ(error_line, c.error_logged);
  }
  // Checks the server as well as the returned results: the reported success added a member, and
  // the form whose input was not found added nobody.
  EXPECT_TRUE(has_member(state, "plain@console.test"));
  EXPECT_FALSE(has_member(state, "late@console.test"));
}

// With 10 rows to a page, member 12 is the second row of page 2, so the run has to turn one page
// before it finds the row.
TEST_F(PlanRunnerBrowser, RemoveUserFoundOnPageTwo) {
  use_scaled_clock(0.2);  // the 5 s confirm wait takes 1 s of real time
  ConsoleState state(testing::numbered_members(15), 10);
  serve(state);

  // The confirmation modal opens 300 ms after the delete click, later than the pause
  // after the click; the address is given in other letter case than the table shows.
  json result = execute_remove_user_plan(driver(), remove_plan("page=1&delay=300"), "Member012@Console.TEST", console());

  EXPECT_EQ(result, (json{{"success", true}}));
  EXPECT_FALSE(has_member(state, "member012@console.test"));
  EXPECT_EQ(state.members().size(), 14u);
  // Comparing the complete list fixes the order of the steps and shows that the address is logged
  // as it was given, not in lower case.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Navigating to " + console() + "/users?page=1&delay=300",
                         "Searching for user Member012@Console.TEST on page 1",
                         "Searching for user Member012@Console.TEST on page 2",
                         "Found user Member012@Console.TEST, clicking delete button",
                         "Confirming deletion in modal",
                         "User removed successfully: Member012@Console.TEST",
                     }));
  // Opening, page turn, after the delete click, the plan's wait; the confirm wait polls
  // in between.
  auto p = pauses();
  // The number of polls while waiting for the modal depends on timing, so only the first three
  // pauses and the last are fixed. The size is asserted first because the checks below need those
  // entries.
  ASSERT_GE(p.size(), 4u);
  EXPECT_EQ(p.at(0), 2);
  EXPECT_EQ(p.at(1), 2);
  EXPECT_EQ(p.at(2), 1);
  EXPECT_EQ(p.back(), 10);
}

TEST_F(PlanRunnerBrowser, RemoveUserRefusesBeforeClickingWhenTheConfirmButtonIsUnknown) {
  use_scaled_clock(0.05);
  ConsoleState state(testing::numbered_members(5), 10);
  serve(state);
  // On this console the delete button removes at once: a click here would already
  // remove the user while the run reports a failure.
  RemoveUserPlan plan = remove_plan("page=1&confirm=none");
  // The modal flag stays on, so the plan now promises a confirmation it has no selector for.
  plan.confirm_button_selector.reset();

  json result = execute_remove_user_plan(driver(), plan, "member003@console.test", console());

  EXPECT_EQ(result, (json{{"success", false}, {"error", "Confirmation modal enabled but no confirm button selector"}}));
  EXPECT_TRUE(has_member(state, "member003@console.test"));
  // No removal request reached the server, so the refusal came before the delete click and not
  // after it.
  EXPECT_TRUE(server().requests_to("/console/api/remove").empty());

  // Without a modal the same console removes the user.
  plan.has_confirmation_modal = false;
  EXPECT_EQ(execute_remove_user_plan(driver(), plan, "member003@console.test", console()), (json{{"success", true}}));
  EXPECT_FALSE(has_member(state, "member003@console.test"));
}

// The 25 members fill three pages. Comparing the number of searched pages with the error shows how
// far a run got before it failed.
TEST_F(PlanRunnerBrowser, RemoveUserFailures) {
  use_scaled_clock(0.05);
  ConsoleState state(testing::numbered_members(25), 10);
  serve(state);
  struct Case {
    const char* name;
    std::string query;
    std::function<void(RemoveUserPlan&)> change;
    std::string email;
    std::string error_prefix;
    // Counted from the "Searching for user" lines, of which the runner writes one for each page it
    // looks at.
    int pages_searched;
  };
  // member015 is on page 2, so it cannot be found without pagination. The case with a leading
  // blank expects two blanks in its error, one from the message and one from the address, because
  // the address is not trimmed.
  const std::vector<Case> cases = {
      {"not in the list: the search stops at the disabled Next", "page=1", [](RemoveUserPlan&) {},
       "nobody@console.test", "User with email nobody@console.test not found in list", 3},
      {"an address with a leading blank matches nothing", "page=1", [](RemoveUserPlan&) {},
       " member001@console.test", "User with email  member001@console.test not found in list", 3},
      {"no pagination: page 1 only", "page=1", [](RemoveUserPlan& p) { p.pagination.reset(); },
       "member015@console.test", "User with email member015@console.test not found in list", 1},
      {"modal never opens", "page=1&confirm=never", [](RemoveUserPlan&) {}, "member002@console.test",
       "Timeout waiting for element: ", 1},
      {"no delete button in the row", "page=1", [](RemoveUserPlan& p) { p.delete_button_selector = "button.remove"; },
       "member004@console.test", "Element not found: ", 1},
      {"success indicator missing", "page=1&confirm=none",
       [](RemoveUserPlan& p) {
         // This console deletes at the click, so the user is gone although the run reports failure
         // for want of its indicator.
         p.has_confirmation_modal = false;
         p.success_indicator_selector = ".flash.removed";
       },
       "member005@console.test", "Success indicator not found after deletion", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveUserPlan plan = remove_plan(c.query);
    c.change(plan);
    common::LogCapture local;
    json result = execute_remove_user_plan(driver(), plan, c.email, console());
    EXPECT_EQ(result["success"], false);
    // value() supplies an empty string when error is absent, so a result without one fails the
    // check instead of throwing.
    EXPECT_EQ(result.value("error", std::string()).rfind(c.error_prefix, 0), 0u) << result.dump();
    int searched = 0;
    // The comparison yields 0 or 1, which adds up to the number of matching lines.
    for (const auto& r : local.records()) searched += r.message.rfind("Searching for user ", 0) == 0;
    EXPECT_EQ(searched, c.pages_searched);
  }
  // Only the case without a success indicator got as far as removing someone.
  EXPECT_EQ(state.members().size(), 24u);
  EXPECT_FALSE(has_member(state, "member005@console.test"));
}

}  // namespace
}  // namespace vellumgrid::automation
