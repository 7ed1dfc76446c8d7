// `status`: the effective configuration and the stored connections, without touching
// the backend or the browser. The API key is only ever shown as True/False.
#include <filesystem>

#include "agentctl/agentctl.hpp"
#include "common/config.hpp"
#include "common/printer.hpp"

namespace vellumgrid::agentctl {
namespace {

const char* truth(bool value) { return value ? "True" : "False"; }

}  // namespace

// Works before setup has been done: an empty workspace ID is printed as "(not set)" instead of
// ending the command.
void status() {
  using common::print_line;
  common::ensure_dirs();
  const json connections = common::load_connections();
  const auto& c = common::config();

  // The keyring is asked just when the configuration holds no key, and its answer is reduced to
  // whether it is empty, so the key itself does not reach the output.
  bool api_key_set = !c.API_KEY.empty();
  if (!api_key_set) api_key_set = !common::_get_api_key_from_keyring(c.WORKSPACE_ID).empty();

  std::error_code ec;
  // The error_code overload keeps a path that cannot be examined from throwing; it is shown as
  // exists=False.
  const bool profile_exists = std::filesystem::exists(c.BROWSER_PROFILE_DIR, ec);

  print_line("API URL:        " + c.API_URL);
  print_line("Workspace ID:   " + (c.WORKSPACE_ID.empty() ? std::string("(not set)") : c.WORKSPACE_ID));
  print_line(std::string("API key set:    ") + truth(api_key_set));
  print_line(std::string("Keyring ready:  ") + truth(c.KEYRING_AVAILABLE));
  print_line("Machine ID:     " + c.MACHINE_ID);
  print_line("Browser profile: " + c.BROWSER_PROFILE_DIR.string() + " (exists=" + truth(profile_exists) + ")");
  print_line("Connections:    " + std::to_string(connections.size()));
  for (const auto& record : connections) {
    // A record lacking a field still gets its line, with "unnamed" or "?" in the gap.
    print_line("  - " + field_text(record, "name", "unnamed") + " (" + field_text(record, "integration_key", "?") +
               ") id=" + field_text(record, "connection_id", "?"));
  }
}

}  // namespace vellumgrid::agentctl
