// The agent program with its fixed pauses and time limits running 20 times faster, for
// tests that drive a real browser through whole workflows. Everything else is the
// program as built. VG_AGENT_CLOCK_SCALE (a number between 0 and 1) sets another factor,
// for a test that gives the page more room; VG_AGENT_CLOCK_PACE=pauses shortens only the
// pauses, as the in-process browser tests do, so a loaded machine keeps the real time its
// pages need within each time limit.
#include <cstdlib>
#include <cstring>

#include "agentctl/agentctl.hpp"
#include "common/clock.hpp"

int main(int argc, char** argv) {
  double factor = 0.05;
  if (const char* scale = std::getenv("VG_AGENT_CLOCK_SCALE")) {
    const double asked = std::atof(scale);
    if (asked > 0 && asked <= 1) factor = asked;
  }
  using Pace = vellumgrid::common::ScaledClock::Pace;
  const char* pace = std::getenv("VG_AGENT_CLOCK_PACE");
  static vellumgrid::common::ScaledClock clock(factor,
                                               pace && std::strcmp(pace, "pauses") == 0 ? Pace::pauses : Pace::all);
  vellumgrid::common::set_clock(&clock);
  return vellumgrid::agentctl::run_program(argc, argv);
}
