#pragma once
// Uploading an exported CSV file to an application's connection in the Vellumgrid web
// application, through the signed-in browser, and the web application's addresses.
#include <optional>
#include <string>
#include <string_view>

#include "common/browser/webdriver.hpp"
#include "common/json.hpp"
#include "common/xpath.hpp"
#include "sync/csvpush_page.hpp"
#include "sync/csvpush_requests.hpp"

namespace vellumgrid::sync {

// Built-in base address of the hosted web application (VELLUMGRID_SYNC_APP_URL overrides).
inline constexpr const char* VELLUMGRID_APP_URL = "https://app.vellumgrid.com";
// Seconds of the page-load and "Connected" waits, and attempts at the Connections link.
inline constexpr int VELLUMGRID_INITIAL_LOAD_TIMEOUT_SECONDS = 90;
// Seconds of the wait for the connections search box.
inline constexpr int VELLUMGRID_SEARCH_BAR_TIMEOUT_SECONDS = 90;

// Base address of the web application, without a trailing "/": VELLUMGRID_SYNC_APP_URL
// (https:// added when it names no scheme), or VELLUMGRID_APP_URL when unset or blank.
std::string get_sync_app_base_url();
// The configured workspace's connections page, or the base address alone when no
// workspace id is configured.
std::string get_workspace_connections_url();

// Replaces the data of `app_name`'s connection with the CSV file at `csv_path`, driving
// the connections page in the borrowed session. Returns {"status": "connected"} or
// {"status": "failed", "error": text}; driver errors it does not handle propagate.
common::json upload_csv_to_vellumgrid(common::browser::Session& driver, const std::string& csv_path,
                                      const std::string& app_name = "Calendly");

// ---- module-private steps, declared here for the tests ---------------------------------

// Opens the action menu of the Users object on the open connection page; false when no
// button for it was found.
bool _click_users_action_menu(common::browser::Session& driver);
// Attaches the file in the open upload dialog, saves and follows the connection's status
// until it shows the save as taken; a request of the file or the save that the web
// application refused ends it at once. Same result map as the upload. `requests`: the
// upload's request watch, placed before the page was opened; without one the watch is
// placed when the file is attached.
common::json _upload_file(common::browser::Session& driver, const std::string& csv_path,
                          const ConnectionRow& connection = {}, RequestWatch* requests = nullptr);

// XPath literals of outside text (the app name).
using common::xpath_literal;

// True when `current_url` is on the host (and port) of `base_url`, letter case ignored,
// whatever either path holds; a host outside ASCII counts in its "xn--" form. nullopt
// when `base_url` names no host, so there is nothing to check.
std::optional<bool> on_app_host(std::string_view current_url, std::string_view base_url);

// An http or https address with a host name, as the web application's base must be.
bool is_web_app_address(std::string_view address);

}  // namespace vellumgrid::sync
