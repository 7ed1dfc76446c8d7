/*
 * Carries out plans against a live browser session: one executor lists users across pages, the
 * other two add or remove a single user. Each begins by opening the plan's start URL and pausing.
 * Listing runs the plan's Python snippets under the GIL, with a Python driver attached to the same
 * session, and throws PlanExecutionError when parsing or extraction code fails. Adding and
 * removing work through selectors from C++ and report ordinary failures as JSON with success false
 * and an error text. Python exit and interrupt requests pass through as exceptions in all three.
 */
#include "automation/planrunner.hpp"

#include <spdlog/spdlog.h>

#include "automation/python_bridge_detail.hpp"
#include "common/xpath.hpp"
#include "common/browser/webdriver.hpp"
#include "common/clock.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace vellumgrid::automation {

namespace py = pybind11;
using common::json;
using common::browser::By;
using common::browser::Element;
using common::browser::NoSuchElementError;
using common::browser::Session;
using common::browser::TimeoutError;

std::shared_ptr<spdlog::logger> planrunner_logger() { return common::get_logger(kPlanRunnerLoggerName); }

namespace {

constexpr double kGetUsersInitialWait = 10;
constexpr double kActionInitialWait = 2;
// Counts attempts, the first included, so a page that stays empty costs three extractions and two
// pauses of 3 seconds.
constexpr int kMaxRetries = 3;
constexpr double kRetryPause = 3;
// Counts pages in a row; a page with a new user sets the count back to zero.
constexpr int kMaxDuplicatePages = 2;
constexpr double kElementWait = 10;
constexpr double kAfterAddButton = 1;
constexpr double kAfterRoleDropdown = 0.5;
// Limits the search for a user to remove. Listing has no page limit and relies on its own stopping
// conditions.
constexpr int kMaxPages = 10;
constexpr double kAfterNextPage = 2;
constexpr double kAfterDelete = 1;
constexpr double kConfirmWait = 5;

// A breach of the snippet contract found by the runner itself.
class ContractBreach : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// An empty string in a plan means the same as a missing value, so it switches the optional step
// off.
bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

// A blocking pause of plan-given length; a negative length is refused, as the plans'
// original host refused it, rather than silently skipped.
void pause(double seconds) {
  if (seconds < 0) throw std::invalid_argument("sleep length must be non-negative");
  common::clock().sleep(seconds);
}

// Pauses with the GIL released, so other threads may use the interpreter meanwhile.
void pause_without_gil(double seconds) {
  // The caller must hold the GIL. It is taken back when this guard is destroyed, also when pause
  // throws.
  py::gil_scoped_release nogil;
  pause(seconds);
}

// The plan opening shared by the three executors.
void open_plan(Session& driver, const std::string& url_template, const std::string& default_url,
               double initial_wait) {
  const std::string start_url = python::format_start_url(url_template, default_url);
  planrunner_logger()->info("Navigating to {}", start_url);
  driver.get(start_url);
  pause(initial_wait);
}

json success() { return json{{"success", true}}; }
json failure(const std::string& error) { return json{{"success", false}, {"error", error}}; }

// ns[name], or a null object when the name is absent.
py::object lookup(const py::dict& ns, const char* name) {
  // PyDict_GetItemString returns a borrowed reference, so the object takes its own and stays valid
  // if the dictionary changes. A null object means the name is absent, which differs from a name
  // set to None.
  PyObject* value = PyDict_GetItemString(ns.ptr(), name);
  return value ? py::reinterpret_borrow<py::object>(value) : py::object();
}

// What went wrong in a snippet step, as text; exit and interrupt requests go on.
std::string step_failure_text(const py::error_already_set& e) {
  if (python::is_base_only(e)) throw python::to_python_error(e);
  return python::error_text(e);
}

// Used while logging a bad row, where a failing __str__ would otherwise end the whole listing.
std::string safe_str(py::handle value) {
  try {
    return python::str_of(value);
  } catch (const py::error_already_set&) {
    return "<unprintable row>";
  }
}

// Runs the parsing snippet once and returns the function that is later called for each row. The
// namespace is handed back through parse_ns so the caller decides how long it lives.
py::object compile_row_parser(const GetUsersPlan& plan, py::dict& parse_ns) {
  static const std::string prefix = "Failed to compile parsing_code: ";
  try {
    parse_ns = python::new_namespace();
    python::run_snippet(plan.parsing_code, "<parsing_code>", parse_ns);
    py::object parse_user = lookup(parse_ns, "parse_user");
    if (!parse_user || !python::truthy(parse_user))
      throw ContractBreach("parsing_code must define a 'parse_user' function");
    return parse_user;
  } catch (const py::error_already_set& e) {
    // An exit or interrupt request thrown by step_failure_text leaves the function from here: the
    // std::exception handler below does not catch what this handler throws, so such a request is
    // not turned into a PlanExecutionError.
    throw PlanExecutionError(prefix + step_failure_text(e));
  } catch (const std::exception& e) {
    throw PlanExecutionError(prefix + e.what());
  }
}

// One extraction attempt: the list the snippet left in `rows`.
py::list extract_rows(const GetUsersPlan& plan, const py::object& py_driver, const py::object& by) {
  static const std::string prefix = "Failed to execute extraction_code: ";
  try {
    // A fresh namespace for each attempt keeps rows from an earlier attempt from passing as the
    // new result.
    py::dict ns = python::new_namespace();
    ns["driver"] = py_driver;
    ns["By"] = by;
    python::run_snippet(plan.extraction_code, "<extraction_code>", ns);
    py::object rows = lookup(ns, "rows");
    // An empty list is valid and makes the caller retry, while a missing or None result breaks the
    // contract and ends the listing.
    if (!rows || rows.is_none()) throw ContractBreach("extraction_code must assign results to 'rows' variable");
    // The caller reads the result with PyList_GET_SIZE and PyList_GET_ITEM, which do not check the
    // type, so even a tuple must be refused here.
    if (!PyList_Check(rows.ptr()))
      throw ContractBreach("'rows' must be a list, not " + python::str_of(rows.get_type().attr("__name__")));
    return py::reinterpret_borrow<py::list>(rows);
  } catch (const py::error_already_set& e) {
    throw PlanExecutionError(prefix + step_failure_text(e));
  } catch (const std::exception& e) {
    throw PlanExecutionError(prefix + e.what());
  }
}

}  // namespace

// Returns users in the order first seen, one per email as the parser gave it; case is not folded,
// so "A@x" and "a@x" are two users. An extraction failure on a later page throws, and the users
// gathered so far are lost with it.
std::vector<json> execute_get_users_plan(Session& driver, const GetUsersPlan& plan,
                                         const std::string& connection_default_url) {
  auto log = planrunner_logger();
  open_plan(driver, plan.start_url_template, connection_default_url, kGetUsersInitialWait);

  // Taken after the opening pause, so this function does not hold the interpreter through those 10
  // seconds. It is declared before the Python objects below because they must be destroyed while
  // the GIL is still held.
  py::gil_scoped_acquire gil;
  std::vector<json> all_users;
  py::set seen_emails;
  int current_page = 1;
  int duplicate_page_count = 0;

  py::dict parse_ns;  // the row parser's scope, alive for the whole call
  py::object parse_user = compile_row_parser(plan, parse_ns);
  py::object py_driver;
  py::object by;
  try {
    py_driver = python::adopt_session(driver.server_url(), driver.session_id(), driver.capabilities());
    by = python::by_class();
  } catch (const py::error_already_set& e) {
    throw python::to_python_error(e);
  }

  while (true) {
    log->info("Scraping page {}", current_page);

    py::list rows;
    // With no rows at all, retry_count goes 1, 2, 3: the first two failures pause and try again,
    // the third ends the loop with rows still empty. That is not an error, and pagination is still
    // tried.
    for (int retry_count = 0; retry_count < kMaxRetries;) {
      rows = extract_rows(plan, py_driver, by);
      if (PyList_GET_SIZE(rows.ptr()) > 0) break;
      ++retry_count;
      if (retry_count < kMaxRetries) {
        log->warn("No rows found on page {}, retry {}/{}", current_page, retry_count, kMaxRetries);
        pause_without_gil(kRetryPause);
      } else {
        log->warn("No rows found after {} retries on page {}", kMaxRetries, current_page);
      }
    }
    // Taken before parsing, so the duplicate-page test below still sees the scraped size if a
    // parser shortens the list.
    const auto row_count = PyList_GET_SIZE(rows.ptr());
    log->info("Found {} user rows on page {}", row_count, current_page);

    int new_users_on_page = 0;
    // By index and with a reference of our own: a parser may change the list under us.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
      py::object row = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(rows.ptr(), i));
      // The handler is inside the loop, so a row whose parsing raises an ordinary Python exception
      // is logged and skipped while the others are kept.
      try {
        py::object user = parse_user(row);
        py::object email = user.attr("get")("email", "");
        if (!python::truthy(email)) continue;
        // The result is 1, 0, or -1 with a Python error set, for instance when the email is an
        // unhashable list. Throwing error_already_set picks up that error and sends the row to the
        // handler below.
        int seen = PySet_Contains(seen_emails.ptr(), email.ptr());
        if (seen < 0) throw py::error_already_set();
        if (seen) {
          log->debug("Skipping duplicate user: {}", python::str_of(email));
          continue;
        }
        // Conversion comes before the email is marked as seen, so if it fails, a later row with
        // the same email still gets its chance.
        json user_map = python::to_json(user);
        if (PySet_Add(seen_emails.ptr(), email.ptr()) < 0) throw py::error_already_set();
        all_users.push_back(std::move(user_map));
        ++new_users_on_page;
      } catch (const py::error_already_set& e) {
        const std::string text = step_failure_text(e);
        log->warn("Failed to parse user data from {}: {}", safe_str(row), text);
      }
    }

    // If pages bring 5, 0 and 0 new users from non-empty rows, the count goes 0, 1, 2 and scraping
    // stops at the third. This catches a next button that keeps showing the same page. Rows
    // without an email also count as not new, while a page with no rows takes the other branch and
    // resets the count.
    if (new_users_on_page == 0 && row_count > 0) {
      ++duplicate_page_count;
      log->warn("Page {} had no new users (duplicate page {}/{})", current_page, duplicate_page_count,
                kMaxDuplicatePages);
      if (duplicate_page_count >= kMaxDuplicatePages) {
        log->info("Stopping: {} consecutive pages with all duplicates", kMaxDuplicatePages);
        break;
      }
    } else {
      duplicate_page_count = 0;
      log->info("Added {} new users from page {}", new_users_on_page, current_page);
    }

    if (!is_set(plan.pagination_code)) {
      log->info("No pagination code provided, done scraping");
      break;
    }
    try {
      py::dict ns = python::new_namespace();
      ns["driver"] = py_driver;
      ns["By"] = by;
      // Gives the snippet a way to wait after its click, since the next extraction follows without
      // a pause of its own.
      ns["time"] = python::time_module();
      python::run_snippet(*plan.pagination_code, "<pagination_code>", ns);
      py::object has_next = lookup(ns, "has_next");
      // A truthy has_next decides alone; otherwise result is consulted, so has_next = False with
      // result = True still moves on.
      py::object verdict = (has_next && python::truthy(has_next)) ? has_next : lookup(ns, "result");
      if (!verdict || verdict.is_none()) {
        log->warn("pagination_code did not return has_next/result variable");
        break;
      }
      if (!python::truthy(verdict)) {
        log->info("No more pages after page {}", current_page);
        break;
      }
      // Raised just after a successful turn, so when the loop ends it is still the number of the
      // last page scraped, as the summary reports.
      ++current_page;
    } catch (const py::error_already_set& e) {
      const std::string text = step_failure_text(e);
      // Failed pagination ends the listing but keeps the users already collected.
      log->warn("Pagination failed: {}", text);
      break;
    }
  }

  log->info("Scraped {} total users across {} pages", all_users.size(), current_page);
  return all_users;
}

// After submitting, the outcome is settled in order: no success selector means success, a found
// success element decides by its text, then a found error element supplies the message, and
// otherwise a general failure is returned.
json execute_add_user_plan(Session& driver, const AddUserPlan& plan, const std::string& email,
                           const std::optional<std::string>& role, const std::string& connection_default_url) {
  auto log = planrunner_logger();
  try {
    open_plan(driver, plan.start_url_template, connection_default_url, kActionInitialWait);

    if (is_set(plan.add_button_selector)) {
      log->info("Clicking add button to open form");
      driver.wait_for_clickable(By::css_selector, *plan.add_button_selector, kElementWait).click();
      pause(kAfterAddButton);
    }

    log->info("Filling email: {}", email);
    Element input = driver.wait_for_present(By::css_selector, plan.email_input_selector, kElementWait);
    input.clear();
    input.send_keys(email);

    // The role is skipped unless both the caller and the plan supply it. When the option is
    // missing, the lookup throws before submit is clicked, so the form is not sent without the
    // requested role.
    if (role && !role->empty() && is_set(plan.role_selector)) {
      log->info("Selecting role: {}", *role);
      driver.find_element(By::css_selector, *plan.role_selector).click();
      pause(kAfterRoleDropdown);
      // The role goes through xpath_literal because a quote character pasted in directly could end
      // the XPath string early.
      driver.find_element(By::xpath, "//option[contains(text(), " + common::xpath_literal(*role) + ")]").click();
    }

    log->info("Clicking submit button");
    driver.wait_for_clickable(By::css_selector, plan.submit_button_selector, kElementWait).click();
    pause(static_cast<double>(plan.wait_after_submit_seconds));

    if (!is_set(plan.success_indicator_selector)) {
      log->info("User added (no verification configured): {}", email);
      return success();
    }
    std::optional<Element> indicator;
    // Has its own handler so that a missing indicator leads on to the error lookup; the outer
    // handler would report it as "Element not found" and the page's own message would be lost.
    try {
      indicator = driver.find_element(By::css_selector, *plan.success_indicator_selector);
    } catch (const NoSuchElementError&) {
    }
    if (indicator) {
      const std::string text = common::py_strip(indicator->text());
      // Without an expected text, the presence of the indicator is enough.
      if (is_set(plan.success_text_contains) && !common::contains_ci(text, *plan.success_text_contains))
        return failure("Success indicator found but text doesn't match: " + text);
      log->info("User added successfully: {}", email);
      return success();
    }
    if (is_set(plan.error_indicator_selector)) {
      try {
        Element error = driver.find_element(By::css_selector, *plan.error_indicator_selector);
        return failure(common::py_strip(error.text()));
      } catch (const NoSuchElementError&) {
      }
    }
    return failure("Success indicator not found after submit");
  } catch (const TimeoutError& e) {
    return failure(std::string("Timeout waiting for element: ") + e.what());
  } catch (const NoSuchElementError& e) {
    return failure(std::string("Element not found: ") + e.what());
  } catch (const PythonError& e) {
    // Python errors that are not ordinary exceptions, such as exit requests, must go on to the
    // caller instead of becoming a failure result.
    if (!e.is_exception()) throw;
    log->error("Failed to add user: {}", e.what());
    return failure(e.what());
  } catch (const std::exception& e) {
    log->error("Failed to add user: {}", e.what());
    return failure(e.what());
  }
}

// Searches page by page for the first row with the wanted email, then deletes from within that
// row. Nothing is deleted until the search has ended and the confirmation settings have been
// checked.
json execute_remove_user_plan(Session& driver, const RemoveUserPlan& plan, const std::string& email,
                              const std::string& connection_default_url) {
  auto log = planrunner_logger();
  try {
    open_plan(driver, plan.start_url_template, connection_default_url, kActionInitialWait);

    const std::string wanted = common::unicode_lower(email);
    std::optional<Element> user_row;
    for (int current_page = 1; current_page <= kMaxPages; ++current_page) {
      log->info("Searching for user {} on page {}", email, current_page);
      std::vector<Element> rows;
      try {
        rows = driver.find_elements(By::css_selector, plan.row_selector);
      } catch (const NoSuchElementError&) {
        return failure("User rows not found with selector: " + plan.row_selector);
      }
      for (const Element& row : rows) {
        std::optional<Element> cell;
        try {
          cell = row.find_element(By::css_selector, plan.email_selector);
        } catch (const NoSuchElementError&) {
          // A row without an email cell, such as a heading row, is passed over and does not end
          // the search.
          continue;
        }
        if (common::unicode_lower(common::py_strip(cell->text())) == wanted) {
          user_row = row;
          break;
        }
      }
      // Must leave before the page is turned: the row handle refers to the page now shown, and the
      // delete button is looked up through it.
      if (user_row) break;

      // Turn the page when the plan describes a next-page button that is not disabled.
      const auto& pagination = plan.pagination;
      if (!pagination || !pagination->has_pagination || !is_set(pagination->next_button_selector)) break;
      std::optional<Element> next;
      try {
        next = driver.find_element(By::css_selector, *pagination->next_button_selector);
      } catch (const NoSuchElementError&) {
        break;
      }
      const std::string attribute =
          is_set(pagination->disabled_attribute) ? *pagination->disabled_attribute : "disabled";
      // Presence counts, not the value, so a button with disabled="false" also ends the search.
      if (next->get_attribute(attribute).has_value()) break;
      next->click();
      // Gives the new page time to appear; without it the next round could read the old rows
      // again.
      pause(kAfterNextPage);
    }
    if (!user_row) return failure("User with email " + email + " not found in list");

    // Refuse before the delete click, not after: a click with no way to confirm would
    // leave the dialog open, or the user gone, while the run reports a failure.
    if (plan.has_confirmation_modal && !is_set(plan.confirm_button_selector))
      return failure("Confirmation modal enabled but no confirm button selector");

    log->info("Found user {}, clicking delete button", email);
    // Looked up inside the row, because the same selector usually matches a button in every row of
    // the list.
    user_row->find_element(By::css_selector, plan.delete_button_selector).click();
    pause(kAfterDelete);

    if (plan.has_confirmation_modal) {
      log->info("Confirming deletion in modal");
      // The selector can be dereferenced because the check before the delete click has already
      // refused a modal without one.
      driver.wait_for_clickable(By::css_selector, *plan.confirm_button_selector, kConfirmWait).click();
    }

    pause(static_cast<double>(plan.wait_after_delete_seconds));
    if (is_set(plan.success_indicator_selector)) {
      // Here the indicator just has to exist; its text is not compared, unlike when adding a user.
      try {
        driver.find_element(By::css_selector, *plan.success_indicator_selector);
      } catch (const NoSuchElementError&) {
        return failure("Success indicator not found after deletion");
      }
      log->info("User removed successfully: {}", email);
      return success();
    }
    log->info("User removed (no verification configured): {}", email);
    return success();
  } catch (const TimeoutError& e) {
    return failure(std::string("Timeout waiting for element: ") + e.what());
  } catch (const NoSuchElementError& e) {
    return failure(std::string("Element not found: ") + e.what());
  } catch (const PythonError& e) {
    // As when adding a user, exit and interrupt requests are passed on and ordinary Python errors
    // become a failure result.
    if (!e.is_exception()) throw;
    log->error("Failed to remove user: {}", e.what());
    return failure(e.what());
  } catch (const std::exception& e) {
    log->error("Failed to remove user: {}", e.what());
    return failure(e.what());
  }
}

}  // namespace vellumgrid::automation
