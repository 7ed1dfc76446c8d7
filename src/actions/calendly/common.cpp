#include "actions/calendly/common.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdio>
#include <optional>

#include "common/async.hpp"
#include "actions/calendly/js.hpp"
#include "actions/calendly/controls.hpp"
#include "actions/calendly/rows.hpp"
#include "common/browser/agent_browser.hpp"
#include "common/browser/manager.hpp"
#include "common/browser/opened.hpp"
#include "common/browser/webdriver.hpp"
#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/env.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace vellumgrid::actions::calendly {

namespace fs = std::filesystem;
namespace browser = common::browser;
using browser::By;
using browser::Element;
using browser::Session;

namespace {

constexpr double kPollSeconds = 0.25;
// How long a row's menu button and the opened menu get to appear.
constexpr double kMenuWaitSeconds = 10;

std::shared_ptr<spdlog::logger> logger() {
  static auto instance = common::get_logger("vellumgrid_local_agent.actions.calendly.common");
  return instance;
}

std::string first_line(const std::string& text) {
  const auto nl = text.find('\n');
  return nl == std::string::npos ? text : text.substr(0, nl);
}

// ---- file names -----------------------------------------------------------------------

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '@';
}

// `text` with every other byte as "_", at most `limit` bytes; `changed` tells whether
// that lost anything.
std::string safe_part(std::string_view text, std::size_t limit, bool& changed) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() == limit) {
      changed = true;
      break;
    }
    if (is_name_char(c)) {
      out += static_cast<char>(c);
    } else {
      out += '_';
      changed = true;
    }
  }
  return out;
}

// ---- page scripts ---------------------------------------------------------------------

// The rows of the users table, the header row among them (list_state leaves it out).
constexpr const char* kTableRows = "tr, [role=\"row\"]";

bool script_true(Session& s, const char* script, const json& args = json::array()) {
  const json r = s.execute_script(script, args);
  return r.is_boolean() && r.get<bool>();
}

// Polls `check` every kPollSeconds of clock time until it holds or `timeout` passed.
template <class F>
bool poll(double timeout, F&& check) {
  auto& clk = common::clock();
  const double deadline = clk.monotonic() + timeout;
  for (;;) {
    if (check()) return true;
    if (clk.monotonic() >= deadline) return false;
    clk.sleep(kPollSeconds);
  }
}

bool rows_shown(Session& s) {
  return poll(USERS_TABLE_TIMEOUT_SECONDS, [&] { return script_true(s, js::has_rows); });
}

bool on_users_page(const std::string& current, const std::string& users) {
  return !users.empty() && current.rfind(users, 0) == 0;
}

bool looks_like_sign_in(Session& s) {
  const std::string url = common::unicode_lower(s.current_url());
  for (const char* marker : {"auth.calendly.com", "/login", "/signin", "/sign_in", "/sign-in"})
    if (url.find(marker) != std::string::npos) return true;
  return script_true(s, js::password_field);
}

std::optional<Element> search_box(Session& s) {
  for (const auto& selector : USERS_SEARCH_SELECTORS) {
    for (const auto& e : s.find_elements(By::css_selector, selector)) {
      try {
        if (e.is_displayed() && e.is_enabled()) return e;
      } catch (const browser::WebDriverError&) {
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string CALENDLY_ADMIN_USERS_URL() {
  return common::get_env_or("VELLUMGRID_CALENDLY_ADMIN_USERS_URL", CALENDLY_ADMIN_USERS_URL_DEFAULT);
}

fs::path AUDIT_LOG_PATH() { return common::config().LOGS_DIR / "calendly-audit.jsonl"; }

fs::path artifact_dir_for_task(const std::string& task_id, const std::string& email) {
  bool changed = false;
  const std::string task = task_id.empty() ? std::string("no-task") : safe_part(task_id, 80, changed);
  std::string name = "calendly_" + task + "_" + safe_part(email, 120, changed);
  if (changed) {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%08llx",
                  static_cast<unsigned long long>(fnv1a(task_id + '\n' + email) & 0xffffffffull));
    name += "-";
    name += hash;
  }
  const fs::path dir = common::config().ARTIFACTS_DIR / name;
  fs::create_directories(dir);
  return dir;
}

boost::asio::awaitable<json> ensure_calendly_authenticated() {
  auto job = []() -> json {
    try {
      Session& s = browser::agent_browser_session();
      const std::string users = CALENDLY_ADMIN_USERS_URL();
      if (!on_users_page(s.current_url(), users)) browser::agent_browser_manager().navigate_and_wait(users);
      if (looks_like_sign_in(s))
        return {{"status", "error"},
                {"error", "Not signed in to Calendly: sign in to the admin console in the agent's browser first"}};
      return nullptr;
    } catch (const std::exception& e) {
      return {{"status", "error"}, {"error", "Could not open the Calendly users page: " + first_line(e.what())}};
    }
  };
  co_return co_await common::run_blocking(std::move(job));
}

boost::asio::awaitable<json> wait_for_users_table() {
  auto job = []() -> json {
    try {
      if (rows_shown(browser::agent_browser_session())) return {{"success", true}};
      char text[96];
      std::snprintf(text, sizeof text, "Users table did not load within %.0f seconds", USERS_TABLE_TIMEOUT_SECONDS);
      return {{"success", false}, {"error", text}};
    } catch (const std::exception& e) {
      return {{"success", false}, {"error", "Users table did not load: " + first_line(e.what())}};
    }
  };
  co_return co_await common::run_blocking(std::move(job));
}

boost::asio::awaitable<json> search_for_user(std::string email) {
  auto job = [email = std::move(email)]() -> json {
    try {
      Session& s = browser::agent_browser_session();
      const std::string query = shown_form(email);
      try {
        watch_requests(s);  // the list's search answer is awaited before its absence counts
      } catch (const browser::WebDriverError& e) {
        logger()->debug("Could not watch the users page's requests: {}", e.what());
      }
      if (!browser::agent_browser_manager().set_input_value(USERS_SEARCH_SELECTORS, query))
        return {{"error", "Could not find the users search box"}};
      // Shown at once when every listed row holds the query; the empty list, or a whole
      // list that lists others too, only when it stayed so until the time is up (a console
      // that fetches its list for a search shows none meanwhile, or the list before it).
      // A list that grows as the page scrolls (or draws only the rows in view) is scrolled
      // on by each reading: once a reading did, the member's row drawn ends the wait at
      // once, before the next reading scrolls past it. The snapshot is taken while it is
      // drawn, and only one that still holds the row ends the wait; it proves no search
      // shown, so no absence can be read from it. Before that (the list as it was before
      // the search, a search the page sends a moment after the typing) the search decides.
      auto& clk = common::clock();
      Absence settled;
      std::optional<double> since;
      ListReading reading;
      std::optional<json> drawn;
      const bool filtered = poll(SEARCH_SETTLE_SECONDS, [&] {
        try {
          if (reading.scrolled && !member_rows_drawn(s, kTableRows, email, "").empty()) {
            json snapshot = browser::take_snapshot_now(s);
            snapshot["search_shown"] = false;
            const json row = find_user_row_in(email, snapshot);
            if (!row.is_null() && !row.contains("search_shown")) {  // the row, or two of them
              drawn = std::move(snapshot);
              return true;
            }
          }
          reading = read_list(s, kTableRows, query);
        } catch (const browser::WebDriverError&) {
          reading = {};  // re-rendering under us: read again
        }
        since = settled.see(reading, false, clk.monotonic());
        return reading.state == ListState::shows_search;
      });
      if (drawn) return *drawn;
      const bool shown = filtered || (since && clk.monotonic() - *since >= EMPTY_LIST_SETTLE_SECONDS);
      if (!shown) logger()->debug("The users table did not show the search for {}", email);
      json snapshot = browser::take_snapshot_now(s);
      snapshot["search_shown"] = shown;
      return snapshot;
    } catch (const std::exception& e) {
      return {{"error", "Search failed: " + first_line(e.what())}};
    }
  };
  co_return co_await common::run_blocking(std::move(job));
}

json find_user_row_in(const std::string& email, const json& snapshot) {
  if (!snapshot.is_object()) return nullptr;
  const auto it = snapshot.find("elements");
  if (it == snapshot.end() || !it->is_array()) return nullptr;
  json found = nullptr;
  for (const auto& e : *it) {
    if (!e.is_object() || e.value("role", json()) != json("row")) continue;
    if (!row_is_members(row_view_from_snapshot(e), email)) continue;
    if (!found.is_null()) return {{"error", ambiguous_rows_text(email)}};
    found = e;
  }
  // No row in a list that does not show the search says nothing about the member.
  if (found.is_null() && snapshot.value("search_shown", json(true)) == json(false))
    return {{"error", search_not_shown_text(email)}, {"search_shown", false}};
  return found;
}

boost::asio::awaitable<json> find_user_row(std::string email, json snapshot) {
  co_return find_user_row_in(email, snapshot);
}

boost::asio::awaitable<bool> open_kebab_menu(std::string email) {
  auto job = [email = std::move(email)]() -> bool {
    try {
      Session& s = browser::agent_browser_session();
      std::optional<Element> row, button;
      // The row and its menu button may render a moment after the search.
      const auto find = [&] {
        row.reset();
        button.reset();
        return poll(kMenuWaitSeconds, [&] {
          const auto rows = member_rows_drawn(s, kTableRows, email, "");
          if (rows.size() == 1) {
            row = rows.front();
            button = find_menu_button_fallback(*row);
          }
          return button.has_value();
        });
      };
      if (!find()) return false;
      // The row is brought to the middle of the window first, so the menu opens in view:
      // a list that draws only the rows in view draws them anew on every scroll. A button
      // that goes stale before its click anyway (nothing was clicked) is found again and
      // clicked once more.
      try {
        scroll_to_middle(s, *button);
        common::clock().sleep(kPollSeconds);
        if (!still_members_row(s, *row, email, "") && !find()) return false;
      } catch (const browser::WebDriverError&) {
        if (!find()) return false;
      }
      for (int attempt = 1;; ++attempt) {
        // The menu is what this click opens (controls.hpp Place::menu); a snapshot marks
        // the same elements (agent_browser.hpp).
        browser::mark_shown(s, browser::MENU_MARK, row, button, kTableRows);
        try {
          button->click();
          break;
        } catch (const browser::StaleElementReferenceError&) {
          if (attempt == 2 || !find()) throw;
        }
      }
      Place opened{Place::menu, row, button, kTableRows, browser::MENU_MARK};
      return poll(kMenuWaitSeconds, [&] {
        try {
          return choose_control(s, opened, MENU_ITEM_SELECTOR, "", TextMatch::any).count > 0;
        } catch (const browser::WebDriverError&) {
          // The row or its button re-rendered: what opened lies outside every row.
          opened.scope.reset();
          opened.opener.reset();
          return false;
        }
      });
    } catch (const std::exception& e) {
      logger()->warn("Could not open the actions menu of {}: {}", email, first_line(e.what()));
      return false;
    }
  };
  co_return co_await common::run_blocking(std::move(job));
}

boost::asio::awaitable<void> clear_search() {
  auto job = []() {
    try {
      Session& s = browser::agent_browser_session();
      if (auto box = search_box(s)) {
        box->clear();
        s.execute_script(js::announce_input, json::array({box->to_json()}));
      }
    } catch (const std::exception& e) {
      // Tidying up after a run: a failure here must not hide the run's own outcome.
      logger()->warn("Could not clear the users search: {}", first_line(e.what()));
    }
  };
  co_await common::run_blocking(std::move(job));
}

boost::asio::awaitable<bool> refresh_users_page() {
  auto job = []() -> bool {
    try {
      Session& s = browser::agent_browser_session();
      browser::agent_browser_manager().navigate_and_wait(CALENDLY_ADMIN_USERS_URL());
      return rows_shown(s);
    } catch (const std::exception& e) {
      logger()->warn("Could not reload the users page: {}", first_line(e.what()));
      return false;
    }
  };
  co_return co_await common::run_blocking(std::move(job));
}

}  // namespace vellumgrid::actions::calendly
