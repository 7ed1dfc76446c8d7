// `run` (one pass) and `daemon` (passes until asked to stop).
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <functional>

#include "actions/apilink.hpp"
#include "actions/dispatcher.hpp"
#include "agentctl/agentctl.hpp"
#include "agentctl/interrupt.hpp"
#include "common/async.hpp"
#include "common/config.hpp"
#include "common/daemon.hpp"
#include "common/printer.hpp"
#include "integrations/register.hpp"

namespace vellumgrid::agentctl {
namespace {

namespace asio = boost::asio;
using common::config;
using common::print_line;

constexpr const char* kNoWorkspace = "ERROR: VELLUMGRID_WORKSPACE_ID not set. Run 'vellumgrid-agent setup' first.";

bool is_cancellation(const std::exception& e) {
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e))
    return se->code() == asio::error::operation_aborted;
  if (const auto* se = dynamic_cast<const std::system_error*>(&e))
    return se->code() == std::errc::operation_canceled;
  return false;
}

void require_workspace() {
  if (config().WORKSPACE_ID.empty()) {
    print_line(kNoWorkspace);
    throw ProgramExit{1};
  }
}

}  // namespace

asio::awaitable<void> run_all_tasks() {
  require_workspace();
  common::ensure_dirs();
  integrations::register_all_operations();
  const json connection_metadata = common::get_connection_metadata();
  actions::VellumgridAPILink api(config().API_URL, config().API_KEY, config().WORKSPACE_ID);

  std::exception_ptr error;
  try {
    co_await actions::process_pending_operations(api, connection_metadata);
  } catch (...) {
    error = std::current_exception();
  }
  // An interrupted pass still closes the client.
  if (error) co_await asio::this_coro::reset_cancellation_state();
  co_await api.aclose();
  if (error) std::rethrow_exception(error);
}

asio::awaitable<void> run_daemon() {
  require_workspace();
  if (!common::acquire_pid_file(PID_FILE_PATH())) throw ProgramExit{1};
  common::ensure_dirs();
  integrations::register_all_operations();
  const json connection_metadata = common::get_connection_metadata();
  check_interrupt();

  auto executor = co_await asio::this_coro::executor;
  common::AsyncEvent shutdown_event;
  auto _handle_sigterm = [&shutdown_event] {
    print_line("\nReceived shutdown signal, finishing current operation...");
    shutdown_event.set();
  };
  asio::signal_set signals(executor);
  boost::system::error_code ignored;
  signals.add(SIGTERM, ignored);
  signals.add(SIGINT, ignored);
  std::function<void()> arm = [&] {
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      _handle_sigterm();
      arm();
    });
  };
  arm();
  // Ctrl+C before the handlers were in place ends the daemon like an interrupt.
  check_interrupt();

  actions::VellumgridAPILink api(config().API_URL, config().API_KEY, config().WORKSPACE_ID);
  print_line("Daemon started. Press Ctrl+C to stop.");

  double sleep_seconds = config().POLL_INTERVAL_SECONDS;
  long long cycle = 0;
  std::exception_ptr escaped;
  try {
    while (!shutdown_event.is_set()) {
      ++cycle;
      print_line("\n-- poll cycle " + std::to_string(cycle) + " --");
      std::optional<std::string> cycle_error;
      try {
        const json result = co_await actions::process_pending_operations(api, connection_metadata);
        const PassCounts counts = read_counts(result);
        sleep_seconds = next_sleep_after_pass(counts, sleep_seconds, config().POLL_INTERVAL_SECONDS,
                                              config().POLL_MAX_ERROR_SECONDS, config().POLL_MAX_IDLE_SECONDS);
      } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        cycle_error = e.what();
      }
      if (cycle_error) {
        print_line("Daemon cycle error: " + *cycle_error);
        sleep_seconds =
            next_sleep_after_error(sleep_seconds, config().POLL_INTERVAL_SECONDS, config().POLL_MAX_ERROR_SECONDS);
      }
      print_line("Sleeping " + format_seconds(sleep_seconds) + "s");
      co_await shutdown_event.wait_for(sleep_seconds);
    }
    print_line("Daemon stopped.");
  } catch (...) {
    escaped = std::current_exception();
  }

  signals.cancel(ignored);
  if (escaped) co_await asio::this_coro::reset_cancellation_state();
  co_await api.aclose();
  common::release_pid_file(PID_FILE_PATH());
  if (escaped) std::rethrow_exception(escaped);
}

}  // namespace vellumgrid::agentctl
