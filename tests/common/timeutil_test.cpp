/*
 * Checks the conversion between time points and text against fixed instants. iso_utc and
 * compact_utc write a given time, utc_now_iso writes the time of the installed clock, and
 * parse_iso reads text back. Expected times are built from calendar fields in UTC, so the results
 * do not hang on the machine's time zone.
 */
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/timeutil.hpp"

using namespace vellumgrid::common;
using namespace std::chrono;

namespace {

// sys_days counts days from the clock's epoch in UTC, so the fields need no zone. The cast brings
// the microseconds to the clock's own tick, which lets the sum convert to TimePoint.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         duration_cast<system_clock::duration>(microseconds{us});
}

TEST(IsoUtc, WritesEveryFractionMode) {
  struct Case {
    TimePoint t;
    Fraction f;
    const char* expected;
  };
  const Case cases[] = {
      {at(2026, 1, 2, 3, 4, 5, 123456), Fraction::python, "2026-01-02T03:04:05.123456+00:00"},
      {at(2026, 1, 2, 3, 4, 5), Fraction::python, "2026-01-02T03:04:05+00:00"},
      {at(2026, 1, 2, 3, 4, 5), Fraction::always, "2026-01-02T03:04:05.000000+00:00"},
      {at(2026, 1, 2, 3, 4, 5, 7), Fraction::always, "2026-01-02T03:04:05.000007+00:00"},
      {at(2026, 1, 2, 3, 4, 5, 999999), Fraction::never, "2026-01-02T03:04:05+00:00"},
      {at(2024, 2, 29, 23, 59, 59, 500000), Fraction::python, "2024-02-29T23:59:59.500000+00:00"},
      // Before the epoch the fraction still counts forward from the second.
      {TimePoint{} - microseconds{1}, Fraction::python, "1969-12-31T23:59:59.999999+00:00"},
      // Nanoseconds below a microsecond are cut, not rounded up.
      {at(2026, 1, 2, 3, 4, 5) + nanoseconds{999}, Fraction::python, "2026-01-02T03:04:05+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_utc(c.t, c.f), c.expected);
  // The compact form cuts the fraction: 999999 microseconds after second 05 still gives 05, not
  // 06.
  EXPECT_EQ(compact_utc(at(2026, 1, 2, 3, 4, 5, 999999)), "20260102_030405");
}

TEST(IsoUtc, NowComesFromTheClock) {
  FakeClock fc(at(2030, 6, 7, 8, 9, 10, 11));
  // utc_now_iso takes no time argument, so the fixed instant can reach it only through the clock
  // put in place here.
  ClockGuard g(fc);
  EXPECT_EQ(utc_now_iso(), "2030-06-07T08:09:10.000011+00:00");
  EXPECT_EQ(utc_now_iso(Fraction::never), "2030-06-07T08:09:10+00:00");
}

TEST(ParseIso, ReadsTolerantly) {
  struct Case {
    const char* text;
    TimePoint expected;
  };
  // Rows with an offset name the same instant: 05:04:05 less two hours is 03:04:05, and 21:34:05
  // the day before plus 5 h 30 min is 03:04:05 too.
  const auto base = at(2026, 1, 2, 3, 4, 5);
  const Case cases[] = {
      {"2026-01-02T03:04:05+00:00", base},
      {"2026-01-02T03:04:05.123456+00:00", base + microseconds{123456}},
      {"2026-01-02T03:04:05Z", base},
      {"2026-01-02T03:04:05z", base},
      {"2026-01-02T03:04:05", base},  // no offset: UTC
      {"2026-01-02 03:04:05", base},
      {"2026-01-02T03:04:05.5", base + milliseconds{500}},
      {"2026-01-02T03:04:05.123", base + milliseconds{123}},
      {"2026-01-02T03:04:05.123456789Z", base + microseconds{123456}},
      {"2026-01-02T05:04:05+02:00", base},
      {"2026-01-01T21:34:05-05:30", base},
      {"2026-01-01T21:34:05-0530", base},
      {"2026-01-02T04:04:05+01", base},
      {"2026-01-02T03:04", base - seconds{5}},
      {"2026-01-02", at(2026, 1, 2, 0, 0, 0)},
      {" 2026-01-02T03:04:05+00:00\n", base},
  };
  for (const auto& c : cases) {
    auto t = parse_iso(c.text);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.expected) << c.text;
  }
  for (const char* bad : {"", "garbage", "2026-13-01T00:00:00", "2026-02-30T00:00:00", "2026-01-02T24:00:00",
                          "2026-01-02T03:60:00", "2026-01-02T03:04:05+", "2026-01-02T03:04:05 junk",
                          "2026-01-02T03:04:05.", "2026-1-2T03:04:05", "2026-01-02T03:04:05+25:00"})
    EXPECT_FALSE(parse_iso(bad)) << bad;
}

TEST(ParseIso, RoundTripsWhatIsoUtcWrites) {
  // These instants are whole microseconds, because iso_utc cuts anything finer. Fraction::never is
  // left out below, since dropping 123456 microseconds could not give back the same time.
  for (auto t : {at(2026, 1, 2, 3, 4, 5, 123456), at(1999, 12, 31, 23, 59, 59), TimePoint{} - microseconds{1}}) {
    for (auto f : {Fraction::python, Fraction::always}) {
      auto back = parse_iso(iso_utc(t, f));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, t);
    }
  }
}

}  // namespace
