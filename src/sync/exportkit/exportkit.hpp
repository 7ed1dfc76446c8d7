#pragma once
// What the three export modules share: open an app's admin users page in the signed-in
// browser, read its users table, write it as a CSV file and keep an export log.
//
// The real consoles' pages are not known here: the users table is the first table on
// the page whose header names an e-mail column.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellumgrid::common::browser {
class Session;
}

namespace vellumgrid::sync::exportkit {

// Seconds to wait for the users table to appear after the page loaded.
inline constexpr double TABLE_WAIT_SECONDS = 30;
// CSV files of an app kept by cleanup_old_csvs (the newest).
inline constexpr std::size_t KEEP_CSV_FILES = 5;

struct ExportTarget {
  std::string app;           // "calendly": file names and records
  std::string display_name;  // "Calendly": printed lines
  std::string admin_url;     // the page that lists the users
  std::filesystem::path download_dir;
  std::filesystem::path export_log;
};

// Opens target.admin_url, reads the users table, writes "<app>_users_<UTC time>.csv"
// into the download directory and appends one record to the export log. Returns the
// CSV path, or empty when the export failed (the log record says why).
std::string export_users(common::browser::Session& driver, const ExportTarget& target);

// Deletes all but the `keep` newest "<app>_users_*.csv" files of `dir`. Errors reach
// the caller.
void cleanup_old_csvs(const std::filesystem::path& dir, const std::string& app, std::size_t keep = KEEP_CSV_FILES);

// The environment variable's value when set and not blank, else `fallback`.
std::string address_setting(const char* variable, const char* fallback);

// One CSV record (RFC 4180): fields quoted when they hold a comma, a quote, a line
// break or blanks at either end; CRLF at the end.
std::string csv_record(const std::vector<std::string>& fields);

}  // namespace vellumgrid::sync::exportkit
