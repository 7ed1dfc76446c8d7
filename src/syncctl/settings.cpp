#include "syncctl/settings.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/fsutil.hpp"
#include "common/printer.hpp"
#include "common/text.hpp"
#include "sync/csvpush.hpp"
#include "syncctl/constants.hpp"
#include "syncctl/quoting.hpp"

namespace vellumgrid::syncctl {
namespace fs = std::filesystem;

namespace {

// The registry keys named in `named`, in registry order, each once.
std::vector<std::string> in_registry_order(const std::vector<std::string>& named) {
  std::vector<std::string> out;
  for (const auto& key : registry_keys()) {
    if (std::find(named.begin(), named.end(), key) != named.end()) out.push_back(key);
  }
  return out;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::optional<long long> parse_whole_number(const std::string& text) {
  std::string s = common::py_strip(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

namespace {

void refuse_line_breaks(const char* name, const std::string& value) {
  if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    throw SettingsError(std::string(name) + " cannot hold a line break or NUL character");
  }
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(current);
      current.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

}  // namespace

std::vector<std::string> _parse_sync_apps_env(const std::optional<std::string>& raw_value) {
  if (!raw_value || raw_value->empty()) return registry_keys();
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = raw_value->find(',', start);
    const std::string piece = common::unicode_lower(
        common::py_strip(std::string_view(*raw_value).substr(start, comma == std::string::npos ? std::string::npos
                                                                                                  : comma - start)));
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  auto kept = in_registry_order(pieces);
  return kept.empty() ? registry_keys() : kept;
}

std::vector<std::string> get_configured_sync_apps() { return _parse_sync_apps_env(common::get_env(SYNC_APPS_ENV_KEY)); }

void _set_configured_sync_apps(const std::vector<std::string>& sync_apps) {
  const auto keys = in_registry_order(sync_apps);
  if (keys.empty()) throw SettingsError("At least one sync app must be configured.");
  common::set_env(SYNC_APPS_ENV_KEY, join(keys, ","));
  _persist_current_sync_state({.sync_apps = keys, .sync_interval_seconds = std::nullopt});
}

std::optional<std::vector<std::string>> _parse_setup_app_selection(const std::string& raw_value) {
  const std::string text = common::py_strip(raw_value);
  if (text.empty() || common::unicode_lower(text) == "all") return registry_keys();
  std::string spaced = text;
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  std::vector<std::string> pieces;
  for (const auto& piece : common::py_split(spaced)) pieces.push_back(common::unicode_lower(piece));
  if (pieces.empty()) return registry_keys();
  std::vector<std::string> named;
  for (const auto& piece : pieces) {
    std::string key = piece;
    for (const auto& candidate : registry_keys()) {
      if (common::unicode_lower(display_name(candidate)) == piece) key = candidate;
    }
    if (!is_registry_key(key)) return std::nullopt;
    named.push_back(key);
  }
  return in_registry_order(named);
}

long long _current_interval_seconds() {
  const long long fallback = common::config().SYNC_INTERVAL_SECONDS;
  const auto raw = common::get_env(SYNC_INTERVAL_ENV_KEY);
  const std::string text = raw && !raw->empty() ? *raw : std::to_string(fallback);
  const auto value = parse_whole_number(text);
  if (!value || *value <= 0) return fallback;
  return *value;
}

std::string _normalize_app_url(const std::string& url_value) {
  std::string text = common::py_strip(url_value);
  if (text.empty()) return sync::get_sync_app_base_url();
  if (text.find("://") == std::string::npos) text = "https://" + text;
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

void _persist_sync_env(const std::string& workspace_id, const std::string& app_url, const PersistOptions& options) {
  const SyncPaths& p = paths();
  const std::vector<std::string> apps =
      options.sync_apps && !options.sync_apps->empty() ? *options.sync_apps : get_configured_sync_apps();
  const long long interval =
      options.sync_interval_seconds ? *options.sync_interval_seconds : _current_interval_seconds();
  const std::string apps_text = join(apps, ",");
  refuse_line_breaks(WORKSPACE_ENV_KEY, workspace_id);
  refuse_line_breaks(APP_URL_ENV_KEY, app_url);
  refuse_line_breaks(SYNC_APPS_ENV_KEY, apps_text);

  auto line = [](const std::string& name, const std::string& value) {
    return "export " + name + "=\"" + shell_double_quoted_body(value) + "\"\n";
  };
  const std::string content = line(WORKSPACE_ENV_KEY, workspace_id) + line(APP_URL_ENV_KEY, app_url) +
                              line(SYNC_INTERVAL_ENV_KEY, std::to_string(interval)) + line(SYNC_APPS_ENV_KEY, apps_text);
  fs::create_directories(p.SYNC_CONFIG_DIR);
  // Sourced by a login shell in the background job: never readable by others, never
  // seen half written.
  common::atomic_write_file(p.SYNC_ENV_FILE, content, 0600);
  fs::permissions(p.SYNC_ENV_FILE, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

void _persist_current_sync_state(const PersistOptions& options) {
  std::string workspace;
  if (auto v = common::get_env(WORKSPACE_ENV_KEY); v && !v->empty()) {
    workspace = *v;
  } else if (!common::config().WORKSPACE_ID.empty()) {
    workspace = common::config().WORKSPACE_ID;
  }
  workspace = common::py_strip(workspace);
  const auto url_var = common::get_env(APP_URL_ENV_KEY);
  const std::string app_url =
      _normalize_app_url(url_var && !url_var->empty() ? *url_var : sync::get_sync_app_base_url());
  _persist_sync_env(workspace, app_url, options);
}

namespace {

std::string strip_single_quotes(const std::string& text) {
  std::size_t first = 0;
  while (first < text.size() && text[first] == '\'') ++first;
  std::size_t last = text.size();
  while (last > first && text[last - 1] == '\'') --last;
  return text.substr(first, last - first);
}

}  // namespace

// Read the way zsh, which sources this file for the background job, reads it: single
// quotes inside double quotes are text, and a value in single quotes (KEY='value') is the
// text between them, backslashes and all.
std::string _unquote_env_value(const std::string& raw) {
  std::string v = raw;
  std::size_t lead = 0;
  while (lead < v.size() && v[lead] == '"') ++lead;
  v.erase(0, lead);
  bool double_quoted = lead > 0;
  // A closing quote counts unless an odd number of backslashes escapes it.
  while (!v.empty() && v.back() == '"') {
    std::size_t slashes = 0;
    for (std::size_t i = v.size() - 1; i > 0 && v[i - 1] == '\\'; --i) ++slashes;
    if (slashes % 2 == 1) break;
    v.pop_back();
    double_quoted = true;
  }
  if (!double_quoted && !v.empty() && v.front() == '\'') return strip_single_quotes(v);
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char next = v[i + 1];
      if (next == '\\' || next == '"' || next == '$' || next == '`') {
        out += next;
        ++i;
        continue;
      }
    }
    out += v[i];
  }
  return double_quoted ? out : strip_single_quotes(out);
}

void _load_sync_env_into_environ() {
  try {
    const auto content = common::read_file(paths().SYNC_ENV_FILE);
    if (!content) return;
    for (const auto& raw_line : split_lines(*content)) {
      std::string line = common::py_strip(raw_line);
      if (line.empty() || line[0] == '#') continue;
      if (line.rfind("export ", 0) == 0) line.erase(0, 7);
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = common::py_strip(std::string_view(line).substr(0, eq));
      const std::string value = _unquote_env_value(common::py_strip(std::string_view(line).substr(eq + 1)));
      if (key.empty() || common::get_env(key)) continue;
      if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
        throw std::runtime_error("embedded null byte");
      }
      common::set_env(key, value);
    }
  } catch (const std::exception& e) {
    common::print_line(std::string("WARNING: Could not load sync env file: ") + e.what());
  }
}

}  // namespace vellumgrid::syncctl
