// The Calendly admin-page steps that need no browser: where a run keeps its files, and
// which snapshot row belongs to an address.
#include <gtest/gtest.h>

#include <set>

#include "actions/calendly/common.hpp"
#include "common/config.hpp"
#include "common/env.hpp"
#include "common/test_tmpdir.hpp"

namespace page = vellumgrid::actions::calendly;
namespace common = vellumgrid::common;
namespace fs = std::filesystem;
using common::json;

namespace {

// Gives each test a home directory of its own, so that the paths computed by the steps lie below a
// temporary root. The variable and the configuration belong to the whole process, so both are put
// back afterwards and the next test does not inherit a path into a deleted directory.
class CalendlyStepsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The variable has to be set before the reset: whatever reads the configuration afterwards
    // must already find the temporary home in the environment.
    common::set_env("VELLUMGRID_HOME_DIR", tmp_.path().string());
    common::reset_config_for_tests();
  }
  void TearDown() override {
    common::unset_env("VELLUMGRID_HOME_DIR");
    common::reset_config_for_tests();
  }
  vgtest::TempDir tmp_;
};

TEST_F(CalendlyStepsTest, RunFilesLieInOneDirectoryRightBelowTheArtifacts) {
  EXPECT_EQ(page::AUDIT_LOG_PATH(), common::config().LOGS_DIR / "calendly-audit.jsonl");

  struct Case {
    std::string task_id;
    std::string email;
    std::string name;  // the directory's name; a trailing "-" means "followed by a hash"
  };
  // A hash is expected just where cleaning or cutting changed an input. "a/b" and "a_b" both read
  // "a_b", so only the hash on the first keeps the two runs apart. Replacement goes byte by byte:
  // the two bytes of "ö" become two underscores, just like those of "ä", and again the hash
  // separates them. ".." needs no change, because the prefix already makes it an ordinary name.
  // The last row shows the limits of 80 and 120 characters: 9 + 80 + 1 + 120 + 1 + 8 = 219, below
  // the 255 checked in the loop.
  const std::vector<Case> cases = {
      {"task-1", "bob@example.com", "calendly_task-1_bob@example.com"},
      {"", "bob@example.com", "calendly_no-task_bob@example.com"},
      {"../../etc", "bob@example.com", "calendly_.._.._etc_bob@example.com-"},
      {"..", "..", "calendly_.._.."},
      {"a/b", "x@y", "calendly_a_b_x@y-"},
      {"a_b", "x@y", "calendly_a_b_x@y"},
      {"t", "../../../tmp/evil", "calendly_t_.._.._.._tmp_evil-"},
      {"t", "bob+tag@example.com", "calendly_t_bob_tag@example.com-"},
      {"t", "j\xc3\xb6" "e@example.com", "calendly_t_j__e@example.com-"},
      {"t", "j\xc3\xa4" "e@example.com", "calendly_t_j__e@example.com-"},
      {"t\nx", "$(rm -rf ~)`id`", "calendly_t_x___rm_-rf____id_-"},
      {std::string(1000, 'x'), std::string(500, 'y') + "@example.com", "calendly_" + std::string(80, 'x') + "_" + std::string(120, 'y') + "-"},
  };
  // Collects the directories of all cases, so a collision between any two of them shows, not just
  // between neighbours.
  std::set<fs::path> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task_id + " / " + c.email);
    const fs::path dir = page::artifact_dir_for_task(c.task_id, c.email);
    EXPECT_EQ(dir.parent_path(), common::config().ARTIFACTS_DIR);
    EXPECT_TRUE(fs::is_directory(dir));
    const std::string name = dir.filename().string();
    EXPECT_LE(name.size(), 255u);
    if (c.name.back() == '-') {
      // The expected name already ends with the hyphen, so the 8 extra characters are the hash
      // alone. The size is asserted first because the checks below index by it.
      ASSERT_EQ(name.size(), c.name.size() + 8) << name;
      EXPECT_EQ(name.substr(0, c.name.size()), c.name);
      EXPECT_EQ(name.find_first_not_of("0123456789abcdef", c.name.size()), std::string::npos) << name;
    } else {
      EXPECT_EQ(name, c.name);
    }
    // The same run finds the same directory again; different runs never share one.
    EXPECT_EQ(page::artifact_dir_for_task(c.task_id, c.email), dir);
    // insert reports false in its second member when the path was already there, which means an
    // earlier case got the same directory.
    EXPECT_TRUE(seen.insert(dir).second) << name;
  }
}

TEST_F(CalendlyStepsTest, RowLookupMatchesWholeAddressesInRowsOnly) {
  const json snapshot = {
      {"url", "http://127.0.0.1/users"},
      {"elements",
       {{{"ref", "e1"}, {"role", "searchbox"}, {"name", "bob@example.com"}},
        {{"ref", "e2"}, {"role", "row"}, {"name", "Jim Bob jimbob@example.com User"}},
        {{"ref", "e3"}, {"role", "row"}, {"name", "Bob Stone bob@example.com.au User"}},
        {{"ref", "e4"}, {"role", "row"}, {"name", "Bob Stone BOB@Example.com Admin"}}}}};
  EXPECT_EQ(page::find_user_row_in("bob@example.com", snapshot)["ref"], "e4");
  EXPECT_EQ(page::find_user_row_in("jimbob@example.com", snapshot)["ref"], "e2");
  // The text occurs inside several names but never starts at the beginning of an address, so a
  // plain substring search would wrongly find a row.
  EXPECT_TRUE(page::find_user_row_in("ob@example.com", snapshot).is_null());
  // An empty address is a substring of every name and therefore needs to end in null, not in the
  // first row.
  EXPECT_TRUE(page::find_user_row_in("", snapshot).is_null());
  // A failed snapshot has no "elements" list; the lookup answers null for it instead of throwing.
  EXPECT_TRUE(page::find_user_row_in("bob@example.com", json{{"error", "Search failed"}}).is_null());
}

// Snapshot rows carry their cells and their table's headers: the "Email" column decides,
// and two rows of the member are an error, not a pick.
TEST_F(CalendlyStepsTest, RowLookupUsesTheEmailColumn) {
  const json headers = {"Name", "Email", "Role", "Invited by"};
  auto row = [&](const char* ref, const char* name, const char* email, const char* invited) {
    return json{{"ref", ref},
                {"role", "row"},
                {"name", std::string(name) + " " + email + " User " + invited},
                {"cells", {name, email, "User", invited}},
                {"headers", headers}};
  };
  // The header row e1 has four headers but no cells, so the position of "Email" must not be used
  // on it unchecked.
  const json snapshot = {{"elements",
                          {{{"ref", "e1"}, {"role", "row"}, {"name", "Name Email Role Invited by"},
                            {"cells", json::array()}, {"headers", headers}},
                           row("e2", "Jim Bob", "jimbob@example.com", "bob@example.com"),
                           row("e3", "Bob Stone", "bob@example.com", "")}}};
  EXPECT_EQ(page::find_user_row_in("bob@example.com", snapshot)["ref"], "e3");
  EXPECT_EQ(page::find_user_row_in("BOB@example.com", snapshot)["ref"], "e3");

  json twice = snapshot;
  twice["elements"].push_back(row("e4", "Bob Again", "Bob@Example.com", ""));
  EXPECT_EQ(page::find_user_row_in("bob@example.com", twice),
            (json{{"error", "User with email bob@example.com matches more than one row"}}));
  // The doubled member does not disturb lookups of others in the same snapshot.
  EXPECT_EQ(page::find_user_row_in("jimbob@example.com", twice)["ref"], "e2");
}

}  // namespace
