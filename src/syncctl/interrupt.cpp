/*
 * Turns a noted interrupt into an exception at points callers choose.
 */
#include "syncctl/interrupt.hpp"

#include "syncctl/commands.hpp"

namespace vellumgrid::syncctl {

void check_interrupt() {
  if (common::interrupt_requested()) throw Interrupted();
}

}  // namespace vellumgrid::syncctl
