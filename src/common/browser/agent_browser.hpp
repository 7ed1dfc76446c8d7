#pragma once
// The agent-browser functions: page snapshots whose elements carry stable references,
// element references looked up by visible text, "click" and "eval" commands, and
// screenshots, all on one browser session of the process.
//
// The session is started on first use on the shared profile (the configuration's
// BROWSER_PROFILE_DIR) and ended when the process ends. The asynchronous functions do
// their browser work on the browser worker (common::run_blocking), so the loop goes on
// serving timers and signals meanwhile.
//
// A snapshot is a map {"url", "title", "elements": [{"ref", "role", "name"}, ...]} of the
// current page's visible interactive elements (links, buttons, fields, menu items,
// options, ...) and table rows, in document order; "name" is the element's text as a
// person sees it (shown_text.hpp; a <select> by its selected option) on one line (its
// label, placeholder or title when it shows no text). Shown means what the reader of
// shown text calls shown (shown_text.hpp). An element inside a table row carries
// "in_row": true; one inside an open menu, listbox or dialog carries "layer": "menu",
// "listbox" or "dialog" (the innermost of them); one inside what a member's menu button
// opened on this page, whatever its role (opened.hpp MENU_MARK), carries "menu": true.
// A table row carries "cells" and "headers": its own cells' texts and the texts of the
// header cells over them as columns, where a cell spanning n columns gives its text and
// n - 1 nulls; "cells" is empty when the row's cells cannot be placed in columns,
// "headers" when no header row is known; and "item": false for a header, footer or
// filter row, or a part of a row drawn in parts (table_columns.hpp). A row's name and
// cells read a cut address whole where the page keeps it so (whole_text.hpp).
// References ("e12") stay with their element for as long as it is on the page, across
// snapshots, and are never given to another element within the process.
// A snapshot that could not be taken is {"error": text, "elements": []}.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace vellumgrid::common::browser {

class BrowserManager;
class Session;

// Seconds a command gets when the caller names no limit.
inline constexpr double AGENT_BROWSER_DEFAULT_TIMEOUT = 30;

// Runs one command on the current page within `timeout` real seconds:
//   {"click", ref}     clicks the element a snapshot listed under `ref`, first noting what
//                      the page shows under the mark click_mark(ref) (opened.hpp), so a
//                      script can tell what the click opened;
//   {"eval", script}   evaluates a JavaScript expression (a promise is awaited).
// Gives {"success": true, "output": text, "error": null}, where "output" is what an eval
// returned (a text as it is, other values as JSON, nothing as ""), or {"success": false,
// "output": "", "error": text} when the command failed or is not understood.
boost::asio::awaitable<json> run_agent_browser(std::vector<std::string> command,
                                               double timeout = AGENT_BROWSER_DEFAULT_TIMEOUT);

// A snapshot of the current page (see above).
boost::asio::awaitable<json> take_snapshot();

// The text form of a snapshot: one line per element,
//   - button "Change Role" [ref=e12]
// with the name written as a JSON string. Empty for a snapshot without elements.
std::string snapshot_text(const json& snapshot);

// The reference of the first element in a snapshot's text form whose name is exactly
// `label` (surrounding white space of the label ignored), or nullopt.
std::optional<std::string> find_ref_by_text(std::string_view text, std::string_view label);

// Writes a PNG of the current page to `path`: {"path": path} or {"error": text}.
boost::asio::awaitable<json> capture_screenshot(std::string path);

// ---- the process's browser (browser worker only) ---------------------------------------

// The manager whose browser the functions above drive.
BrowserManager& agent_browser_manager();
// Its session, started on first use (throws BrowserError when the browser cannot start).
Session& agent_browser_session();
// Tests: drive this manager's running browser instead (not owned); nullptr restores the
// process's own.
void set_agent_browser_manager(BrowserManager* manager);

// The blocking forms, for code already running on the browser worker.
json take_snapshot_now(Session& session);
json run_agent_browser_now(Session& session, const std::vector<std::string>& command, double timeout);

}  // namespace vellumgrid::common::browser
