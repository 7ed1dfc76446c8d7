#include "common/interrupt.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace vellumgrid::common {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;
pthread_t g_main_thread;
int g_null_fd = -1;

// Any thread may receive the signal; the prompt reads on the main thread, which gets it
// too so its read returns.
extern "C" void on_sigint(int) {
  g_interrupted = 1;
  if (g_null_fd >= 0) ::dup2(g_null_fd, STDIN_FILENO);
  if (!pthread_equal(pthread_self(), g_main_thread)) ::pthread_kill(g_main_thread, SIGINT);
}

void install(struct sigaction* previous) {
  g_main_thread = pthread_self();
  if (g_null_fd < 0) g_null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  ::sigaction(SIGINT, &sa, previous);
}

}  // namespace

InterruptScope::InterruptScope() { install(&previous_); }

InterruptScope::~InterruptScope() { ::sigaction(SIGINT, &previous_, nullptr); }

void install_interrupt_flag() { install(nullptr); }

bool interrupt_requested() { return g_interrupted != 0; }

}  // namespace vellumgrid::common
