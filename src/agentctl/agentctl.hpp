#pragma once
// The vellumgrid-agent program: command table, one-shot run, polling daemon, setup with
// connection discovery, browser login walk-through and status report.
//
// Commands end the program with a status of their own by throwing ProgramExit; a stop
// request (SIGINT, SIGTERM, SIGHUP outside the daemon's loop) travels as
// common::StopRequested. run_program turns both, and any other error that escapes a
// command, into the process's exit.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace vellumgrid::actions {
class VellumgridAPILink;
}

namespace vellumgrid::agentctl {

using common::json;

// ---- entry --------------------------------------------------------------------------

inline constexpr std::string_view BANNER = "Vellumgrid Local Agent v0.3";

// The seven lines printed when no command word is given.
const std::vector<std::string>& usage_lines();

// The agent daemon's PID file: "agent-daemon.pid" in the home directory as the
// configuration holds it the first time this is called (main calls it before
// init_config) and unchanged afterwards.
const std::filesystem::path& PID_FILE_PATH();

// Ends the program with this exit status (unwinding, so guards run on the way out).
struct ProgramExit {
  int code;
};

// The command table. argv[0] is the program; argv[1] the command word; the rest is
// ignored. Returns the exit status of a command that returned normally (0); throws
// what the command throws.
int main(const std::vector<std::string>& argv);

// The process entry: main() plus the top-level handling of ProgramExit, interrupts and
// escaping errors (one line on standard error, exit status 1).
int run_program(int argc, char** argv);

// ---- commands -------------------------------------------------------------------------

void setup();
void login();
void status();
boost::asio::awaitable<void> run_all_tasks();
boost::asio::awaitable<void> run_daemon();

// ---- setup ----------------------------------------------------------------------------

boost::asio::awaitable<json> _setup_async(std::string api_url, std::string api_key, std::string workspace_id);
boost::asio::awaitable<json> _discover_connections(actions::VellumgridAPILink& api);

// How the answer to the selection prompt picks from `count` listed connections.
struct Selection {
  enum class Kind { All, Invalid, NoneValid, Chosen };
  Kind kind = Kind::All;
  std::vector<std::size_t> indices;  // 0-based, in typed order, repeats kept (Chosen only)
};
// `answer` as typed: surrounding white space and case do not matter.
Selection parse_selection(std::string_view answer, std::size_t count);

// The macOS step of setup: calls `install` and reports. Returns the truth of its result
// (false after an error, which is printed as a note).
bool install_tray_step(const std::function<bool()>& install);

// ---- login walk-through ---------------------------------------------------------------

// Opens one browser on the shared profile and visits the login page of every distinct
// integration among `connections`, waiting for Enter after each.
boost::asio::awaitable<void> _setup_login(json connections);

// ---- daemon back-off --------------------------------------------------------------------

struct PassCounts {
  double total = 0;
  double completed = 0;
  double failed = 0;
};
// Reads the three counts of a pass's result (a missing key counts 0). Anything that is
// not a map of numbers: std::runtime_error.
PassCounts read_counts(const json& result);

// The sleep after a pass: base after a completion, doubling (floor base) up to the
// error cap after failures, up to the idle cap when nothing was pending, else unchanged.
double next_sleep_after_pass(const PassCounts& counts, double sleep, double base, double max_error,
                             double max_idle);
// The sleep after a pass that raised an error.
double next_sleep_after_error(double sleep, double base, double max_error);

// "60" for whole values, "2.5" for fractions (shortest form that reads back the same).
std::string format_seconds(double seconds);

// ---- helpers ----------------------------------------------------------------------------

// A connection record's value in its text form ("unnamed"/"?" style default when the key
// is absent): text as is, others as JSON, null as None, booleans as True/False.
std::string field_text(const json& record, const std::string& key, const std::string& absent);

}  // namespace vellumgrid::agentctl
