/*
 * Holds steps that several runs share: checking the email, finding an element by its label within
 * one layer, bringing the page to a member's open menu, and reading the member back afterwards.
 * The email check and the menu opening return nullopt to carry on; otherwise they have noted an
 * event and set the final status, and return the run's result. The page is driven through
 * LegacySteps and progress goes into LegacyRunAudit, both taken by reference, so they must outlive
 * the coroutines.
 */
#include "integrations/calendly/legacy_common.hpp"

#include "actions/calendly/controls.hpp"
#include "actions/calendly/rows.hpp"
#include "common/browser/opened.hpp"
#include "common/browser/whole_text.hpp"
#include "common/text.hpp"
#include "common/async.hpp"

namespace vellumgrid::integrations::calendly {

using boost::asio::awaitable;

// Gives null when there is no map or no "error" entry. Callers pass it to legacy_truthy, so a null
// or empty error counts as success.
json legacy_error_of(const json& map) { return map.is_object() ? map.value("error", json()) : json(); }

// address is written only when the check passes. The refusal carries the email as it was given.
std::optional<json> legacy_refuse_email(LegacyRunAudit& audit, const std::string& email, std::string& address) {
  const auto check = actions::calendly::check_email_param(email);
  if (!check.error) {
    address = check.address;
    return std::nullopt;
  }
  audit.add_event("invalid_email", {{"error", *check.error}});
  audit.set_final_status("error");
  return json{{"status", "error"}, {"error", *check.error}, {"email", email}};
}

std::optional<std::string> legacy_ref_in_layer(LegacySteps& steps, const json& snapshot, const std::string& label,
                                               const std::string& layer) {
  // Without a list of elements there is nothing to filter by layer, so the whole snapshot's text
  // is searched and a second match is not looked for.
  if (!snapshot.is_object() || !snapshot.contains("elements") || !snapshot["elements"].is_array())
    return steps.find_ref_by_text(steps.snapshot_text(snapshot), label);
  json inside = snapshot;
  // Refers into the copy, so emptying it leaves the original snapshot intact for the loop to read.
  json& elements = inside["elements"];
  elements = json::array();
  for (const auto& e : snapshot["elements"]) {
    if (!e.is_object()) continue;
    if (layer.empty()) {
      // The menu is what the member's button opened, wherever it is drawn (in the
      // member's own row too), never anything in another member's row.
      if (e.value("menu", json(false)) == json(true)) elements.push_back(e);
      continue;
    }
    // In a named layer, whatever belongs to a table row is left out even if its layer matches. An
    // element without a layer reads as null, which equals no name.
    if (e.value("in_row", json(false)) == json(true)) continue;
    if (e.value("layer", json()) == json(layer)) elements.push_back(e);
  }
  const auto ref = steps.find_ref_by_text(steps.snapshot_text(inside), label);
  // An empty reference counts as not found, because this function returns an empty string to say
  // that the label is ambiguous.
  if (!ref || ref->empty()) return std::nullopt;
  // A second element of the same name: the text cannot tell them apart.
  json rest = inside;
  rest["elements"] = json::array();
  for (const auto& e : inside["elements"])
    if (e.value("ref", json()) != json(*ref)) rest["elements"].push_back(e);
  // Searches again without the element just found. If e5 and e9 carry the same label and the first
  // search gives e5, this one finds e9, and the caller gets an empty string instead of a guess.
  if (steps.find_ref_by_text(steps.snapshot_text(rest), label)) return std::string();
  return ref;
}

// Signs in, waits for the table, searches, finds the row, takes the screenshot and opens the menu,
// in that order. The page is searched by address, while results carry the email. Once the row
// lookup has run, the failures reported from here clear the search first; on success the search
// stays set and the menu open.
awaitable<std::optional<json>> legacy_open_member_menu(LegacySteps& steps, LegacyRunAudit& audit, std::string email,
                                                       std::string address, std::filesystem::path before,
                                                       bool page_ready, LegacyMemberNames* names) {
  // A caller whose page already shows the users table skips signing in and waiting.
  if (!page_ready) {
    json auth = co_await steps.ensure_calendly_authenticated();
    // Here a truthy value is the failure itself. Its map is passed on with the email added; any
    // other type is replaced by a map holding only the email.
    if (legacy_truthy(auth)) {
      audit.add_event("authentication_failed", {{"error", legacy_error_of(auth)}});
      json result = auth.is_object() ? auth : json::object();
      result["email"] = email;
      audit.set_final_status("error");
      co_return result;
    }
    const json table = co_await steps.wait_for_users_table();
    if (const json error = legacy_error_of(table); legacy_truthy(error)) {
      audit.add_event("users_table_load_failed", {{"error", error}});
      audit.set_final_status("error");
      co_return json{{"status", "error"}, {"error", error}, {"email", email}};
    }
  }

  const json search = co_await steps.search_for_user(address);
  if (const json error = legacy_error_of(search); legacy_truthy(error)) {
    audit.add_event("search_failed", {{"error", error}});
    audit.set_final_status("error");
    co_return json{{"status", "error"}, {"error", error}, {"email", email}};
  }
  audit.add_event("search_completed");

  const json row = co_await steps.find_user_row(address, search);
  if (const json error = legacy_error_of(row); legacy_truthy(error)) {
    // More than one row is the member's: acting on either could hit someone else. Or the
    // list never showed the search: the member may be listed where it did not look.
    const bool unshown = row.value("search_shown", json(true)) == json(false);
    co_await steps.clear_search();
    // A missing "search_shown" reads as true, so the ambiguous row is the default explanation.
    audit.add_event(unshown ? "search_not_shown" : "user_row_ambiguous", {{"error", error}});
    audit.set_final_status("error");
    co_return json{{"status", "error"}, {"error", error}, {"email", email}};
  }
  // An empty result without an error means that the member is not listed, which ends the run as
  // skipped and not as an error.
  if (!legacy_truthy(row)) {
    co_await steps.clear_search();
    audit.add_event("user_not_found");
    audit.set_final_status("skipped");
    co_return json{{"status", "skipped"},
                   {"reason", "User not found in Calendly"},
                   {"email", email},
                   {"timestamp", legacy_timestamp()}};
  }

  if (names) {
    namespace rowrule = actions::calendly;
    names->member = rowrule::names_of(rowrule::row_view_from_snapshot(row));
    // Emptied first so that names from an earlier call do not mix in. The loop then gathers the
    // names of all elements with the role "row" in the search result, the member's own included if
    // listed there.
    names->listed.clear();
    if (search.contains("elements") && search["elements"].is_array())
      for (const auto& e : search["elements"]) {
        if (!e.is_object() || e.value("role", json()) != json("row")) continue;
        const auto listed = rowrule::names_of(rowrule::row_view_from_snapshot(e));
        names->listed.insert(names->listed.end(), listed.begin(), listed.end());
      }
  }

  // Taken before the menu opens, so that the menu does not cover the row in the picture.
  co_await steps.capture_screenshot(before.string());
  audit.add_event("before_screenshot_captured");

  const bool menu_open = co_await steps.open_kebab_menu(address);
  if (!menu_open) {
    co_await steps.clear_search();
    audit.add_event("open_menu_failed");
    audit.set_final_status("error");
    co_return json{{"status", "error"}, {"error", "Could not open user actions menu"}, {"email", email}};
  }
  audit.add_event("menu_opened");
  co_await common::async_sleep(1);
  co_return std::nullopt;
}

std::string legacy_item_mark(const std::string& item_ref) {
  return common::js_literal(common::browser::click_mark(item_ref));
}

// Reads the member back at most twice and stops at the first reading that judge accepts. It
// returns nothing, so a caller learns the outcome only through what judge records and the events.
// A failed refresh or search uses up one reading.
awaitable<void> legacy_read_back(LegacySteps& steps, LegacyRunAudit& audit, std::string address,
                                 std::function<bool(const json& member)> judge) {
  for (int reading = 0; reading < 2; ++reading) {
    if (reading > 0) co_await common::async_sleep(LEGACY_READ_AGAIN_SECONDS);
    const json refreshed = co_await steps.refresh_users_page();
    audit.add_event("page_refreshed", {{"success", refreshed}});
    if (!legacy_truthy(refreshed)) continue;
    const json again = co_await steps.search_for_user(address);
    if (legacy_truthy(legacy_error_of(again))) continue;
    const json member = co_await steps.find_user_row(address, again);
    // judge gets the lookup's result as it is, so it must cope with an empty value and with a map
    // that holds an error.
    const bool shows = judge(member);
    // Cleared whatever judge said, so that neither the second reading nor the caller starts from a
    // filtered list.
    co_await steps.clear_search();
    if (shows) co_return;
  }
}

}  // namespace vellumgrid::integrations::calendly
