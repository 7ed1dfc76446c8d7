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
  std::fflush(stdout);
  std::fflush(stderr);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGINT);
  std::_Exit(130);
}

}  // namespace vellumgrid::agentctl
