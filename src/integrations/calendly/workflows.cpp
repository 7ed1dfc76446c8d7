#include "integrations/calendly/workflows.hpp"

#include <cxxabi.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "common/async.hpp"
#include "common/browser/manager.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/interrupt.hpp"
#include "common/logging.hpp"
#include "common/model.hpp"
#include "common/text.hpp"
#include "actions/calendly/controls.hpp"
#include "common/browser/opened.hpp"
#include "integrations/calendly/schemas.hpp"

namespace vellumgrid::integrations::calendly {

namespace fs = std::filesystem;
using automation::WorkflowContext;
using automation::WorkflowResult;
using common::browser::BrowserManager;
using common::browser::By;
using rowrule_place = actions::calendly::Place;
using actions::calendly::TextMatch;

// ---- plan files ---------------------------------------------------------------------

fs::path plans_dir() {
  if (auto dir = common::get_env("VELLUMGRID_CALENDLY_PLANS_DIR"); dir && !dir->empty()) return *dir;
  const fs::path data = common::data_dir();
  std::error_code ec;
  const fs::path installed = data / "integrations" / "calendly" / "plans";
  if (fs::is_directory(installed, ec)) return installed;
  return data / "src" / "integrations" / "calendly" / "plans";
}

fs::path REMOVE_USER_PLAN_PATH() { return plans_dir() / "remove_user.json"; }
fs::path CHANGE_ROLE_PLAN_PATH() { return plans_dir() / "change_role.json"; }

json _load_plan(const fs::path& plan_path) {
  std::error_code ec;
  if (!fs::is_regular_file(plan_path, ec))
    throw std::runtime_error("Cannot read plan file " + plan_path.string() + ": not a regular file");
  std::ifstream in(plan_path);
  if (!in) throw std::runtime_error("Cannot read plan file " + plan_path.string() + ": " + std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read plan file " + plan_path.string());
  json plan = json::parse(buf.str());  // parse_error names line and column
  if (!plan.is_object())
    throw std::runtime_error("Plan file " + plan_path.string() + " must hold a JSON object, not " +
                             std::string(plan.type_name()));
  return plan;
}

std::shared_ptr<spdlog::logger> logger() { return common::get_logger(std::string(LOGGER_NAME)); }

// ---- page helpers -------------------------------------------------------------------

namespace rowrule = actions::calendly;

std::vector<Element> _find_user_rows(Session& driver, const std::vector<Element>& rows, const std::string& email,
                                     const std::string& email_cell_selector) {
  return rowrule::member_rows(driver, rows, email, email_cell_selector);
}

std::vector<Element> _wait_for_user_row(Session& driver, const std::string& row_selector, const std::string& email,
                                        double timeout, const std::string& email_cell_selector) {
  auto& clk = common::clock();
  const double deadline = clk.monotonic() + timeout;
  while (clk.monotonic() < deadline) {
    // Queried afresh every time: the page replaces rows when it re-renders.
    auto found = _find_user_rows(driver, driver.find_elements(By::css_selector, row_selector), email,
                                 email_cell_selector);
    if (!found.empty()) return found;
    clk.sleep(0.4);
  }
  return {};
}

std::optional<Element> _find_menu_button_fallback(const Element& user_row) {
  return rowrule::find_menu_button_fallback(user_row);
}

std::string _derived_option_id(const std::string& role, const std::string& controls_id) {
  const std::string from = "-options";
  if (controls_id.find(from) == std::string::npos) return "";
  // Option ids follow the listbox id: "role-options" holds "role-option-admin".
  const std::string to = "-option-" + common::unicode_lower(role);
  std::string derived = controls_id;
  for (std::size_t pos = derived.find(from); pos != std::string::npos; pos = derived.find(from, pos + to.size()))
    derived.replace(pos, from.size(), to);
  return derived;
}

// ---- run frame ----------------------------------------------------------------------

namespace {

enum class Kind { remove_user, change_role };

// How long the list must show the member absent (the search applied without the member's
// row, or the list's empty state) for the absence to count.
constexpr double kGoneSeconds = 2;

// When the member's absence began to show (clock().monotonic()), while it shows.
using rowrule::Absence;

struct Flavor {
  Kind kind;
  fs::path plan_path;
  std::string menu_key;
  const common::Model* result_model;
  std::string prefix;
};

// Ends the run with an unsuccessful result that is not logged and carries no prefix.
struct EarlyResult {
  std::string text;
};

// A step that failed: ends in the failure handler.
struct StepFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string type_name_of(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

// Python-style truth of a JSON value: null, false, 0, "" and empty containers are false.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

std::string json_kind(const json& v) {
  if (v.is_string()) return "text";
  if (v.is_number()) return "a number";
  if (v.is_boolean()) return "a boolean";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "null";
}

// Every plan value a run will use is checked before the page is touched, so a bad value
// never surfaces after an irreversible click.
class PlanChecker {
public:
  explicit PlanChecker(const json& plan) : plan_(plan) {}

  void require(const std::string& key) const {
    if (!plan_.contains(key)) throw StepFailure("Plan is missing required key '" + key + "'");
  }
  void text(const std::string& key, bool required) const {
    if (!plan_.contains(key)) {
      if (required) require(key);
      return;
    }
    const json& v = plan_.at(key);
    if (!v.is_string()) throw StepFailure("Plan key '" + key + "' must be text, not " + json_kind(v));
  }
  void seconds(const std::string& key) const {
    if (!plan_.contains(key)) return;
    const json& v = plan_.at(key);
    if (!v.is_number() || v.get<double>() < 0)
      throw StepFailure("Plan key '" + key + "' must be a non-negative number of seconds, not " +
                        (v.is_number() ? v.dump() : json_kind(v)));
  }

private:
  const json& plan_;
};

void check_plan_values(const json& plan, const Flavor& f, bool with_manager) {
  const PlanChecker c(plan);
  c.require("operation_type");
  c.text("row_selector", true);
  c.text("email_cell_selector", false);
  // Without a manager a missing menu-button selector only leads on to the fallback scan.
  c.text(f.menu_key, with_manager);
  if (f.kind == Kind::remove_user) {
    if (plan.contains("has_confirmation_modal") && truthy(plan.at("has_confirmation_modal"))) {
      c.text("confirmation_modal_selector", true);
      c.seconds("wait_after_delete_seconds");
    }
  } else {
    c.text("change_role_menu_item_text", false);
    c.text("apply_button_text", false);
    c.seconds("wait_after_apply_seconds");
  }
}

std::string read_email(const std::optional<json>& params) {
  if (!params || !params->is_object() || !params->contains("email"))
    throw StepFailure("Missing parameter 'email'");
  const json& v = params->at("email");
  if (!v.is_string()) throw StepFailure("Parameter 'email' must be text, not " + json_kind(v));
  // Only one whole address may pick the member's row: a name, a fragment or a list
  // would match other people's rows.
  auto check = rowrule::check_email_param(v.get<std::string>());
  if (check.error) throw StepFailure(*check.error);
  return check.address;
}

std::string read_text_param(const std::optional<json>& params, const std::string& key) {
  if (!params || !params->is_object() || !params->contains(key))
    throw StepFailure("Missing parameter '" + key + "'");
  const json& v = params->at(key);
  if (!v.is_string()) throw StepFailure("Parameter '" + key + "' must be text, not " + json_kind(v));
  return v.get<std::string>();
}

std::string text_form(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

json element_arg(const Element& e) { return json::array({e.to_json()}); }

struct Run {
  Run(const Flavor& f, Session& d, BrowserManager* b, const std::optional<json>& p, std::string url)
      : flavor(f), driver(d), browser(b), params(p), default_url(std::move(url)) {}

  const Flavor& flavor;
  Session& driver;
  BrowserManager* browser;
  const std::optional<json>& params;
  std::string default_url;
  json plan;
  std::string email;
  Element row;
  Element menu_button;
  std::vector<std::string> member_names;  // the row's "Name" cells when the row was found
  std::string step = "starting";

  std::string row_selector() const { return plan.at("row_selector").get<std::string>(); }
  std::string cell_selector() const {
    return plan.contains("email_cell_selector") ? plan.at("email_cell_selector").get<std::string>() : std::string();
  }
  std::vector<Element> member_rows_now() {
    return _find_user_rows(driver, driver.find_elements(By::css_selector, row_selector()), email, cell_selector());
  }

  // What the list shows now; a page that cannot be read (re-rendering, loading) shows
  // nothing that counts.
  rowrule::ListReading list_now() {
    try {
      return rowrule::read_list(driver, row_selector(), rowrule::shown_form(email));
    } catch (const std::exception&) {
      return {};
    }
  }

  // The member's rows within `timeout`, asked for every 0.4 s, the first time at once.
  // Each miss reads the list too, which brings on the next rows of a list that grows as
  // the page scrolls (rows.hpp read_list): a member listed below the fold is reached.
  std::vector<Element> wait_for_member_rows(double timeout) {
    auto& clk = common::clock();
    const double deadline = clk.monotonic() + timeout;
    while (clk.monotonic() < deadline) {
      auto found = member_rows_now();
      if (!found.empty()) return found;
      list_now();
      clk.sleep(0.4);
    }
    return {};
  }

  // True once the member has been absent from a list that shows the search (or its
  // empty state, or the same whole list) for `seconds`; `absence` keeps when that began,
  // `listed` tells whether this reading listed the member. A list without the search
  // applied that may hold more rows proves nothing.
  bool absence_held(bool listed, Absence& absence, double seconds) {
    const double now = common::clock().monotonic();
    const auto since = absence.see(listed ? rowrule::ListReading{} : list_now(), listed, now);
    return since && now - *since >= seconds;
  }

  // The one row of the member within `timeout`; an early result when there is none or
  // more than one. "Not found" only when the list then shows the search applied without
  // the member's row.
  Element wait_for_member_row(double timeout) {
    auto found = wait_for_member_rows(timeout);
    if (found.empty()) {
      // The list must start showing the whole answer within kGoneSeconds + 1 s; once it
      // does, it is followed until it held for kGoneSeconds or stopped showing it.
      auto& clk = common::clock();
      const double deadline = clk.monotonic() + kGoneSeconds + 1;
      Absence absence;
      std::optional<double> followed;  // when the absence followed past the deadline began
      bool absent = false;
      for (;;) {
        found = member_rows_now();
        if (!found.empty()) break;
        if ((absent = absence_held(false, absence, kGoneSeconds))) break;
        if (clk.monotonic() >= deadline) {
          // Past the deadline only the absence shown by then is followed: a whole list
          // that changed since (still settling) ends the wait.
          if (!absence.since() || (followed && *followed != *absence.since())) break;
          followed = absence.since();
        }
        clk.sleep(0.4);
      }
      if (found.empty())
        throw EarlyResult{absent ? "User with email " + email + " not found"
                                 : rowrule::search_not_shown_text(email)};
    }
    if (found.size() > 1) throw EarlyResult{rowrule::ambiguous_rows_text(email)};
    return found.front();
  }

  // The row's menu button: the plan's selector and the marked buttons, through the
  // manager when there is one; else the heuristic scan.
  Element find_menu_button(const Element& user_row) {
    std::optional<Element> button;
    if (browser) {
      std::vector<std::string> selectors{plan.at(flavor.menu_key).get<std::string>()};
      selectors.insert(selectors.end(), MENU_BUTTON_FALLBACK_SELECTORS.begin(),
                       MENU_BUTTON_FALLBACK_SELECTORS.begin() + 3);
      button = browser->wait_for_interactable_in_container(user_row, selectors, MENU_RENDER_WAIT_SECONDS);
    } else {
      try {
        button = user_row.find_element(By::css_selector, plan.at(flavor.menu_key).get<std::string>());
      } catch (const std::exception&) {
        button.reset();  // the fallback scan decides
      }
    }
    if (!button) button = _find_menu_button_fallback(user_row);
    if (!button) throw StepFailure("Calendly row menu button did not render in time");
    return *button;
  }

  std::vector<std::string> names_of_row(const Element& user_row) {
    try {
      return rowrule::names_of(rowrule::read_row(driver, user_row, cell_selector()));
    } catch (const rowrule::BadCellSelector&) {
      throw;
    } catch (const std::exception&) {
      return {};
    }
  }

  // Right before the menu click: the row must still be the member's. A row that went
  // stale or now shows someone else is looked up again (30 s, as the row wait); the run
  // fails when no row can be confirmed.
  void confirm_row_before_menu_click() {
    auto& clk = common::clock();
    const double deadline = clk.monotonic() + 30;
    for (;;) {
      if (rowrule::still_members_row(driver, row, email, cell_selector())) return;
      const auto again = member_rows_now();
      if (again.size() > 1) throw EarlyResult{rowrule::ambiguous_rows_text(email)};
      if (clk.monotonic() >= deadline) throw StepFailure("User row for " + email + " changed before the menu click");
      if (again.size() == 1) {
        logger()->info("User row for {} changed, found it again", email);
        row = again.front();
        member_names = names_of_row(row);
        menu_button = find_menu_button(row);
        continue;  // confirmed again at the top
      }
      clk.sleep(0.4);
    }
  }

  // Before a dialog's confirming click: a dialog that names someone must name this
  // member (address, or the name the member's row showed).
  void check_dialog_names_member(const Element& dialog) {
    std::vector<std::string> names = member_names;
    for (const Element& listed : driver.find_elements(By::css_selector, row_selector())) {
      const auto row_names = names_of_row(listed);
      names.insert(names.end(), row_names.begin(), row_names.end());
    }
    if (!rowrule::dialog_names_member(rowrule::read_shown_text(driver, dialog), email, member_names, names))
      throw StepFailure("Dialog does not name " + email);
  }

  void pause(double seconds) const {
    if (seconds > 0) common::clock().sleep(seconds);
  }

  void open_users_page() {
    if (browser) {
      browser->navigate_and_wait(default_url, SEARCH_INPUT_SELECTORS[0]);
    } else {
      driver.get(default_url);
      pause(3);
    }
  }

  // Only the list loaded anew shows what the console saved: opens the users page again,
  // waits until it lists rows (as long as the row wait) and searches for the member once
  // more. False when the page shows no rows, so nothing read
  // afterwards could tell a change from a list that never loaded.
  bool reload_and_search(const std::string& failure_text) {
    logger()->info("Loading the users page again to read {}'s row", email);
    open_users_page();
    const bool listed = poll_rows(30, [&] { return !driver.find_elements(By::css_selector, row_selector()).empty(); });
    if (!listed) return false;
    search(failure_text);
    pause(2);
    return true;
  }

  // Asks `check` every 0.4 s until it holds or `seconds` passed; the first ask is at once.
  static bool poll_rows(double seconds, const std::function<bool()>& check) {
    auto& clk = common::clock();
    const double deadline = clk.monotonic() + seconds;
    for (;;) {
      if (check()) return true;
      if (clk.monotonic() >= deadline) return false;
      clk.sleep(0.4);
    }
  }

  // The list's search answer is awaited before its absence counts (rows.hpp); a page that
  // cannot take the watch now (still loading) is searched all the same.
  void watch_requests() {
    try {
      rowrule::watch_requests(driver);
    } catch (const std::exception& e) {
      logger()->debug("Could not watch the users page's requests: {}", e.what());
    }
  }

  // Puts the e-mail, as pages show it, into the users search, through the manager when
  // there is one.
  void search(const std::string& failure_text) {
    const std::string query = rowrule::shown_form(email);
    watch_requests();
    if (browser) {
      if (!browser->set_input_value(SEARCH_INPUT_SELECTORS, query)) throw StepFailure(failure_text);
    } else {
      Element input = driver.wait_for_present(By::css_selector, SEARCH_INPUT_SELECTORS[0], 10);
      input.clear();
      input.send_keys(query);
    }
  }

  // Clicks natively, or through a page script when the native click is refused
  // (an overlay in the way, an element outside the view).
  void click_or_script(const Element& element) {
    try {
      element.click();
    } catch (const std::exception&) {
      driver.execute_script("arguments[0].click()", element_arg(element));
    }
  }

  // Asks `attempt` every 0.25 s for `seconds` until it chose exactly one shown control.
  // None by then: an early result with `none_text`; several that the text cannot tell
  // apart: an early result with `several_text` at once. Nothing is clicked here.
  Element choose_within(double seconds, const std::function<actions::calendly::Choice()>& attempt,
                        const std::string& none_text, const std::string& several_text) {
    auto& clk = common::clock();
    const double deadline = clk.monotonic() + seconds;
    for (;;) {
      const auto choice = attempt();
      if (choice.element) return *choice.element;
      if (choice.count > 1) throw EarlyResult{several_text};
      if (clk.monotonic() >= deadline) throw EarlyResult{none_text};
      clk.sleep(0.25);
    }
  }

  // The shown item of the member's row or of the menu its button opened that `label`
  // names (actions/calendly/controls.hpp). A row or button that went stale meanwhile
  // leaves the open menu alone to look in.
  actions::calendly::Choice choose_menu_item(const std::string& label) {
    rowrule_place place{rowrule_place::menu, row, menu_button, row_selector(), common::browser::MENU_MARK};
    try {
      return actions::calendly::choose_control(driver, place, MENU_ITEM_SELECTOR, label, TextMatch::item);
    } catch (const std::exception&) {
      place.scope.reset();
      place.opener.reset();
      return actions::calendly::choose_control(driver, place, MENU_ITEM_SELECTOR, label, TextMatch::item);
    }
  }

  // Loads the plan, opens the users page, finds the member's row and opens its menu.
  // Returns a result only when the plan file is missing.
  std::optional<WorkflowResult> opening() {
    std::error_code ec;
    if (!fs::exists(flavor.plan_path, ec))
      return WorkflowResult{false, json::object(), "Operation plan not found: " + flavor.plan_path.string() + "."};

    step = "loading the plan";
    plan = _load_plan(flavor.plan_path);
    check_plan_values(plan, flavor, browser != nullptr);
    logger()->info("Loaded {} plan", text_form(plan.at("operation_type")));

    // Anything but one whole address would match rows it should not: refuse it before
    // the page is touched.
    step = "reading the e-mail address";
    email = read_email(params);

    step = "opening the users page";
    logger()->info("Navigating to {}", default_url);
    open_users_page();

    step = "searching for the user";
    logger()->info("Searching for user: {}", email);
    search("Calendly search input was not interactable");
    pause(2);

    step = "waiting for the user row";
    logger()->info("Looking for matching user row");
    row = wait_for_member_row(30);
    member_names = names_of_row(row);

    step = "opening the row menu";
    logger()->info("Found user {}, clicking kebab menu", email);
    menu_button = find_menu_button(row);
    click_menu_button();
    pause(1);
    return std::nullopt;
  }

  // Clicks the menu button of the member's row, confirmed right before. The row is first
  // brought to the middle of the window, as a person scrolls to it, so the menu opens in
  // view: a list that draws only the rows in view draws them anew on every scroll (and may
  // close an open menu), so nothing may need scrolling once the menu is open. A button
  // that still goes stale before it is clicked (nothing was clicked then) has its row
  // confirmed again and is clicked once more.
  void click_menu_button() {
    try {
      actions::calendly::scroll_to_middle(driver, menu_button);
      pause(0.25);  // the list's redraw after the scroll
    } catch (const std::exception&) {
      // A row gone stale is found again below.
    }
    for (int attempt = 1;; ++attempt) {
      confirm_row_before_menu_click();
      common::browser::mark_shown(driver, common::browser::MENU_MARK, row, menu_button, row_selector());
      try {
        click_or_script(menu_button);
        return;
      } catch (const common::browser::StaleElementReferenceError&) {
        if (attempt == 2) throw;
        logger()->info("User row for {} was drawn anew before the menu click", email);
      }
    }
  }
};

WorkflowResult model_result(const Flavor& f, bool success, const std::optional<std::string>& error) {
  json fields = json::object();
  fields["success"] = success;
  fields["error"] = error ? json(*error) : json(nullptr);
  json output = f.result_model->validate(fields);
  if (success) return WorkflowResult{true, output, std::nullopt};
  std::optional<std::string> model_error;
  if (output.contains("error") && output["error"].is_string()) model_error = output["error"].get<std::string>();
  return WorkflowResult{false, output, model_error};
}

WorkflowResult run_frame(const Flavor& flavor, const WorkflowContext& ctx, const std::optional<json>& params,
                         const std::function<WorkflowResult(Run&)>& rest) {
  if (!ctx.driver) throw std::invalid_argument("The workflow context holds no WebDriver session");
  Run run(flavor, *ctx.driver, ctx.browser, params, ctx.connection_info.default_url);
  try {
    if (auto missing = run.opening()) return *missing;
    return rest(run);
  } catch (const EarlyResult& early) {
    return model_result(flavor, false, early.text);
  } catch (common::StopRequested& stop) {
    // Not a failure of the page: the run is reported by its caller, with this step.
    if (stop.step.empty()) stop.step = run.step;
    throw;
  } catch (const std::exception& e) {
    const std::string text = e.what();
    logger()->error("{}{}\nTraceback: {} raised while {}", flavor.prefix, text, type_name_of(e), run.step);
    WorkflowResult result = model_result(flavor, false, text);
    result.error = flavor.prefix + text;
    return result;
  }
}

// What the click on a menu item opened: a dialog shown now and not before that click.
constexpr const char* kItemMark = "item";
const rowrule_place kOpenedByItem{rowrule_place::opened, std::nullopt, std::nullopt, "", kItemMark};

// ---- remove user --------------------------------------------------------------------

// How the outcome is read back from the users table, polled every 0.4 s. The page as it
// is right after the change may show what the console has not saved (a page that shows
// the change at once and takes it back when the console refuses it later): it is never
// taken as the outcome, so it is waited on only until it first shows the outcome, for up
// to 10 s. The outcome is read from the list loaded again, for up to 10 s; where that
// list does not show it (a console that saves a moment after it answered), it is loaded
// once more and read for up to 20 s. A removal counts once the list loaded again showed
// the search without the member's row for kGoneSeconds.
constexpr double kSettleSeconds = 10;
constexpr double kFirstReadSeconds = 10;
constexpr double kReadAgainSeconds = 20;

// Waits until the page as it is shows the outcome (`showing`), then reads the outcome
// with `shown` (asked every 0.4 s) from the list loaded again, at most twice; `restart`
// forgets what earlier readings saw. False when neither showed it.
bool read_back(Run& run, const std::string& search_failure, const std::function<void()>& restart,
               const std::function<bool()>& showing, const std::function<bool()>& shown) {
  Run::poll_rows(kSettleSeconds, showing);
  for (const double seconds : {kFirstReadSeconds, kReadAgainSeconds}) {
    if (!run.reload_and_search(search_failure)) return false;
    restart();
    if (Run::poll_rows(seconds, shown)) return true;
  }
  return false;
}

WorkflowResult remove_user_steps(Run& run) {
  Session& driver = run.driver;

  run.step = "choosing the 'Remove' menu item";
  logger()->info("Clicking 'Remove' menu item");
  const Element remove_item =
      run.choose_within(5, [&] { return run.choose_menu_item("Remove"); }, "'Remove' menu item not found in dropdown",
                        "More than one 'Remove' menu item in dropdown");
  common::browser::mark_shown(driver, kItemMark);
  actions::calendly::click_chosen(driver, remove_item);
  run.pause(1);

  const json& plan = run.plan;
  if (plan.contains("has_confirmation_modal") && truthy(plan.at("has_confirmation_modal"))) {
    run.step = "confirming the removal";
    logger()->info("Waiting for confirmation dialog");
    // Only the dialog that the click opened: shown now and not before the click, never a
    // hidden one kept in the page for another member, nor a panel shown all along (a
    // consent banner, a help panel).
    const std::string dialog_selector = plan.at("confirmation_modal_selector").get<std::string>();
    const Element dialog = run.choose_within(
        5,
        [&] { return actions::calendly::choose_control(driver, kOpenedByItem, dialog_selector, "", TextMatch::any); },
        "Confirmation dialog did not appear", "More than one confirmation dialog is shown");
    const Element confirm = run.choose_within(
        0,
        [&] {
          return actions::calendly::choose_control(driver, rowrule_place{rowrule_place::inside, dialog},
                                                   "button, [role='button']", "Remove", TextMatch::item);
        },
        "Confirm 'Remove' button not found in dialog", "More than one 'Remove' button in dialog");
    run.check_dialog_names_member(dialog);
    logger()->info("Clicking confirm 'Remove' button");
    actions::calendly::click_chosen(driver, confirm);
    run.pause(plan.contains("wait_after_delete_seconds") ? plan.at("wait_after_delete_seconds").get<double>() : 3.0);
  }

  run.step = "verifying the removal";
  logger()->info("Verifying user was removed");
  const std::string search_failure = "Calendly search input was not interactable during verification";
  run.search(search_failure);
  // Gone means: on every poll for 2 s, no row of the member in a list that shows the
  // search, or in the same whole list. A list that is empty for a moment while it
  // reloads, or a page of the list before the search arrived, proves nothing.
  Absence absence;
  const auto absent_for = [&](double seconds) {
    return run.absence_held(!run.member_rows_now().empty(), absence, seconds);
  };
  const bool gone = read_back(
      run, search_failure, [&] { absence.reset(); }, [&] { return absent_for(0); },
      [&] { return absent_for(kGoneSeconds); });
  if (!gone) throw EarlyResult{"User " + run.email + " still appears after removal"};

  WorkflowResult result = model_result(run.flavor, true, std::nullopt);
  logger()->info("User {} removed successfully", run.email);
  return result;
}

// ---- change role --------------------------------------------------------------------

// Tries `attempt` until it yields something or `limit` seconds passed, pausing 0.25 s
// after each miss. What the last attempt before the deadline found counts.
std::optional<Element> poll_element(double limit, const std::function<std::optional<Element>()>& attempt) {
  auto& clk = common::clock();
  const double deadline = clk.monotonic() + limit;
  while (clk.monotonic() < deadline) {
    if (auto found = attempt()) return found;
    clk.sleep(0.25);
  }
  return std::nullopt;
}

// The dialog that reads "change role" among those the menu item's click opened
// (actions/calendly/controls.hpp).
actions::calendly::Choice find_role_dialog(Session& driver) {
  return actions::calendly::choose_control(driver, kOpenedByItem, "[role='dialog'], dialog", "change role",
                                           TextMatch::contains);
}

WorkflowResult change_role_steps(Run& run) {
  Session& driver = run.driver;
  const json& plan = run.plan;

  run.step = "choosing the change-role menu item";
  logger()->info("Clicking 'Change Role' menu item");
  const std::string change_role_text = plan.contains("change_role_menu_item_text")
                                           ? plan.at("change_role_menu_item_text").get<std::string>()
                                           : std::string("Change Role");
  const Element item = run.choose_within(
      30, [&] { return run.choose_menu_item(change_role_text); }, "'Change Role' menu item not found in dropdown",
      "More than one '" + change_role_text + "' menu item in dropdown");
  common::browser::mark_shown(driver, kItemMark);
  actions::calendly::click_chosen(driver, item);
  run.pause(1);

  run.step = "waiting for the role dialog";
  logger()->info("Waiting for role dialog");
  const Element dialog = run.choose_within(
      20, [&] { return find_role_dialog(driver); }, "Change Role dialog did not appear",
      "More than one Change Role dialog is shown");

  const std::string role = read_text_param(run.params, "role");
  run.step = "opening the role picker";
  logger()->info("Selecting role: {}", role);
  auto picker = poll_element(15, [&]() -> std::optional<Element> {
    return actions::calendly::choose_control(driver, rowrule_place{rowrule_place::inside, dialog},
                                             "[role='combobox']", "", TextMatch::any)
        .first;
  });
  if (!picker) throw EarlyResult{"Role combobox did not render in dialog"};
  actions::calendly::scroll_to_middle(driver, *picker);
  run.pause(0.2);
  try {
    driver.hover_and_click(*picker);
  } catch (const std::exception&) {
    actions::calendly::click_chosen(driver, *picker);
  }
  run.pause(0.5);

  // An option of the listbox the picker names (whatever its id), else of the dialog itself;
  // never the listbox, never an option of another picker.
  run.step = "selecting the role option";
  const std::string derived_id = _derived_option_id(role, picker->get_attribute("aria-controls").value_or(""));
  bool by_id = false;
  const Element option = run.choose_within(
      20,
      [&] {
        auto choice = actions::calendly::choose_control(
            driver, rowrule_place{rowrule_place::picker, dialog, *picker}, "[role='option'], [role='listbox'] button",
            role, TextMatch::option, derived_id);
        by_id = choice.by_id;
        return choice;
      },
      "Role '" + role + "' not found in dropdown options", "Role '" + role + "' matches more than one option");
  actions::calendly::click_chosen(driver, option);
  logger()->info("Role option selected via: {}", by_id ? "selected:id" : "selected:text");
  run.pause(0.5);

  run.step = "applying the role";
  logger()->info("Clicking 'Apply' button");
  const std::string apply_text =
      plan.contains("apply_button_text") ? plan.at("apply_button_text").get<std::string>() : std::string("Apply");
  const auto again = find_role_dialog(driver);
  if (!again.element) {
    throw StepFailure(again.count > 1 ? "More than one Change Role dialog is shown"
                                      : "The Change Role dialog closed before '" + apply_text + "' was clicked");
  }
  const Element role_dialog = *again.element;
  const rowrule_place in_dialog{rowrule_place::inside, role_dialog};
  const Element apply = run.choose_within(
      15,
      [&] {
        auto choice = actions::calendly::choose_control(driver, in_dialog, "button", apply_text, TextMatch::item);
        if (choice.count == 0)
          choice = actions::calendly::choose_control(driver, in_dialog, "button[type='submit']", "", TextMatch::any);
        return choice;
      },
      "'" + apply_text + "' button not found in dialog", "More than one '" + apply_text + "' button in dialog");
  run.check_dialog_names_member(role_dialog);
  actions::calendly::click_chosen(driver, apply);
  run.pause(plan.contains("wait_after_apply_seconds") ? plan.at("wait_after_apply_seconds").get<double>() : 3.0);

  // Done only when the member's own row shows the role in the list loaded again.
  run.step = "checking the new role";
  std::string shown;
  const auto role_shown = [&] {
    const auto rows = run.member_rows_now();
    // A reading of the list brings on a list that grows as the page scrolls.
    if (rows.empty()) run.list_now();
    if (rows.size() != 1) return false;
    try {
      const auto view = rowrule::read_row(driver, rows.front(), run.cell_selector());
      shown = rowrule::role_text_of(view);
      return rowrule::row_shows_role(view, role);
    } catch (const rowrule::BadCellSelector&) {
      throw;
    } catch (const std::exception&) {
      return false;  // re-rendered under us: the next poll reads it again
    }
  };
  const bool applied = read_back(run, "Calendly search input was not interactable during verification", [] {},
                                 role_shown, role_shown);
  if (!applied) throw EarlyResult{"Role for " + run.email + " not applied: the row shows '" + shown + "'"};

  WorkflowResult result = model_result(run.flavor, true, std::nullopt);
  logger()->info("Role for {} changed to {} successfully", run.email, role);
  return result;
}

}  // namespace

// ---- workflows ----------------------------------------------------------------------

boost::asio::awaitable<WorkflowResult> calendly_remove_user_workflow(WorkflowContext workflow_context,
                                                                     std::optional<json> params) {
  // Blocking browser work runs on the browser worker so the event loop stays free. The
  // job is a named local: g++ 12 destroys a lambda temporary inside co_await twice.
  auto job = [ctx = std::move(workflow_context), params = std::move(params)]() -> WorkflowResult {
    const Flavor flavor{Kind::remove_user, REMOVE_USER_PLAN_PATH(), "delete_button_selector",
                        &CalendlyRemoveUserResult, "Failed to remove user: "};
    return run_frame(flavor, ctx, params, remove_user_steps);
  };
  co_return co_await common::run_blocking(std::move(job));
}

boost::asio::awaitable<WorkflowResult> calendly_change_role_workflow(WorkflowContext workflow_context,
                                                                     std::optional<json> params) {
  auto job = [ctx = std::move(workflow_context), params = std::move(params)]() -> WorkflowResult {
    const Flavor flavor{Kind::change_role, CHANGE_ROLE_PLAN_PATH(), "menu_button_selector",
                        &CalendlyChangeRoleResult, "Failed to change role: "};
    return run_frame(flavor, ctx, params, change_role_steps);
  };
  co_return co_await common::run_blocking(std::move(job));
}

}  // namespace vellumgrid::integrations::calendly
