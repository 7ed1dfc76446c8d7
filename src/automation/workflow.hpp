#pragma once
// The contract between the dispatcher and a workflow.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace vellumgrid::common::browser {
class Session;
class BrowserManager;
}  // namespace vellumgrid::common::browser

namespace vellumgrid::automation {

using common::json;

struct ConnectionInfo {
  std::string default_url;
  std::string integration_key;
  bool operator==(const ConnectionInfo&) const = default;
};

struct WorkflowContext {
  ConnectionInfo connection_info;
  common::browser::Session* driver = nullptr;           // borrowed for one run
  common::browser::BrowserManager* browser = nullptr;   // none: plain WebDriver calls
  std::optional<std::filesystem::path> artifact_dir = std::nullopt;  // destructive runs only
  bool operator==(const WorkflowContext&) const = default;
};

struct WorkflowResult {
  bool success = false;
  json output = json::object();
  std::optional<std::string> error = std::nullopt;
  bool operator==(const WorkflowResult&) const = default;
};

// A workflow: awaited with the run's context and its validated parameters (the map
// form of the input model; none when the operation has no input model or the run's
// params are empty). Blocking browser work inside runs through common::run_blocking.
using IWorkflow =
    std::function<boost::asio::awaitable<WorkflowResult>(WorkflowContext, std::optional<json>)>;

}  // namespace vellumgrid::automation
