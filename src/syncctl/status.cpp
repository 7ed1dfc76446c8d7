// `status`: configuration, background job, last sync, export logs, upload audit, recent
// CSV files and the daemon, read from what the other commands and the exports write.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "common/config.hpp"
#include "common/daemon.hpp"
#include "common/fsutil.hpp"
#include "common/json.hpp"
#include "common/printer.hpp"
#include "common/text.hpp"
#include "sync/csvpush.hpp"
#include "syncctl/commands.hpp"
#include "syncctl/constants.hpp"
#include "syncctl/history.hpp"
#include "syncctl/scheduler.hpp"
#include "syncctl/settings.hpp"

namespace vellumgrid::syncctl {

namespace fs = std::filesystem;
using common::json;

namespace {

// A record's line could not be used: ends the listing it belongs to, silently.
struct BadRecord {};

const char* bool_text(bool value) { return value ? "True" : "False"; }

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The file's text, trimmed and split at LF, CR or CR LF; blank lines between records stay.
// nullopt when it cannot be read or is not UTF-8 text.
std::optional<std::vector<std::string>> read_lines(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = common::read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text || !valid_utf8(*text)) return std::nullopt;
  const std::string trimmed = common::py_strip(*text);
  std::vector<std::string> lines;
  if (trimmed.empty()) return lines;
  std::string current;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(current);
      current.clear();
      if (c == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  lines.push_back(current);
  return lines;
}

json parse_object(const std::string& line) {
  json value;
  try {
    value = json::parse(line);
  } catch (const std::exception&) {
    throw BadRecord{};
  }
  if (!value.is_object()) throw BadRecord{};
  return value;
}

// Text as it is, numbers in decimal, anything else as JSON.
std::string plain(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string value_or(const json& record, const char* key, const char* absent) {
  const auto it = record.find(key);
  return it == record.end() ? std::string(absent) : plain(*it);
}

// Present and not empty, zero, false or null.
bool truthy(const json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) return !it->empty();
  return true;
}

// The last path component of a text value; a value that is no text is a bad record.
std::string file_name_of(const json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return "";
  if (!it->is_string()) throw BadRecord{};
  return fs::path(it->get<std::string>()).filename().string();
}

std::vector<std::string> last_five(const std::vector<std::string>& lines) {
  return {lines.size() > 5 ? lines.end() - 5 : lines.begin(), lines.end()};
}

void print_last_sync(const fs::path& sync_log) {
  if (!fs::exists(sync_log)) return;
  const auto lines = read_lines(sync_log);
  if (!lines || lines->empty()) return;
  json record;
  try {
    record = json::parse(lines->back());
  } catch (const std::exception&) {
    // Console output of a background run came last: no record to show.
    return;
  }
  common::print_line("\nLast sync:");
  if (!record.is_object()) return;
  common::print_line("  App:       " + value_or(record, "app", "unknown"));
  common::print_line("  Status:    " + value_or(record, "status", "unknown"));
  common::print_line("  Started:   " + value_or(record, "started_at", "unknown"));
  common::print_line("  Ended:     " + value_or(record, "ended_at", "unknown"));
  if (truthy(record, "csv_path")) common::print_line("  CSV:       " + plain(record["csv_path"]));
  if (truthy(record, "error")) common::print_line("  Error:     " + plain(record["error"]));
}

void print_upload_audit(const fs::path& audit_log) {
  if (!fs::exists(audit_log)) return;
  const auto lines = read_lines(audit_log);
  if (!lines || lines->empty()) return;
  common::print_line("\nVellumgrid upload audit (last 5 of " + std::to_string(lines->size()) + "):");
  try {
    for (const auto& line : last_five(*lines)) {
      const json record = parse_object(line);
      const std::string head = "  [" + value_or(record, "timestamp", "?") + "] " + value_or(record, "app", "?") + " ";
      const auto status = record.find("status");
      if (status != record.end() && status->is_string() && status->get<std::string>() == "success") {
        common::print_line(head + "success - uploaded " + file_name_of(record, "csv_uploaded"));
      } else {
        common::print_line(head + value_or(record, "status", "?") + " - " + value_or(record, "error", "unknown error"));
      }
    }
  } catch (const BadRecord&) {
  }
}

// `pattern` is "<prefix>*<suffix>".
void print_recent_csvs(const std::string& label, const fs::path& dir, const std::string& prefix,
                       const std::string& suffix) {
  struct Found {
    std::string name;
    timespec mtime;
    long long size;
  };
  std::vector<Found> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return;
    throw fs::filesystem_error("cannot list CSV files", dir, ec);
  }
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) {
      // A file that an export's clean-up removed since the listing is simply not shown.
      if (errno == ENOENT) continue;
      throw fs::filesystem_error("cannot read the details of", entry.path(), std::error_code(errno, std::generic_category()));
    }
    found.push_back({name, st.st_mtim, static_cast<long long>(st.st_size)});
  }
  if (found.empty()) return;
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.name > b.name;
  });
  common::print_line("\nRecent " + label + " CSVs (" + std::to_string(found.size()) + "):");
  for (std::size_t i = 0; i < found.size() && i < 5; ++i)
    common::print_line("  " + found[i].name + " (" + std::to_string(found[i].size) + " bytes)");
}

void print_daemon(const fs::path& pid_file) {
  if (!fs::exists(pid_file)) {
    common::print_line("\nDaemon: not running");
    common::print_line("  Note: this PID check reflects foreground daemon mode.");
    common::print_line("  If Scheduler shows loaded, background sync is still active via OS scheduler.");
    return;
  }
  std::optional<long long> pid;
  try {
    if (const auto text = common::read_file(pid_file)) pid = parse_whole_number(*text);
  } catch (const std::exception&) {
  }
  // An id of 0 or below would name a process group, not a process.
  if (!pid || *pid <= 0 || *pid > INT_MAX) {
    common::print_line("\nDaemon: invalid PID file");
    return;
  }
  // The rule `daemon` itself applies to the file.
  if (common::pid_file_holder_running(static_cast<long>(*pid))) {
    common::print_line("\nDaemon: running (pid " + std::to_string(*pid) + ")");
  } else {
    common::print_line("\nDaemon: stale PID file (pid " + std::to_string(*pid) + " not running)");
  }
}

}  // namespace

void _print_export_log(const fs::path& log_path, const std::string& label) {
  if (!fs::exists(log_path)) return;
  const auto lines = read_lines(log_path);
  if (!lines || lines->empty()) return;
  common::print_line("\n" + label + " (last 5 of " + std::to_string(lines->size()) + "):");
  try {
    for (const auto& line : last_five(*lines)) {
      const json record = parse_object(line);
      const std::string time = value_or(record, "timestamp", "?");
      const std::string status = value_or(record, "status", "?");
      const auto status_it = record.find("status");
      if (status_it != record.end() && status_it->is_string() && status_it->get<std::string>() == "success") {
        const std::string name = file_name_of(record, "csv_path");
        const std::string users =
            truthy(record, "user_count") ? ", " + plain(record["user_count"]) + " users" : std::string();
        common::print_line("  [" + time + "] " + status + " - " + name + " (" +
                           value_or(record, "csv_size_bytes", "?") + " bytes" + users + ")");
      } else {
        common::print_line("  [" + time + "] " + status + " - " + value_or(record, "error", "unknown error"));
      }
    }
  } catch (const BadRecord&) {
  }
}

void status() {
  _ensure_dirs();
  const auto& config = common::config();
  const SyncPaths& p = paths();

  std::string apps;
  for (const auto& key : get_configured_sync_apps()) apps += (apps.empty() ? "" : ", ") + key;
  const std::string account =
      config.CHATGPT_ACCOUNT_ID && !config.CHATGPT_ACCOUNT_ID->empty() ? *config.CHATGPT_ACCOUNT_ID : "(auto-discovered)";

  common::print_line("Profile path:        " + config.BROWSER_PROFILE_DIR.string());
  common::print_line(std::string("Profile exists:      ") + bool_text(fs::exists(config.BROWSER_PROFILE_DIR)));
  common::print_line("Vellumgrid URL:      " + sync::get_sync_app_base_url());
  common::print_line("Workspace ID:        " + (config.WORKSPACE_ID.empty() ? std::string("(not set)") : config.WORKSPACE_ID));
  common::print_line("Sync env file:       " + p.SYNC_ENV_FILE.string() + " (exists=" + bool_text(fs::exists(p.SYNC_ENV_FILE)) +
                     ")");
  common::print_line("Configured apps:     " + apps);
  common::print_line("ChatGPT account ID:  " + account);
  common::print_line("Sync interval:       " + _format_interval(config.SYNC_INTERVAL_SECONDS));
  common::print_line("Calendly CSV dir:    " + p.CALENDLY_DOWNLOAD_DIR.string());
  common::print_line("ChatGPT CSV dir:     " + p.CHATGPT_DOWNLOAD_DIR.string());
  common::print_line("Log file:            " + p.SYNC_LOG_PATH.string());
  common::print_line("Daemon log:          " + p.DAEMON_LOG_PATH.string());
  common::print_line("Audit log:           " + p.AUDIT_LOG_PATH.string());
  common::print_line("PID file:            " + p.PID_FILE_PATH.string());

  _print_scheduler_status();
  print_last_sync(p.SYNC_LOG_PATH);
  _print_export_log(p.CALENDLY_EXPORT_LOG_PATH, "Calendly export log");
  _print_export_log(p.CHATGPT_EXPORT_LOG_PATH, "ChatGPT export log");
  _print_export_log(p.LINEAR_EXPORT_LOG_PATH, "Linear export log");
  print_upload_audit(p.AUDIT_LOG_PATH);
  print_recent_csvs("Calendly", p.CALENDLY_DOWNLOAD_DIR, "calendly_users_", ".csv");
  print_recent_csvs("ChatGPT", p.CHATGPT_DOWNLOAD_DIR, "chatgpt_users_", ".csv");
  print_recent_csvs("Linear", p.LINEAR_DOWNLOAD_DIR, "linear_users_", ".csv");
  print_daemon(p.PID_FILE_PATH);
}

int status_command(const std::vector<std::string>&) {
  status();
  return 0;
}

}  // namespace vellumgrid::syncctl
