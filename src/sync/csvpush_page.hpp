#pragma once
// How the CSV upload reads the web application's pages: which element of the connections
// list is the app's connection, which status on the page is that connection's, and which
// messages refuse a save. The rules are one page script (built on the shared reader of
// shown text); the types here are its small C++ side. The upload's steps are in csvpush.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/browser/new_document_script.hpp"
#include "common/browser/webdriver.hpp"
#include "common/json.hpp"

namespace vellumgrid::sync {

// The connection whose status tells whether a save was taken: the row that was clicked
// to open it, the name that finds the row again once the page has replaced it, and the
// names of the other connections the list showed (look-alikes such as "Calendly Sandbox"
// included), so that a page headed by one of them is known to be another connection's.
struct ConnectionRow {
  std::optional<common::browser::Element> row;
  std::string app_name;
  std::vector<std::string> others;
};

// The connection's row on the connections list, what to click to open it, the texts of
// the rows that could each be it when it cannot be told which one is meant, and the
// names of the other connections listed.
struct RowChoice {
  std::optional<common::browser::Element> row;
  std::optional<common::browser::Element> target;
  std::vector<std::string> ambiguous;
  std::vector<std::string> others;
};
RowChoice choose_row(common::browser::Session& driver, const std::string& app_name);

// One page's record of status readings: the watch's id (a new one on every page) and its
// entries, each [kind, text] with kind "syncing", "connected", "failed" (the status reports
// a failure), "none" (no status of the connection shows) or "error" (a message refusing
// the save came into view).
struct StatusLog {
  std::string page;
  std::vector<std::pair<std::string, std::string>> entries;
};

// The status watch of one upload: started on the page before the Save click, and on
// every page loaded after it from the page's first moment (a script the browser runs on
// each new document), so a status shown only briefly after a reload is seen too.
class StatusWatch {
public:
  StatusWatch(common::browser::Session& driver, const ConnectionRow& connection);
  ~StatusWatch();
  StatusWatch(const StatusWatch&) = delete;
  StatusWatch& operator=(const StatusWatch&) = delete;

  // Starts watching the current page; its log so far. `file_input` is the input the file
  // went into and `save` the Save button: the upload dialog is what holds them.
  StatusLog start(const std::optional<common::browser::Element>& file_input,
                  const std::optional<common::browser::Element>& save);
  // The current page's log; a page without this upload's watch gets one now.
  StatusLog poll();

private:
  // `after`: the page was loaded after the click, so all it shows came after it.
  StatusLog install(const common::json& row, const common::json& file_input, const common::json& save, bool after);

  common::browser::Session& driver_;
  const ConnectionRow& connection_;
  std::string xpath_;
  std::string token_;
  std::optional<common::browser::NewDocumentScript> script_;
};

// A script that reads each text of arguments[0] with the page rules and returns, for
// each, [what it reports as a message ("refusal", "success", "progress" or "" for
// neither), the status word ("connected", "syncing" or null)], the app's name in
// arguments[1]. For the tests of the word rules.
std::string page_rules_script();

}  // namespace vellumgrid::sync
