#pragma once
// The network probe run before each sync cycle.
#include <optional>
#include <string>

namespace vellumgrid::syncctl {

// A public DNS service's host that accepts TCP on 443. VELLUMGRID_NETWORK_PROBE_HOST and
// VELLUMGRID_NETWORK_PROBE_PORT replace host and port (tests point them at loopback).
inline constexpr const char* NETWORK_PROBE_HOST = "dns.google";
inline constexpr int NETWORK_PROBE_PORT = 443;
inline constexpr double NETWORK_PROBE_TIMEOUT_SECONDS = 5.0;

// Opens a TCP connection to the host and port (each resolved address tried in turn,
// each attempt limited to `timeout` seconds) and closes it at once: true when one
// opened. Every resolution or connection failure gives false. Prints nothing. A stop
// request (common/interrupt.hpp) ends the lookup or the connection's wait at once with
// false; a lookup still under way is left behind.
bool _check_network(const std::optional<std::string>& host = std::nullopt, std::optional<int> port = std::nullopt,
                    double timeout = NETWORK_PROBE_TIMEOUT_SECONDS);

}  // namespace vellumgrid::syncctl
