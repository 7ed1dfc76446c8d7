#pragma once
// Ctrl+C while set-up has the browser open. The browser runs in a process group of its
// own, so the terminal's SIGINT reaches only this program: instead of dying at once and
// leaving the browser behind, the program notes the interrupt (common::InterruptScope),
// the waiting prompt ends, and the browser is shut down on the way out.
#include "common/interrupt.hpp"

namespace vellumgrid::syncctl {

// Throws Interrupted (commands.hpp) when the flag is set.
void check_interrupt();

}  // namespace vellumgrid::syncctl
