// Upload history, due test and interval text.
#include <gtest/gtest.h>

#include <chrono>

#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/timeutil.hpp"
#include "sync_home.hpp"
#include "syncctl/history.hpp"

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using common::TimePoint;
using Keys = std::vector<std::string>;

// 2030-01-01T12:00:00Z
const TimePoint kNow = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1} + 12h;

std::string at(std::chrono::seconds ago) { return common::iso_utc(kNow - ago); }

std::string success(const std::string& app, const std::string& ts) {
  return R"({"timestamp": ")" + ts + R"(", "app": ")" + app + R"(", "status": "success", "csv_uploaded": "/x.csv"})";
}
std::string failure(const std::string& app, const std::string& ts) {
  return R"({"timestamp": ")" + ts + R"(", "app": ")" + app + R"(", "status": "failed", "error": "e"})";
}

class HistoryTest : public vgsync::SyncHomeTest {
protected:
  void SetUp() override {
    SyncHomeTest::SetUp();
    guard_ = std::make_unique<common::ClockGuard>(clock_);
    common::config().SYNC_INTERVAL_SECONDS = 3600;
  }
  void TearDown() override {
    guard_.reset();
    SyncHomeTest::TearDown();
  }
  void log(const std::vector<std::string>& lines, const std::string& tail = "\n") {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write(paths().AUDIT_LOG_PATH, text.substr(0, text.size() - 1) + tail);
  }
  // The history as "app=time|none" texts, in map order.
  std::vector<std::string> history(const std::optional<Keys>& keys = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& [app, when] : _per_app_last_success(keys)) out.push_back(app + "=" + (when ? common::iso_utc(*when) : "none"));
    return out;
  }
  common::FakeClock clock_{kNow};
  std::unique_ptr<common::ClockGuard> guard_;
};

TEST_F(HistoryTest, NewestSuccessPerAppFromTheLogWalkedBackwards) {
  EXPECT_EQ(history(), (std::vector<std::string>{"calendly=none", "chatgpt=none", "linear=none"}));

  log({success("calendly", at(5h)), success("calendly", at(3h)), failure("calendly", at(1h)),
       success("linear", "2030-01-01T10:00:00"),  // no offset: UTC
       success("chatgpt", "2030-01-01T13:30:00+02:00"),
       R"({"timestamp": "", "app": "zoom", "status": "success"})"},
      "\n\n \xC2\xA0\n");  // white space at the end is trimmed, it does not end the walk
  EXPECT_EQ(history(), (std::vector<std::string>{"calendly=" + at(3h), "chatgpt=" + at(30min), "linear=" + at(2h)}));
  EXPECT_EQ(history(Keys{"calendly"}), (std::vector<std::string>{"calendly=" + at(3h)}));
  EXPECT_EQ(history(Keys{}).size(), 3u);
  EXPECT_EQ(history(Keys{"zoom", "linear", "zoom"}), (std::vector<std::string>{"zoom=none", "linear=" + at(2h)}));
}

TEST_F(HistoryTest, EmptyTimestampsArePassedOverAndDamageEndsTheWalk) {
  log({success("calendly", at(9h)), success("linear", at(8h)),
       R"({"app": "calendly", "status": "success"})",                          // no timestamp
       R"({"timestamp": null, "app": "calendly", "status": "success"})",
       R"({"timestamp": 0, "app": "calendly", "status": "success"})",
       R"({"timestamp": false, "app": "calendly", "status": "success"})",
       R"({"timestamp": "2030", "app": "chatgpt", "status": "Success"})",     // not "success"
       R"({"timestamp": "x", "app": 7, "status": "success"})",                // names no app
       "not json",
       success("chatgpt", at(1h))});
  // The damaged line hides the older linear success; calendly's empty stamps lead on
  // to nothing because the walk stopped there.
  EXPECT_EQ(history(), (std::vector<std::string>{"calendly=none", "chatgpt=" + at(1h), "linear=none"}));

  log({success("calendly", at(9h)), R"({"app": "calendly", "status": "success", "timestamp": ""})"});
  EXPECT_EQ(history(Keys{"calendly"}), (std::vector<std::string>{"calendly=" + at(9h)}));

  for (const std::string bad : {R"(["calendly"])", R"({"app": ["calendly"], "status": "success"})",
                                R"({"timestamp": "yesterday", "app": "calendly", "status": "success"})",
                                R"({"timestamp": 5, "app": "calendly", "status": "success"})", ""}) {
    log({success("calendly", at(2h)), bad, success("linear", at(1h))});
    EXPECT_EQ(history(Keys{"calendly", "linear"}), (std::vector<std::string>{"calendly=none", "linear=" + at(1h)}))
        << bad;
  }
  // A last line still being written ends the walk before anything is found.
  log({success("calendly", at(1h)), R"({"timestamp": "2030-01-01T11:00:00+00:00", "app": "cal)"}, "");
  EXPECT_EQ(history(Keys{"calendly"}), (std::vector<std::string>{"calendly=none"}));
}

TEST_F(HistoryTest, TheWalkStopsOnceEveryAppIsFound) {
  // Everything before the newest successes is never parsed, damaged or not.
  log({"damaged", success("calendly", at(2h)), success("chatgpt", at(2h)), success("linear", at(2h))});
  EXPECT_EQ(history(), (std::vector<std::string>{"calendly=" + at(2h), "chatgpt=" + at(2h), "linear=" + at(2h)}));
}

// The log is read from its end; lines far back are reached all the same.
TEST_F(HistoryTest, LongLogsAreWalkedBackBeyondTheirLastPart) {
  std::vector<std::string> lines = {success("chatgpt", at(30h)), "damaged", success("calendly", at(20h))};
  for (int i = 0; i < 10000; ++i) lines.push_back(failure("linear", at(10h)));
  lines.push_back(success("linear", at(1h)));
  // A record longer than the part read first, with a CRLF line end.
  lines.push_back(R"({"timestamp": ")" + at(2h) + R"(", "app": "linear", "status": "failed", "error": ")" +
                  std::string(200 * 1024, 'x') + "\"}\r");
  log(lines);
  ASSERT_GT(fs::file_size(paths().AUDIT_LOG_PATH), 1024u * 1024u);
  EXPECT_EQ(history(), (std::vector<std::string>{"calendly=" + at(20h), "chatgpt=none", "linear=" + at(1h)}));
  EXPECT_EQ(history(Keys{"linear"}), (std::vector<std::string>{"linear=" + at(1h)}));
}

TEST_F(HistoryTest, OldestSuccessDecidesWhetherASyncIsDue) {
  EXPECT_EQ(_last_successful_sync_time(), std::nullopt);
  EXPECT_TRUE(_is_sync_overdue());

  log({success("calendly", at(10h)), success("linear", at(2h)), failure("chatgpt", at(1min))});
  EXPECT_EQ(_last_successful_sync_time(Keys{"calendly", "linear"}), kNow - 10h);
  EXPECT_EQ(_last_successful_sync_time(), std::nullopt);  // chatgpt never succeeded
  common::config().SYNC_INTERVAL_SECONDS = 6 * 3600;
  EXPECT_TRUE(_is_sync_overdue(Keys{"calendly", "linear"}));
  EXPECT_FALSE(_is_sync_overdue(Keys{"linear"}));
  EXPECT_TRUE(_is_sync_overdue(Keys{"chatgpt"}));
  EXPECT_TRUE(_is_sync_overdue(Keys{"zoom"}));

  // Exactly the interval old: not due; a microsecond later: due.
  common::config().SYNC_INTERVAL_SECONDS = 2 * 3600;
  EXPECT_FALSE(_is_sync_overdue(Keys{"linear"}));
  clock_.advance(0.000001);
  EXPECT_TRUE(_is_sync_overdue(Keys{"linear"}));

  // A success in the clock's future is not overdue.
  log({success("linear", common::iso_utc(kNow + 1h))});
  EXPECT_FALSE(_is_sync_overdue(Keys{"linear"}));
}

TEST(FormatInterval, MinutesBelowAnHourWholeHoursAbove) {
  const std::pair<long long, const char*> cases[] = {
      {59, "59s (0m)"},         {300, "300s (5m)"},     {3599, "3599s (59m)"}, {3600, "3600s (1h)"},
      {5400, "5400s (1h)"},     {14400, "14400s (4h)"}, {86400, "86400s (24h)"}, {-30, "-30s (-1m)"},
      {0, "0s (0m)"},           {-3600, "-3600s (-60m)"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(_format_interval(seconds), text) << seconds;
}

}  // namespace
}  // namespace vellumgrid::syncctl
