// The daemon's next sleep after a pass, and how it is printed.
#include <gtest/gtest.h>

#include "agentctl/agentctl.hpp"

namespace ac = vellumgrid::agentctl;
using vellumgrid::common::json;

namespace {

// Rows are filled by position, so the field order is part of the table: counts are {total,
// completed, failed}, then the current sleep, the base, the two caps and the expected next sleep,
// in seconds.
struct BackoffCase {
  const char* name;
  ac::PassCounts counts;
  double sleep, base, max_error, max_idle;
  double expected;
};

TEST(Backoff, NextSleepAfterPass) {
  // The rows fix the order of the rules: a completion beats a failure, and the doubled sleep is
  // raised to the base before the cap cuts it. Sleep 1 doubles to 2 and is raised to 10; sleep 10
  // with error cap 5 doubles to 20 and ends at 5. An idle pass can shorten the sleep: 160 doubles
  // to 320, then the idle cap makes it 60.
  const BackoffCase cases[] = {
      {"completion resets to base", {1, 1, 0}, 80, 10, 300, 60, 10},
      {"completion wins over failures", {2, 1, 1}, 80, 10, 300, 60, 10},
      {"failure doubles", {1, 0, 1}, 10, 10, 300, 60, 20},
      {"failure doubles up to the error cap", {1, 0, 1}, 160, 10, 300, 60, 300},
      {"failure at the cap stays", {1, 0, 1}, 300, 10, 300, 60, 300},
      {"idle doubles", {0, 0, 0}, 10, 10, 300, 60, 20},
      {"idle doubles up to the idle cap", {0, 0, 0}, 40, 10, 300, 60, 60},
      {"idle after failures drops to the idle cap", {0, 0, 0}, 160, 10, 300, 60, 60},
      {"runs pending, none done or failed: unchanged", {3, 0, 0}, 40, 10, 300, 60, 40},
      {"base is the floor of the doubling", {0, 0, 0}, 1, 10, 300, 60, 10},
      {"error cap below base wins", {1, 0, 1}, 10, 10, 5, 60, 5},
      {"idle cap below base wins", {0, 0, 0}, 10, 10, 300, 4, 4},
      {"base zero stays zero", {0, 0, 0}, 0, 0, 300, 60, 0},
      {"fractional seconds double", {0, 0, 0}, 0.25, 0.25, 300, 60, 0.5},
      {"listing failure (0, 0, 1) takes the error cap", {0, 0, 1}, 160, 10, 300, 60, 300},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(ac::next_sleep_after_pass(c.counts, c.sleep, c.base, c.max_error, c.max_idle), c.expected)
        << c.name;
  }
}

TEST(Backoff, IdleSeriesAndErrorBackoff) {
  // B = 10, I = 60: 20, 40, 60, 60; a completion brings it back to 10.
  double s = 10;
  std::vector<double> seen;
  // The assignment inside the call feeds each result into the next pass while recording it.
  for (int i = 0; i < 4; ++i) seen.push_back(s = ac::next_sleep_after_pass({0, 0, 0}, s, 10, 300, 60));
  seen.push_back(s = ac::next_sleep_after_pass({1, 1, 0}, s, 10, 300, 60));
  EXPECT_EQ(seen, (std::vector<double>{20, 40, 60, 60, 10}));

  s = 10;
  seen.clear();
  // The fifth step doubles 160 to 320 and is cut to 300; the sixth shows that it stays there.
  for (int i = 0; i < 6; ++i) seen.push_back(s = ac::next_sleep_after_error(s, 10, 300));
  EXPECT_EQ(seen, (std::vector<double>{20, 40, 80, 160, 300, 300}));
}

TEST(Backoff, ReadCounts) {
  // Three different values, so a count read from the wrong key would show.
  const auto c = ac::read_counts(json{{"total", 3}, {"completed", 1}, {"failed", 2}});
  EXPECT_EQ(c.total, 3);
  EXPECT_EQ(c.completed, 1);
  EXPECT_EQ(c.failed, 2);
  // Missing keys count 0: an empty map is an idle pass.
  const auto empty = ac::read_counts(json::object());
  EXPECT_EQ(empty.total + empty.completed + empty.failed, 0);
  // A result that is no map of counts is an error of the pass.
  for (const json& bad : {json(nullptr), json::array(), json(3), json{{"total", "3"}}, json{{"failed", nullptr}}})
    EXPECT_THROW(ac::read_counts(bad), std::runtime_error) << bad.dump();
}

TEST(Backoff, FormatSeconds) {
  // Whole numbers print without a decimal point, and 1e-3 prints without an exponent.
  const std::pair<double, const char*> cases[] = {
      {60, "60"}, {0, "0"}, {300, "300"}, {2.5, "2.5"}, {0.1, "0.1"}, {0.02, "0.02"}, {1e-3, "0.001"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(ac::format_seconds(value), text) << value;
}

}  // namespace
