// Program entry and command table.
#include <csignal>
#include <cstdio>

#include "agentctl/agentctl.hpp"
#include "agentctl/loop.hpp"
#include "common/config.hpp"
#include "common/interrupt.hpp"
#include "common/printer.hpp"

namespace vellumgrid::agentctl {

const std::vector<std::string>& usage_lines() {
  static const std::vector<std::string> lines{
      std::string(BANNER),
      "Usage:",
      "  vellumgrid-agent setup        Interactive first-time configuration",
      "  vellumgrid-agent login         Re-authenticate browser sessions",
      "  vellumgrid-agent run           Process pending operations once and exit",
      "  vellumgrid-agent daemon        Start polling daemon",
      "  vellumgrid-agent status        Show configuration and connection status",
  };
  return lines;
}

const std::filesystem::path& PID_FILE_PATH() {
  static const std::filesystem::path path = common::config().VELLUMGRID_HOME_DIR / "agent-daemon.pid";
  return path;
}

namespace {

// `run`: a stop request (SIGINT, SIGTERM, SIGHUP) ends the pass at its next step (its
// browser is shut down, a run it stopped is reported), the client is closed, and the
// program then ends by that signal; so does a stop that came once the pass was done.
void run_command() {
  common::install_interrupt_flag();
  asio::io_context io;
  run_until_complete(io, run_all_tasks());
  common::throw_if_stop_requested();
}

void daemon_command() {
  common::install_interrupt_flag();
  asio::io_context io;
  run_until_complete(io, run_daemon());
}

// Ends the process the way the stop's signal does by default.
[[noreturn]] void die_interrupted() {
  const int sig = common::stop_signal();
  common::die_by_signal(sig != 0 ? sig : SIGINT);
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  // Line-buffered output; a stream that cannot be switched keeps its buffering.
  if (std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ) == 0) std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);

  // Fixed from the home directory as it is before the configuration is loaded.
  (void)PID_FILE_PATH();
  common::init_config();

  if (argv.size() < 2) {
    for (const auto& line : usage_lines()) common::print_line(line);
    return 0;
  }
  const std::string& command = argv[1];
  if (command == "setup") {
    common::install_interrupt_flag();
    setup();
  } else if (command == "login") {
    common::install_interrupt_flag();
    login();
  } else if (command == "run") {
    run_command();
  } else if (command == "daemon") {
    try {
      daemon_command();
    } catch (const common::StopRequested&) {
      // Stopped before its loop began.
      common::print_line("\nDaemon stopped.");
    }
  } else if (command == "status") {
    status();
  } else {
    common::print_line("Unknown command: " + command);
    throw ProgramExit{1};
  }
  return 0;
}

int run_program(int argc, char** argv) {
  // Before anything installs a handler: a signal ignored at start stays ignored.
  common::note_start_dispositions();
  std::vector<std::string> args(argv, argv + argc);
  try {
    return main(args);
  } catch (const ProgramExit& e) {
    return e.code;
  } catch (const common::StopRequested&) {
    die_interrupted();
  } catch (const std::exception& e) {
    if (common::interrupt_requested()) die_interrupted();
    common::print_err_line(std::string("Error: ") + e.what());
    return 1;
  } catch (...) {
    if (common::interrupt_requested()) die_interrupted();
    common::print_err_line("Error: unexpected failure");
    return 1;
  }
}

}  // namespace vellumgrid::agentctl
