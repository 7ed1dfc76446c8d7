#pragma once
// The menu-bar application's installer. The menu-bar application is a macOS program of
// its own (command `vellumgrid-tray`) that this build does not include.

namespace vellumgrid::tray {

// Installs the menu-bar application and starts it at login; true when installed.
// Here it is not available: it throws std::runtime_error saying so.
bool install_launchagent();

}  // namespace vellumgrid::tray
