#pragma once
// ChatGPT export module: the ChatGPT admin members page's users as a CSV file, through the signed-in
// browser. The page address is a constant that VELLUMGRID_CHATGPT_ADMIN_URL overrides.
#include <filesystem>
#include <string>

namespace vellumgrid::common::browser {
class Session;
}

namespace vellumgrid::sync::chatgpt {

// The ChatGPT admin members page (VELLUMGRID_CHATGPT_ADMIN_URL when set).
inline constexpr const char* CHATGPT_ADMIN_URL_DEFAULT = "https://chatgpt.com/admin/members";
std::string CHATGPT_ADMIN_URL();
// Where the CSV files "chatgpt_users_*.csv" are written: "exports/chatgpt" in the home directory.
std::filesystem::path CHATGPT_DOWNLOAD_DIR();
// JSON-lines record of every export attempt: "chatgpt-export.jsonl" in the logs directory.
std::filesystem::path EXPORT_LOG_PATH();

// The CSV path, or empty when the export failed.
std::string export_chatgpt_users(common::browser::Session& driver);
// Keeps the newest few CSV files of the download directory.
void cleanup_old_csvs();

}  // namespace vellumgrid::sync::chatgpt
