#include "syncctl/history.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/json.hpp"
#include "syncctl/constants.hpp"

namespace vellumgrid::syncctl {

namespace {

// The part of the audit log read first; widened only when the walk needs older lines.
constexpr std::size_t kTailWindow = 64 * 1024;

// White space as str.strip() knows it, at the ends of UTF-8 text. Only the ends are
// looked at: the log grows for months and is read at every scheduled start.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

std::string_view strip_back(std::string_view text) {
  for (bool again = true; again && !text.empty();) {
    again = false;
    if (ascii_space(text.back())) {
      text.remove_suffix(1);
      again = true;
      continue;
    }
    for (auto w : kWideSpaces) {
      if (text.size() >= w.size() && text.substr(text.size() - w.size()) == w) {
        text.remove_suffix(w.size());
        again = true;
        break;
      }
    }
  }
  return text;
}

std::string_view strip_front(std::string_view text) {
  for (bool again = true; again && !text.empty();) {
    again = false;
    if (ascii_space(text.front())) {
      text.remove_prefix(1);
      again = true;
      continue;
    }
    for (auto w : kWideSpaces) {
      if (text.substr(0, w.size()) == w) {
        text.remove_prefix(w.size());
        again = true;
        break;
      }
    }
  }
  return text;
}

// Lines of the text; "\n", "\r\n" and "\r" all end a line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A "timestamp" that counts as empty: null, "", 0, false or an empty list or object.
bool empty_value(const common::json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
         ((v.is_array() || v.is_object()) && v.empty());
}

// Walks `lines` newest first into `result`. True when the walk ended (every app found,
// or a damaged line); false when it ran out of lines.
bool walk(const std::vector<std::string_view>& lines, AppTimes& result) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto record = common::try_parse_json(*it);
    // Anything but a record object (a half-written last line too) ends the walk.
    if (!record || !record->is_object()) return true;
    std::string app;
    if (const auto a = record->find("app"); a != record->end()) {
      if (a->is_array() || a->is_object()) return true;
      if (!a->is_string()) continue;  // a number or null names no app
      app = a->get<std::string>();
    }
    const auto entry = std::find_if(result.begin(), result.end(), [&](const auto& e) { return e.first == app; });
    if (entry == result.end() || entry->second) continue;
    const auto status = record->find("status");
    if (status == record->end() || !status->is_string() || status->get<std::string>() != "success") continue;
    const auto ts = record->find("timestamp");
    if (ts == record->end() || empty_value(*ts)) continue;
    if (!ts->is_string()) return true;
    const auto when = common::parse_iso(ts->get<std::string>());
    if (!when) return true;
    entry->second = when;
    if (std::all_of(result.begin(), result.end(), [](const auto& e) { return e.second.has_value(); })) return true;
  }
  return false;
}

long long floor_div(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

AppTimes _per_app_last_success(const std::optional<std::vector<std::string>>& app_keys) {
  AppTimes result;
  const std::vector<std::string> targets = app_keys && !app_keys->empty() ? *app_keys : registry_keys();
  for (const auto& key : targets) {
    if (std::none_of(result.begin(), result.end(), [&](const auto& e) { return e.first == key; }))
      result.emplace_back(key, std::nullopt);
  }
  // A log that is missing or cannot be read leaves every app without a time.
  const int fd = ::open(paths().AUDIT_LOG_PATH.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return result;
  const auto size = static_cast<std::size_t>(st.st_size);

  // The newest records are at the end: read a window from there and widen it only when
  // the walk needs older lines, so a start costs the same however long the log grows.
  std::size_t window = std::min(size, kTailWindow);
  std::string buffer;
  for (;;) {
    for (auto& entry : result) entry.second.reset();
    buffer.resize(window);
    std::size_t got = 0;
    while (got < window) {
      const ssize_t n = ::pread(fd, buffer.data() + got, window - got, static_cast<off_t>(size - window + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return result;
      got += static_cast<std::size_t>(n);
    }
    std::string_view text = strip_back(buffer);
    const bool whole = window == size;
    if (whole) {
      text = strip_front(text);
    } else {
      // The window's first line may be cut off: only what follows a line end is whole.
      const std::size_t cut = text.find_first_of("\r\n");
      if (cut == std::string_view::npos) {
        window = std::min(size, window * 4);
        continue;
      }
      text.remove_prefix(cut + (text.substr(cut, 2) == "\r\n" ? 2 : 1));
    }
    if (walk(lines_of(text), result) || whole) return result;
    window = std::min(size, window * 4);
  }
}

std::optional<common::TimePoint> _last_successful_sync_time(const std::optional<std::vector<std::string>>& app_keys) {
  std::optional<common::TimePoint> oldest;
  for (const auto& [key, when] : _per_app_last_success(app_keys)) {
    if (!when) return std::nullopt;
    if (!oldest || *when < *oldest) oldest = when;
  }
  return oldest;
}

bool _is_sync_overdue(const std::optional<std::vector<std::string>>& app_keys) {
  const auto oldest = _last_successful_sync_time(app_keys);
  if (!oldest) return true;
  const std::chrono::duration<double> age = vellumgrid::common::clock().now() - *oldest;
  return age.count() > static_cast<double>(common::config().SYNC_INTERVAL_SECONDS);
}

std::string _format_interval(long long seconds) {
  if (seconds >= 3600) return std::to_string(seconds) + "s (" + std::to_string(floor_div(seconds, 3600)) + "h)";
  return std::to_string(seconds) + "s (" + std::to_string(floor_div(seconds, 60)) + "m)";
}

}  // namespace vellumgrid::syncctl
