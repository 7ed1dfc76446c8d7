// The get-users run's stop rules, retries, de-duplication and snippet failures, with the
// pages played by a small Python module instead of a browser. The only WebDriver call,
// the opening navigation, goes to a loopback server standing in for chromedriver.
#include <gtest/gtest.h>

#include "automation/planrunner.hpp"
#include "automation/python_bridge_detail.hpp"
#include "common/browser/webdriver.hpp"
#include "common/clock.hpp"
#include "common/logging.hpp"
#include "support/web/fixture_server.hpp"

namespace vellumgrid::automation {
namespace {

namespace py = pybind11;
using common::json;

// The pages a plan walks through: `pages.rows()` gives the current page's rows (a page
// may list several answers, one per extraction attempt), `pages.turn()` moves on.
constexpr const char* kPagesModule = R"PY(
import sys, types
pages = types.ModuleType("pages")
pages.book = []
pages.index = 0
pages.attempt = 0
def rows():
    page = pages.book[pages.index]
    if page and isinstance(page[0], tuple):  # one answer per attempt
        answer = page[min(pages.attempt, len(page) - 1)]
        pages.attempt += 1
        return list(answer)
    return page
def turn():
    pages.index += 1
    pages.attempt = 0
    return pages.index < len(pages.book)
pages.rows = rows
pages.turn = turn
sys.modules["pages"] = pages
)PY";

// A snippet hands its result over through a variable, here rows. Each call of pages.rows() uses up
// one answer of a page that lists several, so every retry sees the next one.
constexpr const char* kExtract = "import pages\nrows = pages.rows()\n";
// Only the name has its blanks collapsed ("Ann  Lee" becomes "Ann Lee"); the e-mail stays as it
// came, so " a@x" and "a@x" remain different users. Unpacking raises for a row that does not have
// exactly two cells.
constexpr const char* kParse =
    "def clean(text):\n"
    "    return ' '.join(text.split())\n"
    "def parse_user(cell_texts):\n"
    "    name, email = cell_texts\n"
    "    return {'name': clean(name), 'email': email, 'role': 'member', 'added_date': None}\n";
// turn() moves to the next page before it reports, and result is false once the index has run past
// the last page.
constexpr const char* kTurn = "import pages\nresult = pages.turn()\n";

// Each test fills the page book, runs execute_get_users_plan and then compares the users, the log
// lines, the recorded pauses or the opened addresses. The clock is a fake, so the pauses are
// recorded and can be checked exactly.
class GetUsersRules : public ::testing::Test {
protected:
  void SetUp() override {
    // The path contains the id given to session below. A null value is WebDriver's normal answer
    // to a navigation, whatever address was asked for, so tests can pass a base as short as "u".
    server.on("POST", "/session/rules/url", [](const testsupport::RecordedRequest&) {
      return testsupport::Reply::json(R"({"value": null})");
    });
    // Python may only be called while the interpreter lock is held; it is given back when SetUp
    // returns. Executing the module text again puts a fresh pages module into sys.modules, so no
    // book or position is left over from an earlier test.
    py::gil_scoped_acquire gil;
    py::exec(kPagesModule);
  }
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    // The navigation request carries the address in its JSON body, so this shows the start URL
    // after its template was filled in.
    for (const auto& r : server.requests_to("/session/rules/url")) out.push_back(json::parse(r.body).at("url"));
    return out;
  }
  // Takes the book as a Python expression. Page index and attempt go back to zero, which lets one
  // test play several books in a row.
  void set_book(const char* python_list) {
    py::gil_scoped_acquire gil;
    py::module_ pages = py::module_::import("pages");
    pages.attr("book") = py::eval(python_list);
    pages.attr("index") = 0;
    pages.attr("attempt") = 0;
  }
  GetUsersPlan plan(const std::string& extract = kExtract, const std::string& parse = kParse,
                    std::optional<std::string> turn = std::string(kTurn)) {
    GetUsersPlan p;
    p.start_url_template = "{connection[default_url]}/members";
    p.extraction_code = extract;
    p.parsing_code = parse;
    p.pagination_code = std::move(turn);
    return p;
  }
  std::vector<std::string> emails(const std::vector<json>& users) {
    std::vector<std::string> out;
    // A user without an e-mail would show up as "?" instead of vanishing from the comparison.
    for (const auto& u : users) out.push_back(u.value("email", std::string("?")));
    return out;
  }
  // Without a level, lines of every level are returned; lines from other loggers are left out
  // either way.
  std::vector<std::string> lines(const char* level = nullptr) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
      if (r.logger == kPlanRunnerLoggerName && (!level || r.level == level)) out.push_back(r.message);
    return out;
  }

  // The order of these members matters. session needs the URL of a server already built, and
  // clock_guard needs fake_clock. Destruction runs in reverse, so the guard goes before the clock
  // it refers to.
  testsupport::FixtureServer server;
  common::browser::Session session{server.url(""), "rules"};
  common::FakeClock fake_clock;
  common::ClockGuard clock_guard{fake_clock};
  common::LogCapture capture;
};

TEST_F(GetUsersRules, StopRules) {
  struct Case {
    const char* name;
    const char* book;
    // A missing and an empty snippet both mean a single page. Otherwise a true has_next or a true
    // result is enough to go on. A false has_next without any result counts as no verdict, while a
    // false has_next with a false result is an ordinary last page.
    std::optional<std::string> turn;
    std::vector<std::string> emails;
    std::string last_stop_line;  // the line just before "Scraped ..."
    std::string scraped;
  };
  // This snippet claims a next page without turning, so the same page is read again. The first
  // reading adds its users, and the second and third bring only duplicates, which ends the run
  // after 3 pages.
  const std::string always_next = "has_next = True\n";
  // The stop rule counts consecutive pages that have rows but no new user. In the case where a new
  // user restarts the count, pages 1 to 5 give counts of 0, 1, 0, 1, 2, so the run stops there and
  // c@x on page 6 is never read. An empty page also sets the count to 0: there the counts are 0,
  // 1, 0, 1, 0 and the run reaches c@x. Rows without an e-mail are not new users, so a page
  // holding only those adds to the count.
  const std::vector<Case> cases = {
      {"one page without pagination code", "[[['A', 'a@x'], ['B', 'b@x']], [['C', 'c@x']]]", std::nullopt,
       {"a@x", "b@x"}, "No pagination code provided, done scraping", "Scraped 2 total users across 1 pages"},
      {"empty pagination code reads one page", "[[['A', 'a@x']], [['C', 'c@x']]]", std::string(),
       {"a@x"}, "No pagination code provided, done scraping", "Scraped 1 total users across 1 pages"},
      {"last page", "[[['A', 'a@x']], [['B', 'b@x']]]", std::string(kTurn), {"a@x", "b@x"},
       "No more pages after page 2", "Scraped 2 total users across 2 pages"},
      {"pager that does not move: two duplicate pages stop the run", "[[['A', 'a@x'], ['B', 'b@x']]]",
       always_next, {"a@x", "b@x"}, "Stopping: 2 consecutive pages with all duplicates",
       "Scraped 2 total users across 3 pages"},
      {"a page with a new user starts the duplicate count again",
       "[[['A', 'a@x']], [['A', 'a@x']], [['A', 'a@x'], ['B', 'b@x']], [['B', 'b@x']], [['A', 'a@x']],"
       " [['C', 'c@x']]]",
       std::string(kTurn), {"a@x", "b@x"}, "Stopping: 2 consecutive pages with all duplicates",
       "Scraped 2 total users across 5 pages"},
      {"an empty page starts the duplicate count again",
       "[[['A', 'a@x']], [['A', 'a@x']], [], [['A', 'a@x']], [['C', 'c@x']]]", std::string(kTurn),
       {"a@x", "c@x"}, "No more pages after page 5", "Scraped 2 total users across 5 pages"},
      {"rows without e-mail count as no new user, case and blanks make new users",
       "[[['A', 'a@x'], ['N', '']], [['N', ''], ['A', 'a@x']], [['A', 'A@x'], ['A', ' a@x']], [['N', '']],"
       " [['N', '']]]",
       std::string(kTurn), {"a@x", "A@x", " a@x"}, "Stopping: 2 consecutive pages with all duplicates",
       "Scraped 3 total users across 5 pages"},
      {"has_next false and no result", "[[['A', 'a@x']], [['B', 'b@x']]]", std::string("has_next = False\n"),
       {"a@x"}, "pagination_code did not return has_next/result variable",
       "Scraped 1 total users across 1 pages"},
      {"has_next false and result false", "[[['A', 'a@x']], [['B', 'b@x']]]",
       std::string("has_next = False\nresult = False\n"), {"a@x"}, "No more pages after page 1",
       "Scraped 1 total users across 1 pages"},
      {"result alone carries the verdict", "[[['A', 'a@x']], [['B', 'b@x']]]",
       std::string("import pages\nresult = pages.turn()\nhas_next = 0\n"), {"a@x", "b@x"},
       "No more pages after page 2", "Scraped 2 total users across 2 pages"},
      {"pagination that raises keeps the users so far", "[[['A', 'a@x']], [['B', 'b@x']]]",
       std::string("import pages\npages.turn()\nraise RuntimeError('next button gone')\n"), {"a@x"},
       "Pagination failed: next button gone", "Scraped 1 total users across 1 pages"},
      {"a verdict that cannot be told true or false", "[[['A', 'a@x']], [['B', 'b@x']]]",
       std::string("class Odd:\n    def __bool__(self):\n        raise ValueError('no verdict')\nresult = Odd()\n"),
       {"a@x"}, "Pagination failed: no verdict", "Scraped 1 total users across 1 pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_book(c.book);
    // The fixture's capture gathers the lines of all cases together, so each case gets its own to
    // find its last two lines.
    common::LogCapture local;
    auto users = execute_get_users_plan(session, plan(kExtract, kParse, c.turn), "https://console.test");
    EXPECT_EQ(emails(users), c.emails);
    std::vector<std::string> msgs;
    for (const auto& r : local.records())
      if (r.logger == kPlanRunnerLoggerName) msgs.push_back(r.message);
    // Stops the test here when lines are missing, because size() - 2 would wrap around for a
    // shorter list.
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[msgs.size() - 2], c.last_stop_line);
    EXPECT_EQ(msgs.back(), c.scraped);
  }
}

TEST_F(GetUsersRules, OpeningRetriesAndLogLines) {
  // Page 1 gives nothing three times, page 2 answers on the second attempt.
  set_book("[[(), (), (), (['Never', 'n@x'],)], [(), (['Ann  Lee', 'ann@x'], ['Bo', 'bo@x'], ['Ann', 'ann@x'])]]");
  auto users = execute_get_users_plan(session, plan(), "https://console.test/ws");

  EXPECT_EQ(opened(), std::vector<std::string>{"https://console.test/ws/members"});
  // The 10 belongs to opening the page, and each 3 comes between two attempts. Page 1 pauses after
  // its first and second empty answers and gives up on the third without pausing, so its fourth
  // answer is never asked for. Page 2 pauses once and then gets its rows.
  EXPECT_EQ(fake_clock.pauses(), (std::vector<double>{10, 3, 3, 3}));
  ASSERT_EQ(users.size(), 2u);
  // The user map is parse_user's map, unchanged.
  EXPECT_EQ(users[0], (json{{"name", "Ann Lee"}, {"email", "ann@x"}, {"role", "member"}, {"added_date", nullptr}}));
  // Page 2 has three rows but adds two users, since the second row with ann@x is dropped by
  // address although its name differs. A page that stays empty after its retries does not end the
  // run; pagination still decides.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Navigating to https://console.test/ws/members",
                         "Scraping page 1",
                         "No rows found on page 1, retry 1/3",
                         "No rows found on page 1, retry 2/3",
                         "No rows found after 3 retries on page 1",
                         "Found 0 user rows on page 1",
                         "Added 0 new users from page 1",
                         "Scraping page 2",
                         "No rows found on page 2, retry 1/3",
                         "Found 3 user rows on page 2",
                         "Skipping duplicate user: ann@x",
                         "Added 2 new users from page 2",
                         "No more pages after page 2",
                         "Scraped 2 total users across 2 pages",
                     }));
  EXPECT_EQ(lines("debug"), std::vector<std::string>{"Skipping duplicate user: ann@x"});
}

TEST_F(GetUsersRules, RowsThatCannotBeParsedAreSkipped) {
  // Five rows, of which one survives. The second has too few cells, and the third is a string that
  // Python unpacks character by character, hence "too many values".
  set_book("[[['A', 'a@x'], ['only one cell'], 'not a row', ['B', 'b@x'], ['C', 'c@x']]]");
  // For B the parser returns a list, which fails only when the run asks it for a field. For C it
  // returns a map without an e-mail, which is not treated as an error.
  const std::string parse =
      "def parse_user(cell_texts):\n"
      "    name, email = cell_texts\n"
      "    if name == 'B':\n"
      "        return ['not', 'a', 'map']\n"
      "    if name == 'C':\n"
      "        return {'name': name}\n"
      "    return {'name': name, 'email': email}\n";
  auto users = execute_get_users_plan(session, plan(kExtract, parse, std::nullopt), "u");
  EXPECT_EQ(emails(users), std::vector<std::string>{"a@x"});
  EXPECT_EQ(lines("warning"),
            (std::vector<std::string>{
                "Failed to parse user data from ['only one cell']: not enough values to unpack (expected 2, got 1)",
                "Failed to parse user data from not a row: too many values to unpack (expected 2)",
                "Failed to parse user data from ['B', 'b@x']: 'list' object has no attribute 'get'",
            }));
  // The map without e-mail is dropped without a line; the page still had a new user.
  EXPECT_TRUE(capture.contains("info", "Added 1 new users from page 1"));
}

TEST_F(GetUsersRules, ParserSeesItsOwnNamesButNotTheDriver) {
  set_book("[[['A', 'a@x']]]");
  // parse_user is called after the parsing code has finished, so it relies on that code's imports
  // and constants still being its globals. It reports from inside the call whether driver or By is
  // visible there.
  const std::string parse =
      "import re\n"
      "DOMAIN = re.compile(r'@(.*)$')\n"
      "def parse_user(cell_texts):\n"
      "    return {'email': cell_texts[1], 'domain': DOMAIN.search(cell_texts[1]).group(1),\n"
      "            'sees_driver': 'driver' in globals() or 'By' in globals()}\n";
  auto users = execute_get_users_plan(session, plan(kExtract, parse, std::nullopt), "u");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["domain"], "x");
  EXPECT_EQ(users[0]["sees_driver"], false);
}

TEST_F(GetUsersRules, ContractBreachesEndTheCall) {
  struct Case {
    const char* name;
    std::string extract, parse;
    std::string message;
    std::vector<double> pauses;
  };
  // The message prefix tells which snippet failed, and the rest is Python's own error text or the
  // broken rule. The wording for syntax errors therefore depends on the interpreter. A rows of
  // None is treated like one never set, and a tuple is refused although it could be iterated. The
  // single pause of 10 in each case shows that a failing extraction is not retried, unlike one
  // that finds no rows.
  const std::vector<Case> cases = {
      {"parsing syntax error", kExtract, "def parse_user(cells):\n    return {\n\nx = 1\n",
       "Failed to compile parsing_code: '{' was never closed (<parsing_code>, line 2)", {10}},
      {"parsing raises", kExtract, "import nosuchmodule_here\n",
       "Failed to compile parsing_code: No module named 'nosuchmodule_here'", {10}},
      {"no parse_user", kExtract, "def parse(cells):\n    return {}\n",
       "Failed to compile parsing_code: parsing_code must define a 'parse_user' function", {10}},
      {"parse_user false", kExtract, "parse_user = None\n",
       "Failed to compile parsing_code: parsing_code must define a 'parse_user' function", {10}},
      {"extraction raises", "rows = []\nraise LookupError('table missing')\n", kParse,
       "Failed to execute extraction_code: table missing", {10}},
      {"rows unset", "cells = []\n", kParse,
       "Failed to execute extraction_code: extraction_code must assign results to 'rows' variable", {10}},
      {"rows none", "rows = None\n", kParse,
       "Failed to execute extraction_code: extraction_code must assign results to 'rows' variable", {10}},
      {"rows not a list", "rows = (['A', 'a@x'],)\n", kParse,
       "Failed to execute extraction_code: 'rows' must be a list, not tuple", {10}},
      {"extraction syntax error", "rows = [\n", kParse,
       "Failed to execute extraction_code: '[' was never closed (<extraction_code>, line 1)", {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_book("[[['A', 'a@x']]]");
    // The fake clock is shared by all cases, so the pauses of the previous one have to be removed
    // first.
    fake_clock.clear_pauses();
    common::LogCapture local;
    try {
      execute_get_users_plan(session, plan(c.extract, c.parse), "u");
      // Reached only if nothing was thrown. An exception of an unrelated type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const PlanExecutionError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(fake_clock.pauses(), c.pauses);
    // Parser failures happen before any page is read.
    bool scraped_page = false;
    for (const auto& r : local.records()) scraped_page |= r.message == "Scraping page 1";
    // A case with its own parser must fail before the first page is scraped. The others use
    // kParse, so they get as far as page 1 and fail in the extraction.
    EXPECT_EQ(scraped_page, c.parse != kParse ? false : true);
  }
}

TEST_F(GetUsersRules, ExtractionErrorOnPageTwoReturnsNothing) {
  // The second page is a plain string, not a list of rows. pages.rows() returns it as it is, and
  // the extraction snippet below raises when it sees it.
  set_book("[[['A', 'a@x']], 'boom']");
  const std::string extract = "import pages\nrows = pages.rows()\nif rows == 'boom':\n    raise RuntimeError('lost')\n";
  // The error leaves the call by exception, so the user already added from page 1 does not reach
  // the caller.
  EXPECT_THROW(execute_get_users_plan(session, plan(extract), "u"), PlanExecutionError);
  EXPECT_TRUE(capture.contains("info", "Added 1 new users from page 1"));
}

TEST_F(GetUsersRules, TemplateErrorsReachTheCallerBeforeNavigation) {
  // In turn: an attribute where the working template uses an index, a name that is not supplied,
  // and a positional field.
  for (const char* tmpl : {"{connection.default_url}/users", "{base}/users", "{}/users"}) {
    SCOPED_TRACE(tmpl);
    auto p = plan();
    p.start_url_template = tmpl;
    EXPECT_THROW(execute_get_users_plan(session, p, "u"), PythonError);
  }
  // Nothing was requested and no pause was taken, so the template is filled in before the page is
  // opened.
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(fake_clock.pauses().empty());
}

// SystemExit derives from Python's BaseException but not from Exception. It is therefore not
// turned into a PlanExecutionError and reaches the caller as a PythonError whose is_exception() is
// false.
TEST_F(GetUsersRules, ExitRequestsFromASnippetAreNotPlanFailures) {
  set_book("[[['A', 'a@x']]]");
  try {
    execute_get_users_plan(session, plan("raise SystemExit(3)\n"), "u");
    ADD_FAILURE();
  } catch (const PythonError& e) {
    EXPECT_EQ(e.type_name(), "SystemExit");
    EXPECT_FALSE(e.is_exception());
  }
}

}  // namespace
}  // namespace vellumgrid::automation
