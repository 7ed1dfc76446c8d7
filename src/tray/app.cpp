/*
 * Satisfies callers of the installer with a function that always throws.
 */
#include "tray/app.hpp"

#include <stdexcept>

namespace vellumgrid::tray {

bool install_launchagent() {
  throw std::runtime_error("the menu bar app is not available on this platform");
}

}  // namespace vellumgrid::tray
