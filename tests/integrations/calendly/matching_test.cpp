// The Calendly workflows' pure parts: whole-address row matching, plan loading and
// the role-selection script text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "integrations/calendly/workflows.hpp"

namespace cal = vellumgrid::integrations::calendly;
namespace fs = std::filesystem;

namespace {

namespace rows = vellumgrid::actions::calendly;

// One line of the table below: a row's text, the address asked for, and whether the row is that
// member's. The test has no fixture and shares no state, so a new boundary rule needs just one
// more line here.
struct MatchCase {
  const char* name;
  // The row's text as UTF-8. A newline stands between what would be separate cells, and a blank
  // does the same job in other cases.
  std::string row_text;
  std::string email;
  bool expected;
};

// Rows without an e-mail cell: the address must be the only one in the row's text.
TEST(CalendlyRowMatching, WholeAddressOnly) {
  const MatchCase cases[] = {
      {"exact cell", "Bob Stone\nbob@example.com\nUser", "bob@example.com", true},
      {"other letter case", "Bob Stone BOB@Example.COM Admin", "bob@example.com", true},
      {"caps in the request", "bob@example.com", "Bob@EXAMPLE.com", true},
      {"tail of a longer local part", "Jim Bob jimbob@example.com User", "bob@example.com", false},
      {"after a dot in the local part", "x.bob@example.com", "bob@example.com", false},
      {"after a plus in the local part", "tag+bob@example.com", "bob@example.com", false},
      {"after an underscore", "_bob@example.com", "bob@example.com", false},
      {"longer domain", "bob@example.com.au", "bob@example.com", false},
      {"longer top-level label", "bob@example.company", "bob@example.com", false},
      {"hyphenated continuation", "bob@example.com-mail.net", "bob@example.com", false},
      {"sentence full stop", "Invite sent to bob@example.com.", "bob@example.com", true},
      {"in parentheses", "Bob (bob@example.com)", "bob@example.com", true},
      {"in angle brackets", "Bob <bob@example.com>", "bob@example.com", true},
      {"after a no-break space", "Bob\xc2\xa0" "bob@example.com", "bob@example.com", true},
      {"after an accented letter", "jos\xc3\xa9" "bob@example.com", "bob@example.com", false},
      {"the same address twice", "bob@example.com Bob@example.com", "bob@example.com", true},
      {"another address beside it", "jimbob@example.com forwards to bob@example.com", "bob@example.com", false},
      {"invited by the address", "Jim Bob jimbob@example.com Invited by bob@example.com", "bob@example.com", false},
      {"non-ASCII address, other case", "\xc3\x89LODIE@example.com", "\xc3\xa9lodie@example.com", true},
      {"name only", "Jim Bob jim@example.com", "Jim Bob", false},
      {"empty address matches nothing", "anything at all", "", false},
      {"no address in the row", "Carol Ng carol@example.com", "bob@example.com", false},
      // The address ends where an address's characters end.
      {"straight possessive", "Remove bob@example.com's account", "bob@example.com", true},
      {"curly possessive", "Remove bob@example.com\u2019s account", "bob@example.com", true},
      {"possessive of a longer address", "jimbob@example.com's account", "bob@example.com", false},
      {"in quotes", "Sent to \"bob@example.com\"", "bob@example.com", true},
      {"in single quotes", "Sent to 'bob@example.com'", "bob@example.com", true},
      {"in curly quotes", "Sent to \u201cbob@example.com\u201d", "bob@example.com", true},
      {"in guillemets", "\u00abbob@example.com\u00bb", "bob@example.com", true},
      {"in square brackets", "[bob@example.com]", "bob@example.com", true},
      {"before a comma", "bob@example.com, User", "bob@example.com", true},
      {"after a label and colon", "Email:bob@example.com", "bob@example.com", true},
      {"mailto link text", "mailto:bob@example.com", "bob@example.com", true},
      {"before an invisible character", "bob@example.com\u200b", "bob@example.com", true},
      {"longer domain after a dot", "bob@example.com.evil.io", "bob@example.com", false},
      {"longer domain, then a full stop", "Sent to bob@example.com.evil.io.", "bob@example.com", false},
      {"two dots end the domain", "bob@example.com..evil", "bob@example.com", true},
      {"an @ right after it", "bob@example.com@evil.io", "bob@example.com", false},
      {"non-ASCII domain", "bob@b\u00fccher.de\u2019s", "BOB@B\u00dcCHER.DE", true},
      {"combining mark in the domain", "bob@cafe\u0301.fr", "bob@cafe\u0301.fr", true},
      {"combining mark continues the domain", "bob@example.co\u0301", "bob@example.co", false},
      // A cut address is part of some address, whichever it is.
      {"cut at the start", "Jim Bob \u2026bob@example.com", "bob@example.com", false},
      {"cut at the start with dots", "...bob@example.com", "bob@example.com", false},
      {"cut at the end", "bob@example.com\u2026", "bob@example.com", false},
      {"cut at the end with dots", "bob@example.com... User", "bob@example.com", false},
      {"beside a cut address", "bob@example.com invited by \u2026rol@example.com", "bob@example.com", false},
      {"an ellipsis set apart is no cut", "bob@example.com \u2026", "bob@example.com", true},
      // Punycode and Unicode spell one domain.
      {"punycode request, Unicode row", "bob@b\u00fccher.de", "bob@xn--bcher-kva.de", true},
      {"Unicode request, punycode row", "BOB@XN--BCHER-KVA.DE", "bob@b\u00fccher.de", true},
      {"punycode of another domain", "bob@xn--bcher-kva.de", "bob@bucher.de", false},
  };
  // Cells and headers are left empty and the plan's e-mail cell is unset, so nothing but the text
  // can decide the result.
  for (const auto& c : cases)
    EXPECT_EQ(rows::row_is_members(rows::RowView{c.row_text, {}, {}, std::nullopt}, c.email), c.expected) << c.name;
}

// With an e-mail cell (the plan's selector, else the "Email" column) only that cell
// counts, and it must hold exactly the one address.
TEST(CalendlyRowMatching, EmailCellDecides) {
  // The middle header has blanks around it, capitals and a hyphen, and must still be recognised as
  // the e-mail column. Cells pair with it by index, so the cell at index 1 is the one that counts.
  // "Invited by" at index 2 is there as a column that may hold someone else's address.
  const std::vector<std::optional<std::string>> headers{"Name", " E-MAIL ", "Invited by"};
  struct Case {
    const char* name;
    // The fields are the row's text, its cells, the headers and the plan's e-mail cell. Where a
    // cell should decide, the text is just "x", so a true result cannot have come from the text.
    // In the two cases that fall back to the text, the address stands there.
    rows::RowView row;
    bool expected;
  } cases[] = {
      {"header column", {"x", {"Bob Stone", "bob@example.com", "ada@example.com"}, headers, std::nullopt}, true},
      {"address only in another column",
       {"x", {"Jim Bob", "jimbob@example.com", "bob@example.com"}, headers, std::nullopt}, false},
      {"name column holds the address",
       {"x", {"bob@example.com", "jim@example.com", ""}, headers, std::nullopt}, false},
      {"two addresses in the cell",
       {"x", {"Bob", "bob@example.com, jim@example.com", ""}, headers, std::nullopt}, false},
      {"no cell below the header: the row's text", {"bob@example.com", {"Bob"}, headers, std::nullopt}, true},
      {"plan's cell wins over the header",
       {"x", {"Bob", "jim@example.com", ""}, headers, std::string("bob@example.com")}, true},
      {"plan's cell names another", {"x", {"Bob", "bob@example.com", ""}, headers, std::string("jim@example.com")},
       false},
      {"no Email header: the row's text", {"Bob bob@example.com", {"Bob", "bob@example.com"}, {"Who", "How"}, std::nullopt},
       true},
  };
  // The address asked for stays the same in each case, and the row alone varies.
  for (const auto& c : cases) EXPECT_EQ(rows::row_is_members(c.row, "bob@example.com"), c.expected) << c.name;
}

// Cells pair with header cells by the columns they cover. A row whose columns differ
// from the header's is judged by its text: exactly one address, the member's.
TEST(CalendlyRowMatching, ColumnsFollowSpans) {
  using Columns = std::vector<std::optional<std::string>>;
  const std::nullopt_t span = std::nullopt;  // the cell to the left covers this column too
  // "Name" over an avatar and the name, and an "Invited by" column of addresses left of "Email".
  const Columns headers{"Name", span, "Invited by", "Email", "Role", "Actions"};
  struct Case {
    const char* name;
    // The header has six columns. With seven cells the columns cannot be paired, and the text
    // holds both ada's and bob's address, so the row is not bob's even though his address is in
    // it. With five cells the text holds bob's address alone, so the row is his.
    rows::RowView row;
    bool members;
    // What the row yields besides membership. The role is the cell under "Role", or the row's
    // whole text when the columns do not pair. The names are the cells under "Name" joined with
    // "|": that header covers columns 0 and 1, so avatar initials and name both count, as in
    // "JB|Jim Bob". Without paired columns there are no names.
    std::string role, names;
  } cases[] = {
      {"invited by the member",
       {"JB Jim Bob bob@example.com jimbob@example.com User", {"JB", "Jim Bob", "bob@example.com", "jimbob@example.com", "User", ""}, headers, std::nullopt},
       false, "User", "JB|Jim Bob"},
      {"the member",
       {"BS Bob Stone ada@example.com bob@example.com Admin", {"BS", "Bob Stone", "ada@example.com", "bob@example.com", "Admin", ""}, headers, std::nullopt},
       true, "Admin", "BS|Bob Stone"},
      {"notice spanning avatar, name and inviter",
       {"Invitation pending (ada@example.com) bob@example.com User", {"Invitation pending (ada@example.com)", span, span, "bob@example.com", "User", ""}, headers, std::nullopt},
       true, "User", "Invitation pending (ada@example.com)"},
      {"notice spanning into the Email column",
       {"Invited by bob@example.com, pending User", {"Invited by bob@example.com, pending", span, span, span, "User", ""}, headers, std::nullopt},
       true, "User", "Invited by bob@example.com, pending"},
      {"one cell more than the header: the row's text",
       {"x Bob Stone ada@example.com bob@example.com Admin", {"", "Bob Stone", "ada@example.com", "bob@example.com", "Admin", "", ""}, headers, std::nullopt},
       false, "x Bob Stone ada@example.com bob@example.com Admin", ""},
      {"one cell less than the header: the row's only address",
       {"Bob Stone bob@example.com Admin", {"Bob Stone", "", "bob@example.com", "Admin", ""}, headers, std::nullopt},
       true, "Bob Stone bob@example.com Admin", ""},
      {"cells not placed in columns: the row's text",
       {"jimbob@example.com User", {}, headers, std::nullopt}, false, "jimbob@example.com User", ""},
      {"no header row: the row's text",
       {"Bob Stone bob@example.com Admin", {"Bob Stone", "bob@example.com", "Admin"}, {}, std::nullopt},
       true, "Bob Stone bob@example.com Admin", ""},
  };
  for (const auto& c : cases) {
    // Three expectations follow for each case, and the trace puts the case's name on whichever of
    // them fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows::row_is_members(c.row, "bob@example.com"), c.members);
    EXPECT_EQ(rows::role_text_of(c.row), c.role);
    std::string names;
    // The separator goes in front of a name once something has been collected, so "JB" and "Jim
    // Bob" give "JB|Jim Bob" and an empty list gives "".
    for (const auto& n : rows::names_of(c.row)) names += (names.empty() ? "" : "|") + n;
    EXPECT_EQ(names, c.names);
  }
}

// Snapshot rows give their columns as texts and nulls.
TEST(CalendlyRowMatching, SnapshotColumns) {
  using common_json = cal::json;
  // The null after "Name" means the same as an empty optional in a row view: the header to its
  // left covers this column too. "Email" therefore stays at index 3, above jimbob's address. The
  // text under "name" holds both addresses, so reading the text alone would reject either member,
  // and a match proves that the columns were used.
  const common_json row = {{"name", "JB Jim Bob bob@example.com jimbob@example.com"},
                           {"cells", {"JB", "Jim Bob", "bob@example.com", "jimbob@example.com"}},
                           {"headers", {"Name", nullptr, "Invited by", "Email"}}};
  EXPECT_TRUE(rows::row_is_members(rows::row_view_from_snapshot(row), "jimbob@example.com"));
  // bob's address is at index 2, under "Invited by", so the row is not his.
  EXPECT_FALSE(rows::row_is_members(rows::row_view_from_snapshot(row), "bob@example.com"));
  // A list that starts with null places nothing: the row's text decides.
  common_json odd = row;
  // A null points to the cell on its left, and the first column has none, so the whole list of
  // cells is dropped rather than shifted. jimbob's address is still at index 3, but the text now
  // decides, and it holds two addresses. The change is made on a copy, which leaves the row above
  // as it was.
  odd["cells"] = {nullptr, "Jim Bob", "bob@example.com", "jimbob@example.com"};
  EXPECT_TRUE(rows::row_view_from_snapshot(odd).cells.empty());
  EXPECT_FALSE(rows::row_is_members(rows::row_view_from_snapshot(odd), "jimbob@example.com"));
  // A row that is no item of the list (a filter row showing the typed address) is no one's.
  const common_json filters = {{"name", "Jim jimbob@example.com"},
                               {"cells", {"Jim", "jimbob@example.com"}},
                               {"headers", {"Name", "Email"}},
                               {"item", false}};
  // Both the text and the "Email" cell hold exactly this address, so "item": false is what turns
  // the match down.
  EXPECT_FALSE(rows::row_is_members(rows::row_view_from_snapshot(filters), "jimbob@example.com"));
  // The row gives no names either, although "Jim" stands under "Name". Otherwise a filter row
  // could add a name to those a dialog is compared with.
  EXPECT_TRUE(rows::names_of(rows::row_view_from_snapshot(filters)).empty());
}

// The value is trimmed first, which is why a trailing tab and newline are accepted while a newline
// between two addresses is refused as a control character. Letter case is kept, since row matching
// ignores it. Messages quote the trimmed value, so " \t" ends in nothing after the colon, but a
// value with control or invisible characters is not quoted. Invisible characters are listed once
// each in order of appearance: U+2060 at both ends and U+00AD inside give "U+2060, U+00AD".
TEST(CalendlyEmailParameter, OneAddressOrARefusal) {
  struct Case {
    std::string value;
    // The address as it comes back, after trimming.
    std::optional<std::string> address;  // none: refused
    // The complete message, compared as a whole, so a change of wording has to be made here too.
    // It is empty for accepted values and is not looked at then.
    std::string error;
  } cases[] = {
      {"bob@example.com", "bob@example.com", ""},
      {"  Bob@Example.com\t\n", "Bob@Example.com", ""},
      {"\xc3\xa9lodie@example.co.uk", "\xc3\xa9lodie@example.co.uk", ""},
      {"bob", std::nullopt, "Parameter 'email' is not one e-mail address: bob"},
      {"Jim Bob", std::nullopt, "Parameter 'email' is not one e-mail address: Jim Bob"},
      {"bob@", std::nullopt, "Parameter 'email' is not one e-mail address: bob@"},
      {"@example.com", std::nullopt, "Parameter 'email' is not one e-mail address: @example.com"},
      {"bob@example", std::nullopt, "Parameter 'email' is not one e-mail address: bob@example"},
      {"bob@example.", std::nullopt, "Parameter 'email' is not one e-mail address: bob@example."},
      {"bob@.example.com", std::nullopt, "Parameter 'email' is not one e-mail address: bob@.example.com"},
      {"bob@@example.com", std::nullopt, "Parameter 'email' is not one e-mail address: bob@@example.com"},
      {"a@b.com c@d.com", std::nullopt, "Parameter 'email' is not one e-mail address: a@b.com c@d.com"},
      {" \t", std::nullopt, "Parameter 'email' is not one e-mail address: "},
      {"bob@example.com\nalice@example.com", std::nullopt,
       "Parameter 'email' is not one e-mail address (it holds control characters)"},
      {"bob\x7f@example.com", std::nullopt,
       "Parameter 'email' is not one e-mail address (it holds control characters)"},
      {"o'neil+tag@example.com", "o'neil+tag@example.com", ""},
      {"bob@b\u00fccher.de", "bob@b\u00fccher.de", ""},
      {"bob@example.com.", std::nullopt, "Parameter 'email' is not one e-mail address: bob@example.com."},
      {"bob@example.com's", std::nullopt, "Parameter 'email' is not one e-mail address: bob@example.com's"},
      {"'bob@example.com'", std::nullopt, "Parameter 'email' is not one e-mail address: 'bob@example.com'"},
      {"bob@example..com", std::nullopt, "Parameter 'email' is not one e-mail address: bob@example..com"},
      {"bob@exa_mple.com", std::nullopt, "Parameter 'email' is not one e-mail address: bob@exa_mple.com"},
      {"<bob@example.com>", std::nullopt,
       "Parameter 'email' is not one e-mail address (it holds angle brackets): <bob@example.com>"},
      {"Bob <bob@example.com>", std::nullopt,
       "Parameter 'email' is not one e-mail address (it holds angle brackets): Bob <bob@example.com>"},
      {"mailto:bob@example.com", std::nullopt,
       "Parameter 'email' is not one e-mail address (it starts with the scheme 'mailto:'): mailto:bob@example.com"},
      {"MAILTO:bob@example.com", std::nullopt,
       "Parameter 'email' is not one e-mail address (it starts with the scheme 'MAILTO:'): MAILTO:bob@example.com"},
      {"bob@example.com\u200b", std::nullopt,
       "Parameter 'email' is not one e-mail address (it holds the invisible character U+200B)"},
      {"\u2060bob@exam\u00adple.com\u2060", std::nullopt,
       "Parameter 'email' is not one e-mail address (it holds the invisible characters U+2060, U+00AD)"},
      {"\ufeffbob@example.com", std::nullopt,
       "Parameter 'email' is not one e-mail address (it holds the invisible character U+FEFF)"},
  };
  for (const auto& c : cases) {
    const auto check = rows::check_email_param(c.value);
    if (c.address) {
      // The message is streamed when the expectation fails, which means an error is set, so
      // reading it through the optional is valid.
      EXPECT_FALSE(check.error) << c.value << ": " << *check.error;
      EXPECT_EQ(check.address, *c.address);
    } else {
      // An unset error is unequal to any string, so a value that was wrongly accepted fails here
      // as well.
      EXPECT_EQ(check.error, c.error) << c.value;
    }
  }
}

TEST(CalendlyDialogCheck, NamesNoOneOrThisMember) {
  // The names of all listed members, bob's own included, so finding a listed name is not enough to
  // reject a dialog: "Bob Stone" must pass while "Jim Bob" must not. The member's own names are
  // passed separately and add the initials "BS", which are not in this list.
  const std::vector<std::string> listed{"Jim Bob", "Bob Stone", "Carol Ng"};
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"Remove user? They will lose access.", true},
      {"bob@example.com will lose access to the organization.", true},
      {"BOB@EXAMPLE.COM will lose access.", true},
      {"Remove Bob Stone from the organization?", true},
      {"jimbob@example.com will lose access to the organization.", false},
      {"Remove Jim Bob from the organization?", false},
      {"Remove carol@example.com and keep bob@example.com?", true},
      {"Remove bob@example.com.au?", false},
      {"Remove bob@example.com's account?", true},
      {"Remove bob@example.com\u2019s account?", true},
      {"Remove jimbob@example.com's account?", false},
      {"Remove bob@example.com.evil.io's account?", false},
      {"Remove BS from the organization?", true},  // the avatar cell under "Name"
      {"Remove \u2026bob@example.com?", false},       // may be jimbob@example.com
  };
  for (const auto& c : cases)
    EXPECT_EQ(rows::dialog_names_member(c.text, "bob@example.com", {"BS", "Bob Stone"}, listed), c.expected) << c.text;
}

// "Administrator" contains "Admin" but is a different word, so it does not match. A run of blanks
// counts as one, which lets "Team  Manager" match "Team Manager". An empty string on either side
// matches nothing, whereas a substring search would find an empty role in every text.
TEST(CalendlyRoleCheck, WholeWordsAnyCase) {
  struct Case {
    std::string shown, role;
    bool expected;
  } cases[] = {
      {"Admin", "Admin", true},        {"ADMIN", "admin", true},    {"Team Manager", "team manager", true},
      {"Administrator", "Admin", false}, {"User", "Admin", false},  {"Team  Manager", "Team Manager", true},
      {"", "Admin", false},            {"Admin", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rows::holds_words(c.shown, c.role), c.expected) << c.shown << "/" << c.role;
}

// Under a "Role" header the role is whole words of the cell; without one, only a cell (or,
// for a row without cells, a line) whose whole text is the role counts.
TEST(CalendlyRoleCheck, WithoutARoleColumnOnlyAWholeCell) {
  using Columns = std::vector<std::optional<std::string>>;
  // The last column has an empty label, and rows under this header carry an empty fourth cell for
  // it. Leaving that cell out would make the counts differ, and the columns would no longer pair.
  const Columns labelled{"Name", "Email", "Role", ""};
  struct Case {
    const char* name;
    // The plan's e-mail cell is left out of the initialisers because the role does not depend on
    // it. A cell or line is compared after trimming and without regard to case, so " ADMIN " is
    // the role "Admin" while "Admin team" is not.
    rows::RowView row;
    // The empty role is tried against a row with an empty cell and an empty line. Both equal it as
    // whole texts, yet the answer must be false.
    std::string role;
    bool expected;
  } cases[] = {
      {"Role column", {"IT Admin bob@example.com User", {"IT Admin", "bob@example.com", "User", ""}, labelled}, "Admin", false},
      {"Role column, words of the cell", {"Bob bob@example.com Team Manager", {"Bob", "bob@example.com", "Team Manager", ""}, labelled}, "team manager", true},
      {"no header: a name holding the word", {"IT Admin bob@example.com User", {"IT Admin", "bob@example.com", "User"}, {}}, "Admin", false},
      {"no header: a cell of the role", {"Bob bob@example.com  ADMIN ", {"Bob", "bob@example.com", " ADMIN "}, {}}, "Admin", true},
      {"header without Role: a group holding the word", {"Bob Admin team", {"Bob", "Admin team"}, {"Name", "Group"}}, "Admin", false},
      {"no cells: a line of the role", {"Bob\nbob@example.com\nAdmin", {}, {}}, "Admin", true},
      {"no cells: a line holding the word", {"IT Admin\nbob@example.com\nUser", {}, {}}, "Admin", false},
      {"empty role", {"Bob\n\nUser", {"Bob", "", "User"}, {}}, "", false},
  };
  // Unlike the word check above, this takes the whole row, since the headers decide whether words
  // of a cell are enough or the whole cell has to match.
  for (const auto& c : cases) EXPECT_EQ(rows::row_shows_role(c.row, c.role), c.expected) << c.name;
}

// Gives each test a directory of its own for plan files and deletes it afterwards, so tests can
// write files under any name without meeting another test's.
class PlanFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test's name
    // keeps tests within one process apart.
    dir_ = fs::temp_directory_path() /
           ("calendly-plans-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // Deletes the directory with everything in it, also after a test whose expectations failed.
  void TearDown() override { fs::remove_all(dir_); }
  // Writes the content under the given name, replacing a file already there, and returns the full
  // path for the loader.
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream would still be open at the return, and its text might not have reached the file yet.
    std::ofstream(p) << content;
    return p;
  }
  fs::path dir_;
};

TEST_F(PlanFiles, ObjectLoadsWithExtraKeys) {
  // Keys the workflows have no use for must neither be refused nor dropped.
  const auto plan = cal::_load_plan(write("p.json", R"({"operation_type": "x", "row_selector": "tr", "extra": [1]})"));
  EXPECT_EQ(plan.at("operation_type"), "x");
  EXPECT_EQ(plan.at("extra"), cal::json::array({1}));
}

TEST_F(PlanFiles, FailuresSayWhatIsWrong) {
  struct Case {
    const char* name;
    std::string content;
    std::string message_part;
  } cases[] = {
      {"array", "[1, 2]", "must hold a JSON object, not array"},
      {"string", "\"plan\"", "must hold a JSON object, not string"},
      {"invalid JSON", "{\n  \"a\": 1,\n  oops\n}", "line 3, column"},
      {"empty file", "", "parse error"},
  };
  for (const auto& c : cases) {
    const auto path = write(std::string(c.name) + ".json", c.content);
    try {
      cal::_load_plan(path);
      // Reached when the load returned without throwing. The failure is recorded and not thrown,
      // so the handler below does not swallow it and the remaining cases still run.
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // No message is compared here; any standard exception will do.
  EXPECT_THROW(cal::_load_plan(dir_), std::exception);  // a directory is no plan
}

// The plan paths are functions that look at the environment on each call, so one process can see
// first the override and then the default. The variable belongs to the whole process and has to be
// unset before the second half, which would otherwise look in the override directory, as would
// later tests.
TEST(CalendlyPlansDir, OverrideAndShippedFiles) {
  ::setenv("VELLUMGRID_CALENDLY_PLANS_DIR", "/tmp/elsewhere", 1);
  // The directory need not exist, because the path is put together here and nothing is opened.
  EXPECT_EQ(cal::REMOVE_USER_PLAN_PATH(), fs::path("/tmp/elsewhere/remove_user.json"));
  EXPECT_EQ(cal::CHANGE_ROLE_PLAN_PATH(), fs::path("/tmp/elsewhere/change_role.json"));
  ::unsetenv("VELLUMGRID_CALENDLY_PLANS_DIR");
  // Without an override a build tree finds the shipped plans, and they load.
  for (const auto& path : {cal::REMOVE_USER_PLAN_PATH(), cal::CHANGE_ROLE_PLAN_PATH()}) {
    // This one ends the test at once: loading a missing file would throw and hide the plain
    // message that the file is not there.
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(cal::_load_plan(path).contains("row_selector")) << path;
  }
}

// Option ids follow the listbox's id only where that id holds "-options": any other id
// (the listbox's own) implies no option id.
TEST(CalendlyRoleOption, DerivedOptionId) {
  // Each "-options" in the listbox's id becomes "-option-" plus the role in lower case.
  // "role-options" with "Admin" gives "role-option-admin", and an id holding it twice is changed
  // in both places. An empty result means there is no id to look for.
  struct Case {
    std::string controls, role, derived;
  } cases[] = {
      {"role-options", "Admin", "role-option-admin"},
      {"", "Admin", ""},
      {"listbox-7", "Admin", ""},
      {"a-options-b-options", "Owner", "a-option-owner-b-option-owner"},
  };
  // The role goes first and the listbox's id second, the reverse of the struct's order. Both are
  // strings, so swapping them would still compile.
  for (const auto& c : cases) EXPECT_EQ(cal::_derived_option_id(c.role, c.controls), c.derived) << c.controls;
}

}  // namespace
