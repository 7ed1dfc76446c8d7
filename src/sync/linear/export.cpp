/*
 * Binds the shared export code to Linear by supplying the app key, page address, download
 * directory and log path on each call.
 */
#include "sync/linear/export.hpp"

#include "common/config.hpp"
#include "sync/exportkit/exportkit.hpp"

namespace vellumgrid::sync::linear {

std::string LINEAR_MEMBERS_URL() { return exportkit::address_setting("VELLUMGRID_LINEAR_MEMBERS_URL", LINEAR_MEMBERS_URL_DEFAULT); }

std::filesystem::path LINEAR_DOWNLOAD_DIR() { return common::config().VELLUMGRID_HOME_DIR / "exports" / "linear"; }

std::filesystem::path EXPORT_LOG_PATH() { return common::config().LOGS_DIR / "linear-export.jsonl"; }

std::string export_linear_users(common::browser::Session& driver) {
  return exportkit::export_users(driver, {"linear", "Linear", LINEAR_MEMBERS_URL(), LINEAR_DOWNLOAD_DIR(), EXPORT_LOG_PATH()});
}

// The key must equal the one export_linear_users passes, since files are found by that prefix.
void cleanup_old_csvs() { exportkit::cleanup_old_csvs(LINEAR_DOWNLOAD_DIR(), "linear"); }

}  // namespace vellumgrid::sync::linear
