#pragma once
// Ctrl+C in the commands that block on the terminal or the browser (setup, login, the
// daemon's start-up): the flag of common/interrupt.hpp instead of the default kill, so
// the browser is shut down and the program then ends as an interrupted program.
// install_interrupt_flag() is called on the main thread; the handler stays in place.
#include "common/interrupt.hpp"

namespace vellumgrid::agentctl {

// Throws KeyboardInterrupt when the flag is set.
void check_interrupt();
// Ends the process the way SIGINT's default action does.
[[noreturn]] void die_interrupted();

}  // namespace vellumgrid::agentctl
