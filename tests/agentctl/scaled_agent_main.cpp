// The agent program with its fixed pauses and time limits running 20 times faster, for
// tests that drive a real browser through whole workflows. Everything else is the
// program as built. VG_AGENT_CLOCK_SCALE (a number between 0 and 1) sets another factor,
// for a test that gives the page more room.
#include <cstdlib>

#include "agentctl/agentctl.hpp"
#include "common/clock.hpp"

int main(int argc, char** argv) {
  double factor = 0.05;
  if (const char* scale = std::getenv("VG_AGENT_CLOCK_SCALE")) {
    const double asked = std::atof(scale);
    if (asked > 0 && asked <= 1) factor = asked;
  }
  static vellumgrid::common::ScaledClock clock(factor);
  vellumgrid::common::set_clock(&clock);
  return vellumgrid::agentctl::run_program(argc, argv);
}
