#include "syncctl/daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/config.hpp"
#include "common/daemon.hpp"
#include "common/printer.hpp"
#include "syncctl/constants.hpp"
#include "syncctl/cycle.hpp"
#include "syncctl/history.hpp"
#include "syncctl/program.hpp"

namespace vellumgrid::syncctl {

namespace asio = boost::asio;

namespace {

// Gives the PID file back on every way out once it is held.
class PidFileHold {
public:
  explicit PidFileHold(std::filesystem::path path) : path_(std::move(path)) {}
  ~PidFileHold() { common::release_pid_file(path_); }
  PidFileHold(const PidFileHold&) = delete;
  PidFileHold& operator=(const PidFileHold&) = delete;

private:
  std::filesystem::path path_;
};

}  // namespace

asio::awaitable<int> run_daemon() {
  const auto& config = common::config();
  if (config.WORKSPACE_ID.empty()) {
    common::print_line("ERROR: VELLUMGRID_WORKSPACE_ID not set. Run 'vellumgrid-sync setup'.");
    co_return 1;
  }
  auto executor = co_await asio::this_coro::executor;
  common::AsyncEvent shutdown_event;
  auto _handle_sigterm = [&shutdown_event] {
    common::print_line("\nReceived shutdown signal, stopping daemon...");
    shutdown_event.set();
  };
  // Registered before the PID file is taken: a signal during start-up waits until the
  // handler is armed instead of killing the daemon with its PID file in place.
  asio::signal_set signals(executor);
  signals.add(SIGTERM);
  signals.add(SIGINT);

  if (!common::acquire_pid_file(paths().PID_FILE_PATH)) co_return 1;
  PidFileHold hold(paths().PID_FILE_PATH);

  _ensure_dirs();
  std::function<void()> arm = [&] {
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      _handle_sigterm();
      arm();
    });
  };
  arm();
  struct StopSignals {
    asio::signal_set& signals;
    ~StopSignals() {
      boost::system::error_code ignored;
      signals.cancel(ignored);
    }
  } stop_signals{signals};

  const std::string interval_label = _format_interval(config.SYNC_INTERVAL_SECONDS);
  const std::string retry_label = _format_interval(static_cast<long long>(config.SYNC_RETRY_INTERVAL_SECONDS));
  common::print_line("Sync daemon started (interval: " + interval_label + ", retry: " + retry_label +
                     "). Press Ctrl+C to stop.");

  long long cycle = 0;
  // A named callable: the worker runs a copy of it.
  const auto one_cycle = [] { return run_sync(); };
  while (!shutdown_event.is_set()) {
    ++cycle;
    common::print_line("\n-- sync cycle " + std::to_string(cycle) + " --");
    bool success = false;
    std::optional<std::string> error;
    try {
      success = co_await common::run_blocking(one_cycle);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    if (error) common::print_line("Sync cycle error: " + *error);

    double sleep_time = 0;
    if (success) {
      sleep_time = static_cast<double>(config.SYNC_INTERVAL_SECONDS);
    } else {
      sleep_time = config.SYNC_RETRY_INTERVAL_SECONDS;
      common::print_line("Sync failed \xE2\x80\x94 retrying in " + retry_label + " instead of " + interval_label);
    }
    common::print_line("Sleeping " + _format_interval(static_cast<long long>(sleep_time)) + " until next sync...");
    co_await shutdown_event.wait_for(sleep_time);
  }
  common::print_line("Daemon stopped.");
  co_return 0;
}

int daemon_command(const std::vector<std::string>&) {
  asio::io_context io;
  int status = 1;
  std::exception_ptr error;
  asio::co_spawn(io, run_daemon(), [&](std::exception_ptr e, int s) {
    error = e;
    status = s;
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return status;
}

}  // namespace vellumgrid::syncctl
