#pragma once
// The vellumgrid-sync program: start-up, command table and the run command.
#include <optional>
#include <string>
#include <vector>

namespace vellumgrid::syncctl {

// The whole program: start-up, then the command named by argv[1]. Returns the exit
// status; an error that no command handles gives 1 with a report on standard error.
int main_program(int argc, char** argv);

// Start-up without the stream set-up: paths, the sync env file, init_config.
void start_up();
// The command table on an argument list (word 0 the program, word 1 the command).
int dispatch(const std::vector<std::string>& args);

// The thirteen lines of the banner and usage text.
void print_usage();

// `run`: 1 without a workspace id, else the cycle's outcome (0 or 1).
int run_once(const std::optional<std::string>& app_filter = std::nullopt);
// `run --if-needed`: a cycle only when some app has no upload within the interval.
int run_if_needed(const std::optional<std::string>& app_filter = std::nullopt);

// Handlers of the configuration, daemon and status commands.
int setup_command(const std::vector<std::string>& args);
int target_command(const std::vector<std::string>& args);
int apps_command(const std::vector<std::string>& args);
int interval_command(const std::vector<std::string>& args);
int daemon_command(const std::vector<std::string>& args);
int status_command(const std::vector<std::string>& args);

}  // namespace vellumgrid::syncctl
