#pragma once
// Calendly export module: the Calendly admin users page's users as a CSV file, through the signed-in
// browser. The page address is a constant that VELLUMGRID_CALENDLY_ADMIN_USERS_URL overrides.
#include <filesystem>
#include <string>

namespace vellumgrid::common::browser {
class Session;
}

namespace vellumgrid::sync::calendly {

// The Calendly admin users page (VELLUMGRID_CALENDLY_ADMIN_USERS_URL when set).
inline constexpr const char* CALENDLY_ADMIN_USERS_URL_DEFAULT = "https://calendly.com/app/admin/users";
std::string CALENDLY_ADMIN_USERS_URL();
// Where the CSV files "calendly_users_*.csv" are written: "exports/calendly" in the home directory.
std::filesystem::path CALENDLY_DOWNLOAD_DIR();
// JSON-lines record of every export attempt: "calendly-export.jsonl" in the logs directory.
std::filesystem::path EXPORT_LOG_PATH();

// The CSV path, or empty when the export failed.
std::string export_calendly_users(common::browser::Session& driver);
// Keeps the newest few CSV files of the download directory.
void cleanup_old_csvs();

}  // namespace vellumgrid::sync::calendly
