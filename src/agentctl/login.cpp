// `login`: the browser login walk-through over the stored connections.
#include <boost/asio/io_context.hpp>
#include <set>

#include "agentctl/agentctl.hpp"
#include "common/interrupt.hpp"
#include "agentctl/loop.hpp"
#include "common/browser/manager.hpp"
#include "common/config.hpp"
#include "common/printer.hpp"
#include "common/terminal.hpp"

namespace vellumgrid::agentctl {
namespace {

using common::print_line;

// A record's integration_key as stored; nullopt when absent or empty (the record is
// skipped).
std::optional<std::string> raw_key_of(const json& record) {
  // A record that isn't an object is treated like one without a key, so one odd entry doesn't end
  // the walk-through.
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find("integration_key");
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    if (it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  }
  // Falsy values count as empty.
  if ((it->is_boolean() && !it->get<bool>()) || (it->is_number() && it->get<double>() == 0) ||
      (it->is_structured() && it->empty()))
    return std::nullopt;
  // What remains is a non-empty value of another type, used in its text form: the number 7 becomes
  // "7".
  return field_text(record, "integration_key", "");
}

}  // namespace

// Works in two phases: first a plan of distinct integrations with a login URL, then the browser
// visits. `connections` is taken by value, so the coroutine owns its copy while it runs.
asio::awaitable<void> _setup_login(json connections) {
  common::browser::BrowserManager browser;

  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> plan;
  for (const auto& record : connections) {
    const auto raw_key = raw_key_of(record);
    if (!raw_key) continue;
    const std::string integration = common::normalize_integration_key(*raw_key);
    // Compares normalized keys, so two spellings of one integration give one visit. Because this
    // precedes the URL lookup, the skip message also appears once per integration.
    if (!seen.insert(integration).second) continue;
    const std::string url = common::config().login_url_for(integration);
    if (url.empty()) {
      print_line("\n  Skipping " + *raw_key + " — no browser login required.");
      continue;
    }
    plan.emplace_back(integration, url);
  }
  // Returns before initialize(), so no browser is started when there is nothing to visit.
  if (plan.empty()) {
    print_line("  No integrations require browser login.");
    co_return;
  }

  auto& driver = browser.initialize("shared", common::config().BROWSER_PROFILE_DIR);
  try {
    for (const auto& [integration, url] : plan) {
      print_line("\nOpening " + integration + " login page: " + url);
      print_line("  Please log in to your account in the browser window.");
      driver.get(url);
      // A stop that arrived while the page was loading ends the loop here, before the prompt waits
      // for input.
      common::throw_if_stop_requested();
      const auto answer = common::input_line("  Press Enter after you have logged in to " + integration + "...");
      // Checked before the missing answer, so a read cut short by a stop request is reported as a
      // stop and not as end of input.
      common::throw_if_stop_requested();
      if (!answer) throw std::runtime_error("EOF when reading a line");
    }
  } catch (...) {
    // Shuts the browser down on errors and stop requests alike, then passes the exception on
    // unchanged.
    browser.shutdown();
    throw;
  }
  browser.shutdown();
}

void login() {
  common::ensure_dirs();
  const json connections = common::load_connections();
  // Without stored connections the command exits with status 1, whereas connections that need no
  // browser login end it normally.
  if (connections.empty()) {
    print_line("No connections configured. Run 'vellumgrid-agent setup' first.");
    throw ProgramExit{1};
  }
  asio::io_context io;
  run_until_complete(io, _setup_login(connections));
}

}  // namespace vellumgrid::agentctl
