// The daemon's sleep between passes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "agentctl/agentctl.hpp"

namespace vellumgrid::agentctl {
namespace {

// An absent key counts 0 and a boolean 1 or 0; a present null or text throws.
double count_of(const json& result, const char* key) {
  const auto it = result.find(key);
  if (it == result.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  throw std::runtime_error(std::string("pass result: \"") + key + "\" is not a number");
}

// The floor lets a sleep of 0 grow, and the cap is applied last, so it wins over base. With base
// 60 and cap 300, sleeps run 60, 120, 240, 300.
double doubled(double sleep, double base, double cap) { return std::min(std::max(2 * sleep, base), cap); }

}  // namespace

PassCounts read_counts(const json& result) {
  if (!result.is_object()) throw std::runtime_error("pass result is not a map of counts");
  return {count_of(result, "total"), count_of(result, "completed"), count_of(result, "failed")};
}

double next_sleep_after_pass(const PassCounts& counts, double sleep, double base, double max_error,
                             double max_idle) {
  // The order matters: one completion resets the sleep even if other tasks failed.
  if (counts.completed > 0) return base;
  if (counts.failed > 0) return doubled(sleep, base, max_error);
  if (counts.total == 0) return doubled(sleep, base, max_idle);
  // Tasks were counted, but none completed or failed.
  return sleep;
}

double next_sleep_after_error(double sleep, double base, double max_error) {
  return doubled(sleep, base, max_error);
}

std::string format_seconds(double seconds) {
  char buf[64];
  // The bound keeps the cast within long long's range; larger, fractional and non-finite values
  // use the floating-point form below.
  if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) {
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(seconds));
    return std::string(buf, r.ptr);
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, seconds);
  return std::string(buf, r.ptr);
}

}  // namespace vellumgrid::agentctl
