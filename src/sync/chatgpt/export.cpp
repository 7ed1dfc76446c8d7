/*
 * Binds the shared exportkit code to ChatGPT's names, page address and paths, which are looked up
 * on each call rather than kept here.
 */
#include "sync/chatgpt/export.hpp"

#include "common/config.hpp"
#include "sync/exportkit/exportkit.hpp"

namespace vellumgrid::sync::chatgpt {

std::string CHATGPT_ADMIN_URL() { return exportkit::address_setting("VELLUMGRID_CHATGPT_ADMIN_URL", CHATGPT_ADMIN_URL_DEFAULT); }

std::filesystem::path CHATGPT_DOWNLOAD_DIR() { return common::config().VELLUMGRID_HOME_DIR / "exports" / "chatgpt"; }

std::filesystem::path EXPORT_LOG_PATH() { return common::config().LOGS_DIR / "chatgpt-export.jsonl"; }

std::string export_chatgpt_users(common::browser::Session& driver) {
  return exportkit::export_users(driver, {"chatgpt", "ChatGPT", CHATGPT_ADMIN_URL(), CHATGPT_DOWNLOAD_DIR(), EXPORT_LOG_PATH()});
}

// Directory and "chatgpt" key must stay the same as in export_chatgpt_users for cleanup to match
// its files.
void cleanup_old_csvs() { exportkit::cleanup_old_csvs(CHATGPT_DOWNLOAD_DIR(), "chatgpt"); }

}  // namespace vellumgrid::sync::chatgpt
