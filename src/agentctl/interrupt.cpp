#include "agentctl/interrupt.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "agentctl/agentctl.hpp"

namespace vellumgrid::agentctl {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;
pthread_t g_main_thread;
int g_null_fd = -1;

// Any thread may receive the signal; the prompt waits on the main thread. Standard input
// becomes /dev/null so a prompt that had not started reading yet ends at once too.
extern "C" void on_sigint(int) {
  g_interrupted = 1;
  if (g_null_fd >= 0) ::dup2(g_null_fd, STDIN_FILENO);
  if (!pthread_equal(pthread_self(), g_main_thread)) ::pthread_kill(g_main_thread, SIGINT);
}

}  // namespace

void install_interrupt_flag() {
  g_main_thread = pthread_self();
  if (g_null_fd < 0) g_null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  ::sigaction(SIGINT, &sa, nullptr);
}

bool interrupt_requested() { return g_interrupted != 0; }

void check_interrupt() {
  if (interrupt_requested()) throw KeyboardInterrupt{};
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
