#include "syncctl/lock.hpp"

#include <charconv>
#include <string>

#include "common/daemon.hpp"
#include "common/printer.hpp"
#include "common/text.hpp"
#include "syncctl/constants.hpp"

namespace vellumgrid::syncctl {

std::optional<long long> parse_lock_id(std::string_view text) {
  std::string s = common::py_strip(text);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

bool _acquire_sync_lock() {
  // The file holds the bare id, as the other readers of the lock expect.
  for (;;) {
    const auto claim = common::claim_pid_file(paths().SYNC_LOCK_PATH, "");
    if (claim.acquired) return true;
    if (claim.holder > 0) {
      common::print_line("Another sync is already running (pid " + std::to_string(claim.holder) +
                         "). Skipping this run.");
      return false;
    }
    // Gave up on a file that kept changing under it: judge it again.
  }
}

void _release_sync_lock() { common::release_pid_file(paths().SYNC_LOCK_PATH); }

}  // namespace vellumgrid::syncctl
