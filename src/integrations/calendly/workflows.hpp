#pragma once
// Calendly admin-console workflows: remove a member and change a member's role.
//
// Plain WebDriver steps, no language model: every action is a fixed step of this module,
// steered by one plan file per workflow ("remove_user.json", "change_role.json" in the
// plans directory) that carries the console's page-specific selectors and texts. The
// plan files are read afresh at every run and never written.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/calendly/controls.hpp"
#include "actions/calendly/rows.hpp"
#include "automation/workflow.hpp"
#include "common/browser/webdriver.hpp"
#include "common/json.hpp"

namespace spdlog {
class logger;
}

namespace vellumgrid::integrations::calendly {

using common::json;
using common::browser::Element;
using common::browser::Session;

// ---- plan files ---------------------------------------------------------------------

// Where the plan files lie: VELLUMGRID_CALENDLY_PLANS_DIR when set; else the installed
// copy under common::data_dir() ("integrations/calendly/plans"); else the source tree's
// copy ("src/integrations/calendly/plans"), which is what a build tree finds.
std::filesystem::path plans_dir();
std::filesystem::path REMOVE_USER_PLAN_PATH();
std::filesystem::path CHANGE_ROLE_PLAN_PATH();

// The plan file's top-level JSON object. Throws on an unreadable file, invalid JSON
// (the message names line and column) or a top-level value that is not an object.
json _load_plan(const std::filesystem::path& plan_path);

// ---- constants ----------------------------------------------------------------------

// Longest wait for a user row's menu button to render and become usable.
inline constexpr int MENU_RENDER_WAIT_SECONDS = 60;

// Buttons of a user row that the fallback scan gathers, in this order.
inline const std::vector<std::string>& MENU_BUTTON_FALLBACK_SELECTORS = actions::calendly::MENU_BUTTON_FALLBACK_SELECTORS;

// The users page's search box; the first entry alone is also the page-ready selector.
inline const std::vector<std::string> SEARCH_INPUT_SELECTORS{
    "input[placeholder*='Search']",
    "input[type='search']",
};

// The elements a row-menu item may be: looked for only in what the member's menu button
// opened (actions/calendly/controls.hpp).
inline constexpr const char* MENU_ITEM_SELECTOR = actions::calendly::MENU_ITEM_SELECTOR;

inline constexpr std::string_view LOGGER_NAME = "vellumgrid_local_agent.integrations.calendly.workflows";
std::shared_ptr<spdlog::logger> logger();

// ---- page helpers (read only: they never click or type) --------------------------------

// The rows among `rows` that count as the member's own (actions/calendly/rows.hpp);
// rows whose text cannot be read are skipped. `email_cell_selector` is the plan's
// e-mail cell selector, empty when the plan names none.
std::vector<Element> _find_user_rows(Session& driver, const std::vector<Element>& rows, const std::string& email,
                                     const std::string& email_cell_selector = "");

// Polls the page (every 0.4 s) until at least one row counts as the member's and gives
// those rows, or gives none when `timeout` seconds passed. A failed page query reaches
// the caller.
std::vector<Element> _wait_for_user_row(Session& driver, const std::string& row_selector, const std::string& email,
                                        double timeout = 30, const std::string& email_cell_selector = "");

// A button of the row that looks like its menu (kebab) button, or nullopt.
std::optional<Element> _find_menu_button_fallback(const Element& user_row);

// The option id a picker's listbox id implies for a role: "role-options" gives
// "role-option-admin" for Admin; a listbox id without "-options" implies none.
std::string _derived_option_id(const std::string& role, const std::string& controls_id);

// ---- workflows (automation::IWorkflow) -----------------------------------------------

// Removes the member named by params["email"]; succeeds only when no row for the
// address is left afterwards.
boost::asio::awaitable<automation::WorkflowResult> calendly_remove_user_workflow(
    automation::WorkflowContext workflow_context, std::optional<json> params);

// Gives the member params["email"] the role params["role"].
boost::asio::awaitable<automation::WorkflowResult> calendly_change_role_workflow(
    automation::WorkflowContext workflow_context, std::optional<json> params);

}  // namespace vellumgrid::integrations::calendly
