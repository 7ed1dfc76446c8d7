/*
 * Converts between UTC time points and ISO-like text. For writing, a time point is split into
 * calendar fields, from which both output formats are printed. For reading, a small cursor walks
 * the text, the fields are checked, and the offset is subtracted to arrive at UTC. Text that does
 * not fit gives nullopt.
 */
#include "common/timeutil.hpp"

#include <cstdio>

#include "common/clock.hpp"

namespace vellumgrid::common {
namespace {

using namespace std::chrono;

struct Fields {
  int year;
  unsigned month, day, hour, minute, second;
  long micros;
};

Fields split(TimePoint t) {
  // floor rounds towards the past, where a cast would round towards zero, so times before 1970
  // still get fields that are not negative: half a second before the epoch becomes 1969-12-31
  // 23:59:59.500000.
  const auto us = floor<microseconds>(t);
  const auto d = floor<days>(us);
  const year_month_day ymd{d};
  const hh_mm_ss<microseconds> hms{us - d};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count()),
          static_cast<long>(hms.subseconds().count())};
}

// Parser state over the text; every reader returns false on a mismatch.
struct Reader {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  // All or nothing: the cursor and out change only once n digits were read. Signs and blanks are
  // refused, and with the widths used here, 2 and 4, v cannot overflow.
  bool digits(int n, int& out) {
    if (i + static_cast<std::size_t>(n) > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s[i + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += static_cast<std::size_t>(n);
    out = v;
    return true;
  }
  // Moves on only when the character matches, so callers can try alternatives with || at the same
  // place.
  bool lit(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
};

}  // namespace

std::string iso_utc(TimePoint t, Fraction fraction) {
  const Fields f = split(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", f.year, f.month, f.day, f.hour, f.minute,
                        f.second);
  std::string out(buf, static_cast<std::size_t>(n));
  // With Fraction::python a time on the whole second gets no fraction, while Fraction::always
  // writes ".000000". The padding matters: 5 microseconds must read ".000005".
  if (fraction == Fraction::always || (fraction == Fraction::python && f.micros != 0)) {
    n = std::snprintf(buf, sizeof buf, ".%06ld", f.micros);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string utc_now_iso(Fraction fraction) { return iso_utc(clock().now(), fraction); }

std::string compact_utc(TimePoint t) {
  const Fields f = split(t);
  char buf[64];
  const int n =
      std::snprintf(buf, sizeof buf, "%04d%02u%02u_%02u%02u%02u", f.year, f.month, f.day, f.hour, f.minute, f.second);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<TimePoint> parse_iso(std::string_view text) {
  // Surrounding white space is tolerated.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  Reader r{text};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  long micros = 0;
  if (!r.digits(4, y) || !r.lit('-') || !r.digits(2, mo) || !r.lit('-') || !r.digits(2, d)) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Turns down days the calendar lacks, such as 2026-02-30, which sys_days would otherwise carry
  // over into March.
  if (!ymd.ok()) return std::nullopt;
  int offset_minutes = 0;
  // A date alone is complete and means midnight UTC.
  if (!r.done()) {
    if (!(r.lit('T') || r.lit('t') || r.lit(' '))) return std::nullopt;
    if (!r.digits(2, h) || !r.lit(':') || !r.digits(2, mi)) return std::nullopt;
    if (r.lit(':')) {
      if (!r.digits(2, sec)) return std::nullopt;
      if (r.lit('.') || r.lit(',')) {
        // Any number of digits; beyond microseconds they are cut off.
        int count = 0;
        while (!r.done() && r.s[r.i] >= '0' && r.s[r.i] <= '9') {
          if (count < 6) micros = micros * 10 + (r.s[r.i] - '0');
          ++count;
          ++r.i;
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction up to microseconds: ".5" reads 5 and gains five zeros, giving
        // 500000, while ".1234567" has already kept 123456 and needs none.
        for (int k = count; k < 6; ++k) micros *= 10;
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    if (r.lit('Z') || r.lit('z')) {
      // UTC
    } else if (r.peek('+') || r.peek('-')) {
      const int sign = r.s[r.i] == '-' ? -1 : 1;
      ++r.i;
      int oh = 0, om = 0;
      if (!r.digits(2, oh)) return std::nullopt;
      if (!r.done()) {
        // The result is ignored because the colon is optional: "+02", "+0200" and "+02:00" all
        // read the same. A colon with no minutes after it still fails on the next line.
        r.lit(':');
        if (!r.digits(2, om)) return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      // The sign covers hours and minutes together: "-05:30" is -330, not -300 + 30.
      offset_minutes = sign * (oh * 60 + om);
    }
    if (!r.done()) return std::nullopt;
  }
  TimePoint t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} +
                duration_cast<system_clock::duration>(microseconds{micros});
  // Local time is ahead of UTC by the offset, so it is taken away: 12:00+02:00 becomes 10:00 UTC.
  t -= minutes{offset_minutes};
  return t;
}

}  // namespace vellumgrid::common
