#pragma once
// Upload history from the data-sync audit log, and whether a sync is due.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/timeutil.hpp"

namespace vellumgrid::syncctl {

using AppTimes = std::vector<std::pair<std::string, std::optional<common::TimePoint>>>;

// For each requested app (none or empty: the registry), in request order, the time of
// its newest successful upload, or nullopt. Walks the log newest first; a damaged line
// ends the walk silently with what was found after it.
AppTimes _per_app_last_success(const std::optional<std::vector<std::string>>& app_keys = std::nullopt);
// The oldest of the apps' newest successes; nullopt when any app has none.
std::optional<common::TimePoint> _last_successful_sync_time(
    const std::optional<std::vector<std::string>>& app_keys = std::nullopt);
// True when some app has no success, or the oldest success is strictly older than the
// configuration's SYNC_INTERVAL_SECONDS.
bool _is_sync_overdue(const std::optional<std::vector<std::string>>& app_keys = std::nullopt);

// "300s (5m)", "5400s (1h)": minutes below an hour, whole hours from 3600 on.
std::string _format_interval(long long seconds);

}  // namespace vellumgrid::syncctl
