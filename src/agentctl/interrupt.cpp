/*
 * Turns a pending interrupt into an exception, or ends the process by the recorded signal, with
 * SIGINT as the fallback.
 */
#include "agentctl/interrupt.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include "agentctl/agentctl.hpp"

namespace vellumgrid::agentctl {

void check_interrupt() {
  if (common::interrupt_requested()) throw KeyboardInterrupt{};
}

void die_interrupted() {
  const int sig = common::stop_signal();
  common::die_by_signal(sig != 0 ? sig : SIGINT);
}

}  // namespace vellumgrid::agentctl
