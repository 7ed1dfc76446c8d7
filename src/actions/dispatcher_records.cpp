// Dispatcher settings, the login-page check, the audit log and run artifacts.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <system_error>

#include "actions/dispatcher.hpp"
#include "common/browser/webdriver.hpp"
#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/timeutil.hpp"

namespace vellumgrid::actions {

namespace fs = std::filesystem;

const std::set<std::string> DESTRUCTIVE_OPERATIONS = {"openai_delete_user", "calendly_remove_user"};

const std::map<std::string, std::vector<std::string>> AUTH_PAGE_MARKERS = {
    {"openai", {"auth0.openai.com", "auth.openai.com", "/auth/login", "Log in to ChatGPT"}},
    {"calendly", {"auth.calendly.com", "login", "Sign in"}},
};

namespace {

struct Paths {
  fs::path audit_log;
  fs::path artifacts;
};

std::mutex paths_mu;
std::optional<Paths> bound_paths;

const Paths& paths() {
  std::lock_guard lock(paths_mu);
  if (!bound_paths) {
    const auto& cfg = common::config();
    bound_paths = Paths{cfg.LOGS_DIR / "audit.log", cfg.ARTIFACTS_DIR};
  }
  return *bound_paths;
}

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::get_logger("vellumgrid_local_agent.actions.dispatcher");
  return log;
}

// Length of the UTF-8 sequence that starts with `lead`, or 1 for a stray byte.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_safe_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

bool is_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Whether a directory inside the artifacts directory is one the programs made themselves.
bool is_own_artifact_dir_name(std::string_view name) {
  // A run's directory: "YYYYMMDD_HHMMSS_" and the run id as _artifact_dir_for_operation
  // sanitises it.
  if (name.size() >= 16 && is_digits(name.substr(0, 8)) && name[8] == '_' && is_digits(name.substr(9, 6)) &&
      name[15] == '_') {
    const std::string_view id = name.substr(16);
    return std::all_of(id.begin(), id.end(), [](unsigned char c) { return is_safe_name_char(c); });
  }
  // A Calendly script's directory: "calendly_", the task id and the address, made of
  // letters, digits, ".", "-", "_" and "@".
  constexpr std::string_view calendly = "calendly_";
  if (name.size() > calendly.size() && name.substr(0, calendly.size()) == calendly) {
    const std::string_view rest = name.substr(calendly.size());
    return std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return is_safe_name_char(c) || c == '@'; });
  }
  return false;
}

}  // namespace

const fs::path& AUDIT_LOG_PATH() { return paths().audit_log; }
const fs::path& ARTIFACTS_DIR() { return paths().artifacts; }

void rebind_paths_from_config() {
  std::lock_guard lock(paths_mu);
  bound_paths.reset();
}

std::string _integration_from_operation_key(const std::string& operation_key) {
  return operation_key.substr(0, operation_key.find('_'));
}

std::optional<std::string> _check_auth(common::browser::Session& driver, const std::string& integration) {
  auto it = AUTH_PAGE_MARKERS.find(integration);
  if (it == AUTH_PAGE_MARKERS.end() || it->second.empty()) return std::nullopt;

  std::string url;
  std::string source;
  try {
    url = driver.current_url();
    source = driver.page_source();
  } catch (...) {
    // A session that cannot be read passes; the workflow meets it.
    return std::nullopt;
  }
  const std::string url_lower = common::unicode_lower(url);
  const std::string source_lower = common::unicode_lower(source);
  for (const auto& marker : it->second) {
    const std::string m = common::unicode_lower(marker);
    if (url_lower.find(m) != std::string::npos || source_lower.find(m) != std::string::npos) {
      return "Not authenticated to " + integration + ". Browser is on login page: " + url +
             "\n  Run 'vellumgrid-agent login' to authenticate first.";
    }
  }
  return std::nullopt;
}

void _write_audit_entry(const json& entry) {
  // append_jsonl creates the directory, serialises with py_dumps and appends the line
  // in one write on an O_APPEND descriptor.
  common::append_jsonl(AUDIT_LOG_PATH(), entry);
}

std::string sanitize_run_id(const std::string& op_run_id) {
  std::string out;
  out.reserve(op_run_id.size());
  for (std::size_t i = 0; i < op_run_id.size();) {
    const auto c = static_cast<unsigned char>(op_run_id[i]);
    std::size_t len = utf8_length(c);
    if (len > 1) {
      // One replacement per character, not per byte; a broken sequence counts byte by byte.
      bool whole = i + len <= op_run_id.size();
      for (std::size_t k = 1; whole && k < len; ++k)
        whole = (static_cast<unsigned char>(op_run_id[i + k]) & 0xC0) == 0x80;
      if (!whole) len = 1;
      out += '_';
    } else {
      out += is_safe_name_char(c) ? static_cast<char>(c) : '_';
    }
    i += len;
  }
  return out;
}

fs::path _artifact_dir_for_operation(const std::string& op_run_id) {
  const std::string name = common::compact_utc(common::clock().now()) + "_" + sanitize_run_id(op_run_id);
  fs::path dir = ARTIFACTS_DIR() / name;
  fs::create_directories(dir);  // an existing directory is reused
  return dir;
}

void _cleanup_old_artifacts() {
  const fs::path& root = ARTIFACTS_DIR();
  if (!fs::exists(root)) return;  // never created here

  const auto cutoff = common::clock().now() - std::chrono::hours(24) * ARTIFACT_RETENTION_DAYS;
  for (const auto& entry : fs::directory_iterator(root)) {
    // Whatever else lives in the directory is not ours to look at, let alone delete.
    if (!is_own_artifact_dir_name(entry.path().filename().string())) continue;
    std::error_code ec;
    const fs::file_status st = fs::status(entry.path(), ec);  // follows a link
    if (ec) {
      // Gone meanwhile, or a link that does not resolve: not a directory.
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
          ec == std::errc::too_many_symbolic_link_levels)
        continue;
      throw fs::filesystem_error("Cannot read artifact entry type", entry.path(), ec);
    }
    if (!fs::is_directory(st)) continue;

    const auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(entry.path()));
    if (!(mtime < cutoff)) continue;

    try {
      // A link to a directory is never removed (its target is not ours to delete).
      if (fs::is_symlink(fs::symlink_status(entry.path()))) continue;
      std::error_code rm_ec;
      fs::remove_all(entry.path(), rm_ec);
      if (rm_ec) continue;
      logger()->info("Cleaned up old artifact: {}", entry.path().filename().string());
    } catch (...) {
      // Best effort per directory.
    }
  }
}

}  // namespace vellumgrid::actions
