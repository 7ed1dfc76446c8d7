// The agent program with its fixed pauses and time limits running 20 times faster, for
// tests that drive a real browser through whole workflows. Everything else is the
// program as built.
#include "agentctl/agentctl.hpp"
#include "common/clock.hpp"

int main(int argc, char** argv) {
  static vellumgrid::common::ScaledClock clock(0.05);
  vellumgrid::common::set_clock(&clock);
  return vellumgrid::agentctl::run_program(argc, argv);
}
