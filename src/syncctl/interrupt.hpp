#pragma once
// Ctrl+C while set-up has the browser open. The browser runs in a process group of its
// own, so the terminal's SIGINT reaches only this program: instead of dying at once and
// leaving the browser behind, the program notes the interrupt, the waiting prompt ends,
// and the browser is shut down on the way out.

namespace vellumgrid::syncctl {

// While alive, SIGINT sets the flag and ends a prompt that waits on standard input.
// The previous handling of SIGINT comes back when it ends.
class InterruptScope {
public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

bool interrupt_requested();
// Throws Interrupted (commands.hpp) when the flag is set.
void check_interrupt();

}  // namespace vellumgrid::syncctl
