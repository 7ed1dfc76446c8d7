#include "syncctl/daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/config.hpp"
#include "common/daemon.hpp"
#include "common/interrupt.hpp"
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
  // Shared with the stop watcher, whose handler may run after this coroutine ended.
  const auto shutdown_event = std::make_shared<common::AsyncEvent>();
  // Once, whoever sees the stop first.
  const auto _handle_sigterm = [shutdown_event] {
    if (shutdown_event->is_set()) return;
    common::print_line("\nReceived shutdown signal, stopping daemon...");
    shutdown_event->set();
  };
  // In place before the PID file is taken: a signal during start-up raises the flag
  // instead of killing the daemon with its PID file in place. The flag also ends a
  // running cycle at its next step (its browser shut down, the lock given back).
  common::install_interrupt_flag();

  if (!common::acquire_pid_file(paths().PID_FILE_PATH)) co_return 1;
  PidFileHold hold(paths().PID_FILE_PATH);

  _ensure_dirs();
  // The notice comes as soon as the signal does, also while a cycle runs on the worker.
  // Closing it on the way out cancels the wait.
  auto stop_watch = common::stop_descriptor(executor);
  if (stop_watch.is_open()) {
    stop_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                          [_handle_sigterm](const boost::system::error_code& ec) {
                            if (!ec) _handle_sigterm();
                          });
  }

  const std::string interval_label = _format_interval(config.SYNC_INTERVAL_SECONDS);
  const std::string retry_label = _format_interval(static_cast<long long>(config.SYNC_RETRY_INTERVAL_SECONDS));
  common::print_line("Sync daemon started (interval: " + interval_label + ", retry: " + retry_label +
                     "). Press Ctrl+C to stop.");

  long long cycle = 0;
  // A named callable: the worker runs a copy of it.
  const auto one_cycle = [] { return run_sync(); };
  while (!shutdown_event->is_set() && !common::stop_requested()) {
    ++cycle;
    common::print_line("\n-- sync cycle " + std::to_string(cycle) + " --");
    bool success = false;
    std::optional<std::string> error;
    try {
      success = co_await common::run_blocking(one_cycle);
    } catch (const common::StopRequested&) {
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    // A stopped cycle has nothing more to report: the daemon ends without the rest of it.
    if (common::stop_requested()) break;
    if (error) common::print_line("Sync cycle error: " + *error);

    double sleep_time = 0;
    if (success) {
      sleep_time = static_cast<double>(config.SYNC_INTERVAL_SECONDS);
    } else {
      sleep_time = config.SYNC_RETRY_INTERVAL_SECONDS;
      common::print_line("Sync failed \xE2\x80\x94 retrying in " + retry_label + " instead of " + interval_label);
    }
    common::print_line("Sleeping " + _format_interval(static_cast<long long>(sleep_time)) + " until next sync...");
    co_await shutdown_event->wait_for(sleep_time);
  }
  // The notice, when the loop saw the flag before the watcher ran.
  _handle_sigterm();
  if (stop_watch.is_open()) {
    boost::system::error_code ignored;
    stop_watch.cancel(ignored);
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
