/*
 * Supplies the Calendly names, address and paths to the shared exportkit code, which does the
 * exporting and cleanup. Address and paths are worked out on each call.
 */
#include "sync/calendly/export.hpp"

#include "common/config.hpp"
#include "sync/exportkit/exportkit.hpp"

namespace vellumgrid::sync::calendly {

std::string CALENDLY_ADMIN_USERS_URL() { return exportkit::address_setting("VELLUMGRID_CALENDLY_ADMIN_USERS_URL", CALENDLY_ADMIN_USERS_URL_DEFAULT); }

std::filesystem::path CALENDLY_DOWNLOAD_DIR() { return common::config().VELLUMGRID_HOME_DIR / "exports" / "calendly"; }

std::filesystem::path EXPORT_LOG_PATH() { return common::config().LOGS_DIR / "calendly-export.jsonl"; }

std::string export_calendly_users(common::browser::Session& driver) {
  return exportkit::export_users(driver, {"calendly", "Calendly", CALENDLY_ADMIN_USERS_URL(), CALENDLY_DOWNLOAD_DIR(), EXPORT_LOG_PATH()});
}

// Same directory and "calendly" key as the export, so cleanup looks where exports are written.
void cleanup_old_csvs() { exportkit::cleanup_old_csvs(CALENDLY_DOWNLOAD_DIR(), "calendly"); }

}  // namespace vellumgrid::sync::calendly
