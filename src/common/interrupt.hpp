#pragma once
// Ctrl+C while a program waits on the terminal or has a browser open: a flag instead of
// the default kill, so the browser is shut down and the program ends on its own terms.
// The handler runs without SA_RESTART, so a read blocked on the main thread returns;
// standard input becomes /dev/null, so a prompt that had not begun to read yet finds the
// end of input at once; a signal that lands on another thread is passed to the main one.
#include <csignal>

namespace vellumgrid::common {

// While alive, SIGINT sets the flag. Create it on the main thread. The previous handling
// of SIGINT comes back when it ends.
class InterruptScope {
public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

private:
  struct sigaction previous_ {};
};

// The same handler for the rest of the process (call it on the main thread).
void install_interrupt_flag();

// True once SIGINT arrived under the handler; it stays set.
bool interrupt_requested();

}  // namespace vellumgrid::common
