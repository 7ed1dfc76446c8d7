/*
 * Locates an app's row on the connections list and keeps a log of that connection's status while
 * an upload is saved. The decisions are made by page scripts run through the driver; the C++ side
 * builds their arguments and turns their JSON answers into typed values, dropping whatever has an
 * unexpected shape. A `StatusWatch` ties its calls together with one random token: the constructor
 * registers a script for new documents, `start` installs the watch on the current page, and `poll`
 * reads the log back under the same token.
 */
#include "sync/csvpush_page.hpp"

#include "common/browser/embedded_script.hpp"
#include "common/text.hpp"
#include "common/xpath.hpp"
#include "sync/js.hpp"

namespace vellumgrid::sync {

namespace {

using common::browser::Element;
using common::browser::NoSuchElementError;
using common::browser::Session;
using common::browser::StaleElementReferenceError;

// The connection row: each prefix is completed by the name literal and ")]"; every
// element any of them finds is a candidate.
constexpr const char* kRowXpathPrefixes[] = {
    "//*[contains(@href,'/connections') and contains(translate(normalize-space(.), "
    "'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'), ",
    "//*[contains(@class,'authorized') or contains(@class,'connection')][contains(translate(normalize-space(.), "
    "'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'), ",
    "//*[contains(translate(normalize-space(text()), "
    "'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'), ",
};

// Every element that any of the three row expressions finds for the app's name.
std::string row_xpath(const std::string& app_name) {
  // The expressions fold the page's text to lower case with `translate`, so the name has to be
  // lower-cased too: "Calendly" is searched for as "calendly".
  const std::string name_literal = common::xpath_literal(common::unicode_lower(app_name));
  std::string any_row;
  for (const char* prefix : kRowXpathPrefixes) {
    if (!any_row.empty()) any_row += " | ";
    // The name literal becomes the second argument of the open `contains(`; the ")" closes that
    // call and the "]" its predicate, so a new prefix must end at the same point.
    any_row += std::string(prefix) + name_literal + ")]";
  }
  return any_row;
}

// An element a page script returned; nullopt for anything else.
std::optional<Element> element_of(Session& driver, const common::json& v) {
  // The fixed key under which the W3C WebDriver protocol hands over an element reference.
  constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
  if (!v.is_object() || !v.contains(kElementKey) || !v[kElementKey].is_string()) return std::nullopt;
  return Element(&driver, v[kElementKey].get<std::string>());
}

std::vector<std::string> texts_of(const common::json& r, const char* key) {
  std::vector<std::string> out;
  if (r.contains(key) && r[key].is_array())
    for (const auto& t : r[key])
      if (t.is_string()) out.push_back(t.get<std::string>());
  return out;
}

// nullopt means the page gave no log under the token, which `poll` takes as the sign to install
// the watch; a log without entries is still a log. Malformed entries are skipped one by one.
std::optional<StatusLog> status_log_of(const common::json& v) {
  if (!v.is_object() || !v.contains("id") || !v["id"].is_string()) return std::nullopt;
  StatusLog log;
  log.page = v["id"].get<std::string>();
  if (v.contains("log") && v["log"].is_array())
    for (const auto& e : v["log"])
      if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string())
        log.entries.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  return log;
}

common::json element_json(const std::optional<Element>& e) { return e ? e->to_json() : common::json(nullptr); }

}  // namespace

RowChoice choose_row(Session& driver, const std::string& app_name) {
  const common::json r =
      driver.execute_script(js::row_choice, common::json::array({row_xpath(app_name), app_name}));
  RowChoice choice;
  if (!r.is_object()) return choice;
  choice.row = element_of(driver, r.value("row", common::json()));
  choice.target = element_of(driver, r.value("target", common::json()));
  // Row and target count only as a pair: if either is missing both are cleared, while the
  // ambiguous and other names are still passed on.
  if (!choice.row || !choice.target) choice.row = choice.target = std::nullopt;
  choice.ambiguous = texts_of(r, "ambiguous");
  choice.others = texts_of(r, "others");
  return choice;
}

// Keeps references to the session and the connection, so both must outlive the watch.
StatusWatch::StatusWatch(Session& driver, const ConnectionRow& connection)
    : driver_(driver), connection_(connection), token_(common::browser::random_token("vg-")) {
  // With an empty name `contains` would be true for every element, so the expression stays empty
  // instead.
  if (!connection_.app_name.empty()) xpath_ = row_xpath(connection_.app_name);
  // The row is null because an element reference is bound to the page it was found on; later pages
  // find the row by expression and name.
  common::json options = {{"rowXpath", xpath_},
                          {"name", connection_.app_name},
                          {"row", nullptr},
                          {"token", token_},
                          {"others", connection_.others},
                          {"after", true}};
  // Without it a page loaded after the click is watched from the next poll on.
  script_.emplace(driver_, common::browser::with_values(js::status_watch_on_new_document, {{"$OPTIONS$", options.dump()}}));
}

StatusWatch::~StatusWatch() = default;

StatusLog StatusWatch::start(const std::optional<Element>& file_input, const std::optional<Element>& save) {
  const common::json input = element_json(file_input), button = element_json(save);
  try {
    return install(element_json(connection_.row), input, button, false);
  } catch (const StaleElementReferenceError&) {
    // Something was replaced since it was found: the watch finds the row again, and the
    // dialog is read from what is still there.
  } catch (const NoSuchElementError&) {
  }
  // Second try without the row. If the input or the button was the stale one, this fails as well
  // and the last call goes without any element; an error from that one reaches the caller.
  try {
    return install(nullptr, input, button, false);
  } catch (const StaleElementReferenceError&) {
  } catch (const NoSuchElementError&) {
  }
  return install(nullptr, nullptr, nullptr, false);
}

StatusLog StatusWatch::poll() {
  if (auto log = status_log_of(driver_.execute_script(js::status_poll, common::json::array({token_}))))
    return *log;
  // No log under this token, so the page was loaded since `start`: `after` is true and no elements
  // are passed, as those of the earlier page are gone.
  return install(nullptr, nullptr, nullptr, true);
}

StatusLog StatusWatch::install(const common::json& row, const common::json& file_input, const common::json& save,
                               bool after) {
  common::json options = {{"rowXpath", xpath_},        {"name", connection_.app_name},
                          {"row", row},                {"token", token_},
                          {"others", connection_.others}, {"input", file_input},
                          {"save", save},              {"after", after}};
  auto log = status_log_of(driver_.execute_script(js::status_watch_install, common::json::array({options})));
  // An unreadable answer becomes a log with an empty page id and no entries rather than an error.
  return log ? *log : StatusLog{};
}

std::string page_rules_script() { return js::page_rules; }

}  // namespace vellumgrid::sync
