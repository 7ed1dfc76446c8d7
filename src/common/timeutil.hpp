#pragma once
// UTC ISO-8601 timestamps, written like Python's datetime.isoformat() and read tolerantly.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vellumgrid::common {

using TimePoint = std::chrono::system_clock::time_point;

enum class Fraction {
  python,  // six digits, left out when zero (datetime.isoformat)
  always,  // always six digits
  never,   // whole seconds
};

// "2026-01-02T03:04:05.123456+00:00"
std::string iso_utc(TimePoint t, Fraction fraction = Fraction::python);
// iso_utc(clock().now(), fraction)
std::string utc_now_iso(Fraction fraction = Fraction::python);
// "YYYYMMDD_HHMMSS" in UTC (artifact directory names).
std::string compact_utc(TimePoint t);
// Accepts a fraction of any length or none, "Z", "+HH:MM"/"-HH:MM" (also without the
// colon), a blank instead of "T"; no offset is read as UTC. nullopt when unreadable.
std::optional<TimePoint> parse_iso(std::string_view text);

}  // namespace vellumgrid::common
