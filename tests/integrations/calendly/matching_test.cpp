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

struct MatchCase {
  const char* name;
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
  };
  for (const auto& c : cases)
    EXPECT_EQ(rows::row_is_members(rows::RowView{c.row_text, {}, {}, std::nullopt}, c.email), c.expected) << c.name;
}

// With an e-mail cell (the plan's selector, else the "Email" column) only that cell
// counts, and it must hold exactly the one address.
TEST(CalendlyRowMatching, EmailCellDecides) {
  const std::vector<std::string> headers{"Name", " E-MAIL ", "Invited by"};
  struct Case {
    const char* name;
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
  for (const auto& c : cases) EXPECT_EQ(rows::row_is_members(c.row, "bob@example.com"), c.expected) << c.name;
}

TEST(CalendlyEmailParameter, OneAddressOrARefusal) {
  struct Case {
    std::string value;
    std::optional<std::string> address;  // none: refused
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
  };
  for (const auto& c : cases) {
    const auto check = rows::check_email_param(c.value);
    if (c.address) {
      EXPECT_FALSE(check.error) << c.value << ": " << *check.error;
      EXPECT_EQ(check.address, *c.address);
    } else {
      EXPECT_EQ(check.error, c.error) << c.value;
    }
  }
}

TEST(CalendlyDialogCheck, NamesNoOneOrThisMember) {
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
  };
  for (const auto& c : cases)
    EXPECT_EQ(rows::dialog_names_member(c.text, "bob@example.com", "Bob Stone", listed), c.expected) << c.text;
}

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

class PlanFiles : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("calendly-plans-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << content;
    return p;
  }
  fs::path dir_;
};

TEST_F(PlanFiles, ObjectLoadsWithExtraKeys) {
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
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
    }
  }
  EXPECT_THROW(cal::_load_plan(dir_), std::exception);  // a directory is no plan
}

TEST(CalendlyPlansDir, OverrideAndShippedFiles) {
  ::setenv("VELLUMGRID_CALENDLY_PLANS_DIR", "/tmp/elsewhere", 1);
  EXPECT_EQ(cal::REMOVE_USER_PLAN_PATH(), fs::path("/tmp/elsewhere/remove_user.json"));
  EXPECT_EQ(cal::CHANGE_ROLE_PLAN_PATH(), fs::path("/tmp/elsewhere/change_role.json"));
  ::unsetenv("VELLUMGRID_CALENDLY_PLANS_DIR");
  // Without an override a build tree finds the shipped plans, and they load.
  for (const auto& path : {cal::REMOVE_USER_PLAN_PATH(), cal::CHANGE_ROLE_PLAN_PATH()}) {
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(cal::_load_plan(path).contains("row_selector")) << path;
  }
}

TEST(CalendlyRoleScript, OutsideTextOnlyAsJsonLiterals) {
  const std::string role = "Ad\"m\\in\n</script>'; alert(1); //\xc3\x9c";
  const std::string js = cal::_role_select_script(role, "picker-options");
  const std::string head = "const target = ", mid = ";const derivedId = ";
  ASSERT_EQ(js.rfind(head, 0), 0u) << js;
  const auto mid_at = js.find(mid);
  ASSERT_NE(mid_at, std::string::npos) << js;
  // Each value is exactly one JSON string literal that reads back as the lower-cased text.
  EXPECT_EQ(cal::json::parse(js.substr(head.size(), mid_at - head.size())),
            "ad\"m\\in\n</script>'; alert(1); //\xc3\xbc");
  const auto tail_at = js.find(";if (derivedId)");
  ASSERT_NE(tail_at, std::string::npos) << js;
  EXPECT_EQ(cal::json::parse(js.substr(mid_at + mid.size(), tail_at - mid_at - mid.size())),
            "picker-option-ad\"m\\in\n</script>'; alert(1); //\xc3\xbc");
  EXPECT_EQ(js.find('\n'), std::string::npos) << "raw newline in the script";
}

TEST(CalendlyRoleScript, DerivedOptionId) {
  struct Case {
    std::string controls;
    std::string role;
    std::string derived_literal;
  } cases[] = {
      {"role-options", "Admin", R"(const derivedId = "role-option-admin";)"},
      {"", "Admin", R"(const derivedId = "";)"},
      {"listbox-7", "Admin", R"(const derivedId = "listbox-7";)"},
      {"a-options-b-options", "Owner", R"(const derivedId = "a-option-owner-b-option-owner";)"},
  };
  for (const auto& c : cases) {
    const std::string js = cal::_role_select_script(c.role, c.controls);
    EXPECT_NE(js.find(c.derived_literal), std::string::npos) << c.controls << " -> " << js;
  }
}

}  // namespace
