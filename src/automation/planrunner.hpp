#pragma once
// Runs get-users, add-user and remove-user plan documents against an admin console
// through the caller's WebDriver session. All three entry points block the calling thread.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "automation/planschema.hpp"
#include "automation/python_bridge.hpp"
#include "common/json.hpp"

namespace spdlog {
class logger;
}
namespace vellumgrid::common::browser {
class Session;
}

namespace vellumgrid::automation {

// Raised when plan execution fails (get-users plans only).
class PlanExecutionError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kPlanRunnerLoggerName = "vellumgrid_local_agent.automation.planrunner";
// The module logger all three executors log through.
std::shared_ptr<spdlog::logger> planrunner_logger();

// Lists the users of every page the plan walks through, first occurrence of an e-mail
// wins. Snippet contract breaches raise PlanExecutionError; errors of the plan opening
// (PythonError for a template that cannot be expanded, WebDriver errors) pass unchanged.
std::vector<common::json> execute_get_users_plan(common::browser::Session& driver, const GetUsersPlan& plan,
                                                 const std::string& connection_default_url);

// Invites one user. Never throws for a failure of the page, the browser or the plan:
// {"success": true} or {"success": false, "error": text}.
common::json execute_add_user_plan(common::browser::Session& driver, const AddUserPlan& plan,
                                   const std::string& email,
                                   const std::optional<std::string>& role = std::nullopt,
                                   const std::string& connection_default_url = "");

// Removes one user, searching up to ten list pages. Result as for execute_add_user_plan.
common::json execute_remove_user_plan(common::browser::Session& driver, const RemoveUserPlan& plan,
                                      const std::string& email, const std::string& connection_default_url = "");

}  // namespace vellumgrid::automation
