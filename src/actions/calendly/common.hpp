#pragma once
// Steps on the Calendly admin users page, worked in the process's agent-browser session
// (common/browser/agent_browser.hpp): sign-in check, users table, search, member row,
// row menu, clearing the search and reloading; plus where a run keeps its files.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vellumgrid::actions::calendly {

using common::json;

// The users page: VELLUMGRID_CALENDLY_ADMIN_USERS_URL when set, else Calendly's own.
inline constexpr const char* CALENDLY_ADMIN_USERS_URL_DEFAULT = "https://calendly.com/app/admin/users";
std::string CALENDLY_ADMIN_USERS_URL();

// The JSON-lines record file of these steps' callers: "calendly-actions.jsonl" in the
// configuration's logs directory.
std::filesystem::path AUDIT_LOG_PATH();

// Seconds the users table gets to show its rows, and the search its result; an empty
// list, or a whole list that lists others too (rows.hpp ListState), counts as the
// search's result only when it stayed the same for the last EMPTY_LIST_SETTLE_SECONDS of
// that time.
inline constexpr double USERS_TABLE_TIMEOUT_SECONDS = 30;
inline constexpr double SEARCH_SETTLE_SECONDS = 10;
inline constexpr double EMPTY_LIST_SETTLE_SECONDS = 2;

// The users page's search box, in order of preference.
inline const std::vector<std::string> USERS_SEARCH_SELECTORS{
    "input[placeholder*='Search']",
    "input[type='search']",
};

// The run's directory below the artifacts directory, created when missing. Its name is
// one path component made of "calendly_", the task id (or "no-task"), "_" and the
// address: characters other than letters, digits, ".", "-", "_" and "@" become "_", a
// leading "." too, and a name that had to be changed or shortened ends with a short
// hash of the original, so different inputs keep different directories.
std::filesystem::path artifact_dir_for_task(const std::string& task_id, const std::string& email);

// Opens the users page unless it is shown already. Null when the administrator is signed
// in; otherwise {"status": "error", "error": text}.
boost::asio::awaitable<json> ensure_calendly_authenticated();

// Waits until the users table shows rows: {"success": true}, or {"success": false,
// "error": text}.
boost::asio::awaitable<json> wait_for_users_table();

// Types the address (as pages show it, actions/calendly/rows.hpp shown_form) into the
// search box, waits until the table shows the search applied (at most
// SEARCH_SETTLE_SECONDS: every listed row holds the address, or the table stayed empty,
// or the same whole list, for the last EMPTY_LIST_SETTLE_SECONDS of that time) and gives a snapshot of the page
// with "search_shown" telling whether it did; {"error": text} when there is no search
// box or the browser failed.
boost::asio::awaitable<json> search_for_user(std::string email);

// The snapshot's one row of the member (actions/calendly/rows.hpp: the e-mail cell below
// the "Email" header, else the only address in the row's text), or null; more than one
// such row gives {"error": "User with email <e> matches more than one row"}, and no such
// row in a snapshot whose "search_shown" is false gives {"error": search_not_shown_text,
// "search_shown": false}: absence there proves nothing (rows.hpp).
boost::asio::awaitable<json> find_user_row(std::string email, json snapshot);
json find_user_row_in(const std::string& email, const json& snapshot);

// Opens the actions ("kebab") menu of the member's one row: true when its click opened
// a menu item (controls.hpp Place::menu: what the button names, else what the click made
// shown, in the row or at the end of the page, whatever its role).
boost::asio::awaitable<bool> open_kebab_menu(std::string email);

// Empties the search box (the table lists everyone again).
boost::asio::awaitable<void> clear_search();

// Loads the users page again and waits for its table: true when it shows rows.
boost::asio::awaitable<bool> refresh_users_page();

}  // namespace vellumgrid::actions::calendly
