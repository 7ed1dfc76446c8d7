/*
 * Turns the users table of an admin page into a CSV file and a log record. export_users loads the
 * page, read_table polls it with a script until a table object comes back, and texts and
 * csv_record turn header and rows into CSV text. The file is written before the success record is
 * appended. Failures caught on the way go through log_failure and come back as an empty string, so
 * a caller must test the path. cleanup_old_csvs finds files by the name pattern that export_users
 * gives them, so the two must change together.
 */
#include "sync/exportkit/exportkit.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/browser/webdriver.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/fsutil.hpp"
#include "common/json.hpp"
#include "common/logging.hpp"
#include "common/printer.hpp"
#include "common/text.hpp"
#include "common/timeutil.hpp"
#include "sync/exportkit/js.hpp"

namespace vellumgrid::sync::exportkit {
namespace fs = std::filesystem;
using common::json;

namespace {

// Carries read_table's timeout message, which export_users logs unchanged; WebDriver errors get a
// prefix naming the page instead.
class ExportFailed : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

json read_table(common::browser::Session& driver, const ExportTarget& target) {
  auto& clock = vellumgrid::common::clock();
  const double deadline = clock.monotonic() + TABLE_WAIT_SECONDS;
  // The script runs at least once, because the deadline is tested after it. A result that is not
  // an object counts as "not there yet". With a 30 second limit and half-second pauses this makes
  // about 60 tries when the script itself is quick.
  for (;;) {
    json table = driver.execute_script(js::read_users_table);
    if (table.is_object()) return table;
    if (clock.monotonic() >= deadline) {
      throw ExportFailed("No users table on the " + target.display_name + " admin page (" + driver.current_url() +
                         "); is the browser signed in?");
    }
    clock.sleep(0.5);
  }
}

std::vector<std::string> texts(const json& cells) {
  std::vector<std::string> out;
  // dump() would put JSON quotes around a string, so strings are taken directly. Other values keep
  // their JSON text: the number 5 gives 5.
  for (const auto& c : cells) out.push_back(c.is_string() ? c.get<std::string>() : c.dump());
  return out;
}

void log_failure(const ExportTarget& target, const std::string& error) {
  json record = json::object();
  record["timestamp"] = common::utc_now_iso();
  record["app"] = target.app;
  record["status"] = "failed";
  record["error"] = error;
  common::append_jsonl(target.export_log, record);
  common::print_line("  x " + target.display_name + " export failed: " + error);
}

}  // namespace

std::string csv_record(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    const std::string& f = fields[i];
    const bool quote = f.find_first_of(",\"\r\n") != std::string::npos ||
                       (!f.empty() && (f.front() == ' ' || f.back() == ' '));
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      // A quote inside the field is doubled, so a"b is written as "a""b" and a reader does not
      // take it for the closing quote.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += "\r\n";
  return out;
}

std::string address_setting(const char* variable, const char* fallback) {
  const auto value = common::get_env(variable);
  // A variable holding only blanks counts as unset; otherwise the value is returned without its
  // outer blanks.
  if (value && !common::py_strip(*value).empty()) return common::py_strip(*value);
  return fallback;
}

std::string export_users(common::browser::Session& driver, const ExportTarget& target) {
  json table;
  // Only the two exception types below become a logged failure; any other leaves the function
  // without a record.
  try {
    driver.get(target.admin_url);
    table = read_table(driver, target);
  } catch (const ExportFailed& e) {
    log_failure(target, e.what());
    return {};
  } catch (const common::browser::WebDriverError& e) {
    log_failure(target, std::string("Could not read the ") + target.display_name + " admin page: " + e.what());
    return {};
  }

  std::string csv = csv_record(texts(table["header"]));
  std::size_t users = 0;
  for (const auto& row : table["rows"]) {
    csv += csv_record(texts(row));
    ++users;
  }
  const fs::path path =
      target.download_dir / (target.app + "_users_" + common::compact_utc(vellumgrid::common::clock().now()) + ".csv");
  try {
    fs::create_directories(target.download_dir);
    common::atomic_write_file(path, csv);
  } catch (const std::exception& e) {
    log_failure(target, "Could not write " + path.string() + ": " + e.what());
    return {};
  }

  json record = json::object();
  record["timestamp"] = common::utc_now_iso();
  record["app"] = target.app;
  record["status"] = "success";
  record["csv_path"] = path.string();
  // The size counts the whole text in bytes, header line included, while user_count counts data
  // rows only.
  record["csv_size_bytes"] = csv.size();
  record["user_count"] = users;
  common::append_jsonl(target.export_log, record);
  common::print_line("  Exported " + std::to_string(users) + " " + target.display_name + " users to " + path.string());
  return path.string();
}

void cleanup_old_csvs(const fs::path& dir, const std::string& app, std::size_t keep) {
  std::error_code ec;
  // A directory that is missing or cannot be examined leaves nothing to do. The error code keeps
  // this test from throwing, unlike the steps below.
  if (!fs::is_directory(dir, ec)) return;
  const std::string prefix = app + "_users_";
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The length test comes first, so the suffix position cannot fall below zero or overlap the
    // prefix. For "linear" the prefix has 13 characters, so names under 17 are skipped.
    if (name.size() < prefix.size() + 4 || name.rfind(prefix, 0) != 0 || name.substr(name.size() - 4) != ".csv")
      continue;
    if (!entry.is_regular_file()) continue;
    files.emplace_back(entry.last_write_time(), entry.path());
  }
  if (files.size() <= keep) return;
  // Newest first; equal times by name, which carries the export time.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.filename() > b.second.filename();
  });
  // With keep = 5 and seven files, indexes 5 and 6 go, which are the two oldest; keep = 0 removes
  // every matching file.
  for (std::size_t i = keep; i < files.size(); ++i) {
    fs::remove(files[i].second);  // one that vanished meanwhile is fine: remove() gives false
  }
}

}  // namespace vellumgrid::sync::exportkit
