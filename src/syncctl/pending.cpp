// Commands that this build answers only with a notice: set-up, target, app list,
// interval, daemon and status come with the next part of the program.
#include "common/printer.hpp"
#include "syncctl/program.hpp"

namespace vellumgrid::syncctl {

namespace {

int not_available(const char* command) {
  common::print_line(std::string("ERROR: 'vellumgrid-sync ") + command + "' is not available in this build yet.");
  return 1;
}

}  // namespace

int setup_command(const std::vector<std::string>&) { return not_available("setup"); }
int target_command(const std::vector<std::string>&) { return not_available("target"); }
int apps_command(const std::vector<std::string>&) { return not_available("apps"); }
int interval_command(const std::vector<std::string>&) { return not_available("interval"); }
int daemon_command(const std::vector<std::string>&) { return not_available("daemon"); }
int status_command(const std::vector<std::string>&) { return not_available("status"); }

}  // namespace vellumgrid::syncctl
