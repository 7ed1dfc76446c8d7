// `run` (one pass) and `daemon` (passes until asked to stop).
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "actions/apilink.hpp"
#include "actions/dispatcher.hpp"
#include "agentctl/agentctl.hpp"
#include "common/async.hpp"
#include "common/config.hpp"
#include "common/daemon.hpp"
#include "common/interrupt.hpp"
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

// The daemon's stop notice, printed once: when the first stop request arrives, or at the
// latest just before the daemon's last line.
struct StopNotice {
  bool printed = false;
  asio::cancellation_signal cancel;
  void print() {
    if (printed) return;
    printed = true;
    print_line("\nReceived shutdown signal, finishing current operation...");
  }
};

asio::awaitable<void> announce_stop(std::shared_ptr<StopNotice> notice) {
  co_await common::async_wait_for_stop();
  notice->print();
}

// Prints the notice as the stop arrives, while the daemon goes on; ended with the guard.
class StopNoticeWatch {
public:
  explicit StopNoticeWatch(const asio::any_io_executor& ex) : notice_(std::make_shared<StopNotice>()) {
    asio::co_spawn(ex, announce_stop(notice_),
                   asio::bind_cancellation_slot(notice_->cancel.slot(), [keep = notice_](std::exception_ptr) {}));
  }
  ~StopNoticeWatch() { notice_->cancel.emit(asio::cancellation_type::terminal); }
  StopNoticeWatch(const StopNoticeWatch&) = delete;
  StopNoticeWatch& operator=(const StopNoticeWatch&) = delete;
  void print() { notice_->print(); }

private:
  std::shared_ptr<StopNotice> notice_;
};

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
  // SIGINT, SIGTERM and SIGHUP raise the stop flag (common/interrupt.hpp): a stop during
  // a pass ends it at its next step, a stop during the sleep ends the sleep.
  common::throw_if_stop_requested();
  if (!common::acquire_pid_file(PID_FILE_PATH())) throw ProgramExit{1};
  common::ensure_dirs();
  integrations::register_all_operations();
  const json connection_metadata = common::get_connection_metadata();

  actions::VellumgridAPILink api(config().API_URL, config().API_KEY, config().WORKSPACE_ID);
  print_line("Daemon started. Press Ctrl+C to stop.");
  StopNoticeWatch notice(co_await asio::this_coro::executor);

  double sleep_seconds = config().POLL_INTERVAL_SECONDS;
  long long cycle = 0;
  std::exception_ptr escaped;
  try {
    while (!common::stop_requested()) {
      ++cycle;
      print_line("\n-- poll cycle " + std::to_string(cycle) + " --");
      std::optional<std::string> cycle_error;
      try {
        const json result = co_await actions::process_pending_operations(api, connection_metadata);
        const PassCounts counts = read_counts(result);
        sleep_seconds = next_sleep_after_pass(counts, sleep_seconds, config().POLL_INTERVAL_SECONDS,
                                              config().POLL_MAX_ERROR_SECONDS, config().POLL_MAX_IDLE_SECONDS);
      } catch (const common::StopRequested&) {
        // The pass was cut short; it reported the run it stopped.
      } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        cycle_error = e.what();
      }
      if (cycle_error) {
        print_line("Daemon cycle error: " + *cycle_error);
        sleep_seconds =
            next_sleep_after_error(sleep_seconds, config().POLL_INTERVAL_SECONDS, config().POLL_MAX_ERROR_SECONDS);
      }
      if (common::stop_requested()) break;
      print_line("Sleeping " + format_seconds(sleep_seconds) + "s");
      co_await common::async_sleep_or_stop(sleep_seconds);
    }
    notice.print();
    print_line("Daemon stopped.");
  } catch (...) {
    escaped = std::current_exception();
  }

  if (escaped) co_await asio::this_coro::reset_cancellation_state();
  co_await api.aclose();
  common::release_pid_file(PID_FILE_PATH());
  if (escaped) std::rethrow_exception(escaped);
}

}  // namespace vellumgrid::agentctl
