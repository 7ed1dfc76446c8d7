#pragma once
// Ctrl+C in the commands that block on the terminal or the browser (setup, login, the
// daemon's start-up): a flag instead of the default kill, so the browser is shut down
// and the program then ends as an interrupted program.

namespace vellumgrid::agentctl {

// Installs the SIGINT handler that sets the flag (call it on the main thread). A prompt
// that waits for a line on the main thread returns at once, at end of input.
void install_interrupt_flag();
bool interrupt_requested();
// Throws KeyboardInterrupt when the flag is set.
void check_interrupt();
// Ends the process the way SIGINT's default action does.
[[noreturn]] void die_interrupted();

}  // namespace vellumgrid::agentctl
