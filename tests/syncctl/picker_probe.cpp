// Runs the set-up app picker alone, for the pseudo-terminal tests: prints what it gave
// back and whether the terminal's settings are as they were before.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "common/printer.hpp"
#include "syncctl/picker.hpp"
#include "syncctl/program.hpp"

namespace {

bool same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace

int main() {
  using namespace vellumgrid;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  termios before{};
  const bool tty = ::tcgetattr(STDIN_FILENO, &before) == 0;
  int status = 0;
  try {
    std::string joined;
    for (const auto& app : syncctl::_prompt_setup_apps()) joined += (joined.empty() ? "" : ",") + app;
    common::print_line("RESULT: " + joined);
  } catch (const syncctl::ProgramExit& e) {
    common::print_line("EXIT: " + std::to_string(e.status));
    status = e.status;
  } catch (const std::exception& e) {
    common::print_line(std::string("ERROR: ") + e.what());
    status = 2;
  }
  if (tty) {
    termios after{};
    ::tcgetattr(STDIN_FILENO, &after);
    common::print_line(same(before, after) ? "TERMINAL: restored" : "TERMINAL: changed");
  }
  return status;
}
