#pragma once
// Linear export module: the Linear members page's users as a CSV file, through the signed-in
// browser. The page address is a constant that VELLUMGRID_LINEAR_MEMBERS_URL overrides.
#include <filesystem>
#include <string>

namespace vellumgrid::common::browser {
class Session;
}

namespace vellumgrid::sync::linear {

// The Linear members page (VELLUMGRID_LINEAR_MEMBERS_URL when set).
inline constexpr const char* LINEAR_MEMBERS_URL_DEFAULT = "https://linear.app/settings/members";
std::string LINEAR_MEMBERS_URL();
// Where the CSV files "linear_users_*.csv" are written: "exports/linear" in the home directory.
std::filesystem::path LINEAR_DOWNLOAD_DIR();
// JSON-lines record of every export attempt: "linear-export.jsonl" in the logs directory.
std::filesystem::path EXPORT_LOG_PATH();

// The CSV path, or empty when the export failed.
std::string export_linear_users(common::browser::Session& driver);
// Keeps the newest few CSV files of the download directory.
void cleanup_old_csvs();

}  // namespace vellumgrid::sync::linear
