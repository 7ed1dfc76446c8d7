// `setup`: settings, directories, connection discovery and choice, login question, and
// the menu-bar application on macOS.
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "actions/apilink.hpp"
#include "agentctl/agentctl.hpp"
#include "agentctl/loop.hpp"
#include "common/async.hpp"
#include "common/config.hpp"
#include "common/env.hpp"
#include "common/interrupt.hpp"
#include "common/printer.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "tray/app.hpp"

namespace vellumgrid::agentctl {
namespace {

using common::print_line;

// One answer line; the end of input (or Ctrl+C at the prompt) ends the command.
std::string prompt(std::string_view text) {
  // The stop check comes before the end-of-input check, so an interrupted prompt ends as a stop
  // request even when no line was read.
  auto answer = common::input_line(text);
  common::throw_if_stop_requested();
  if (!answer) throw std::runtime_error("EOF when reading a line");
  return *answer;
}

// Whole decimal number with an optional sign; nullopt for anything else. Values that do
// not fit are clamped (they are out of range for any list anyway).
std::optional<long long> parse_whole_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so a lone "-" is refused just like an empty piece.
  if (s.empty()) return std::nullopt;
  long long value = 0;
  constexpr long long kClamp = 1'000'000'000'000LL;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // The test runs before the multiplication, so value stays below 10^13 and cannot overflow. For
    // a 1 followed by fifteen zeros, it reaches 10^12 at the thirteenth digit and stays there,
    // while the remaining characters are still checked for being digits.
    if (value < kClamp) value = value * 10 + (ch - '0');
  }
  return negative ? -value : value;
}

}  // namespace

// The absent text covers a record that is not an object and a key that is missing. A key that is
// present with null gives "None" instead. Strings come back without quotes, and numbers, arrays
// and objects go through py_dumps.
std::string field_text(const json& record, const std::string& key, const std::string& absent) {
  if (!record.is_object()) return absent;
  const auto it = record.find(key);
  if (it == record.end()) return absent;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_null()) return "None";
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  return common::py_dumps(*it);
}

// Turns one-based list numbers into zero-based indices, in the order typed and with repeats kept.
// With count 3, "3, 1,9" gives indices 2 and 0, "9" gives NoneValid, and "1,x" or "1," gives
// Invalid, because one unreadable piece rejects the whole answer.
Selection parse_selection(std::string_view answer, std::size_t count) {
  const std::string text = common::unicode_lower(common::py_strip(answer));
  if (text.empty() || text == "all") return {Selection::Kind::All, {}};
  std::vector<long long> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string piece =
        common::py_strip(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    const auto n = parse_whole_number(piece);
    if (!n) return {Selection::Kind::Invalid, {}};
    numbers.push_back(*n);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  Selection chosen{Selection::Kind::Chosen, {}};
  // Out-of-range numbers are dropped without a message. The lower bound matters for 0, which would
  // pass the unsigned comparison and then wrap to a huge index when 1 is subtracted.
  for (long long n : numbers)
    if (n >= 1 && static_cast<unsigned long long>(n) <= count) chosen.indices.push_back(static_cast<std::size_t>(n - 1));
  if (chosen.indices.empty()) return {Selection::Kind::NoneValid, {}};
  return chosen;
}

// A failed installation is reported and returned as false, so setup can still finish.
bool install_tray_step(const std::function<bool()>& install) {
  try {
    return install();
  } catch (const std::exception& e) {
    print_line(std::string("\nNote: Could not auto-start menu bar app: ") + e.what());
    print_line("  You can start it manually with: vellumgrid-tray");
    return false;
  }
}

asio::awaitable<json> _discover_connections(actions::VellumgridAPILink& api) {
  print_line("\nFetching browser-managed connections for your workspace...");
  std::optional<json> fetched;
  std::optional<std::string> fetch_error;
  try {
    fetched = co_await api.get_connections();
  } catch (const std::exception& e) {
    const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
    // A cancelled request must leave as an exception; otherwise a stop would look like a failed
    // fetch and setup would carry on with an empty list.
    if (se && se->code() == asio::error::operation_aborted) throw;
    fetch_error = e.what();
  }
  if (fetch_error) {
    print_line("  Could not fetch connections: " + *fetch_error);
    print_line("  You can add connections manually later in ~/.vellumgrid/connections.json");
    co_return json::array();
  }
  // This return and the one after a failed fetch come before save_connections, so neither replaces
  // what was stored earlier.
  if (!fetched || fetched->empty()) {
    print_line("  No connections found for this workspace.");
    co_return json::array();
  }
  const json& connections = *fetched;

  print_line("\n  Found " + std::to_string(connections.size()) + " connection(s):");
  std::size_t number = 0;
  for (const auto& record : connections) {
    ++number;
    print_line("    " + std::to_string(number) + ". " + field_text(record, "name", "unnamed") + " (" +
               field_text(record, "integration_key", "?") + ")");
  }
  print_line("\n  Enter the numbers of the connections to manage, separated by commas.");
  const Selection selection = parse_selection(prompt("  Selection (e.g. 1,3,5 or 'all') [all]: "), connections.size());

  // Starts as the full list, so the cases that merely break out of the switch keep every fetched
  // connection.
  json chosen = connections;
  switch (selection.kind) {
    case Selection::Kind::All:
      break;
    case Selection::Kind::Invalid:
      print_line("  Invalid input. Using all connections.");
      break;
    case Selection::Kind::NoneValid:
      print_line("  No valid selections. Using all connections.");
      break;
    case Selection::Kind::Chosen:
      chosen = json::array();
      for (std::size_t i : selection.indices) chosen.push_back(connections.at(i));
      break;
  }
  common::save_connections(chosen);
  print_line("  Saved " + std::to_string(chosen.size()) + " connection(s) to " +
             common::config().CONNECTIONS_FILE.string());
  co_return chosen;
}

// The strings are taken by value so that they live in the coroutine frame across its suspensions.
asio::awaitable<json> _setup_async(std::string api_url, std::string api_key, std::string workspace_id) {
  actions::VellumgridAPILink api(api_url, api_key, workspace_id);
  std::exception_ptr error;
  json chosen = json::array();
  try {
    chosen = co_await _discover_connections(api);
  } catch (...) {
    error = std::current_exception();
  }
  // The error is held until here because co_await is not allowed inside a catch handler. After a
  // cancellation, the next co_await would throw at once, so the state is reset first to let aclose
  // run before the error goes on.
  if (error) co_await asio::this_coro::reset_cancellation_state();
  co_await api.aclose();
  if (error) std::rethrow_exception(error);
  co_return chosen;
}

void setup() {
  print_line("Running one-time setup...\n");
  const auto [api_url, api_key, workspace_id] = common::configure_agent_env_interactive();
  common::throw_if_stop_requested();
  common::ensure_dirs();

  // One loop for this command, run once per asynchronous step.
  asio::io_context io;
  // A stop request abandons the discovery's requests and their retries.
  const std::optional<json> discovered =
      run_until_complete(io, common::unless_stopped(_setup_async(api_url, api_key, workspace_id)));
  // Must stay ahead of the dereference below: the result is an optional, and a stop has to end
  // setup here before its value is read.
  common::throw_if_stop_requested();
  const json& chosen = *discovered;

  if (!chosen.empty()) {
    const std::string answer =
        common::unicode_lower(common::py_strip(prompt("\n  Log in to integrations now? (y/n) [y]: ")));
    // Pressing Enter means yes, and "N" or " n " still means no because the answer is stripped and
    // lowered. The same io_context can run again since run_until_complete restarts it first.
    if (answer != "n") run_until_complete(io, _setup_login(chosen));
  }

  bool tray_enabled = false;
  if (common::platform_name() == "Darwin") tray_enabled = install_tray_step([] { return tray::install_launchagent(); });

  print_line("\nSetup complete!");
  if (tray_enabled) print_line("Menu bar app installed — look for the Vellumgrid icon in your menu bar.");
  print_line("\nNext steps:");
  print_line("  vellumgrid-agent login    — open browser to authenticate integrations");
  print_line("  vellumgrid-agent run      — process pending operations once");
  print_line("  vellumgrid-agent daemon   — start the polling daemon");
  print_line("  vellumgrid-agent status   — check configuration");
}

}  // namespace vellumgrid::agentctl
