#pragma once
// `daemon`: sync cycles in the foreground until SIGTERM or SIGINT.
#include <boost/asio/awaitable.hpp>

namespace vellumgrid::syncctl {

// The daemon's task; creating it runs nothing. Completes with the exit status: 1 when no
// workspace is configured or another daemon holds the PID file, 0 after a requested
// stop. One cycle after another on a worker thread, the sync interval after a success,
// the retry interval after a failure; SIGTERM and SIGINT end the wait at once or let the
// running cycle finish. The PID file is given back however the task ends.
boost::asio::awaitable<int> run_daemon();

}  // namespace vellumgrid::syncctl
