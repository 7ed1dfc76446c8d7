#pragma once
// An in-process stand-in for the backend client: scripted answers, recorded calls.
// Loop thread only, except the heartbeat counter, which tests may wait on from anywhere.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "actions/dispatcher.hpp"

namespace vellumgrid::testing {

class FakeOperations : public actions::OperationsBackend {
public:
  struct Call {
    std::string what;  // "claim", "complete", "fail"
    std::string run_id;
    common::json body;  // output map or error text
  };

  common::json pending = common::json::array();
  std::optional<std::string> pending_error;  // get_pending_operations fails with this text
  std::set<std::string> claim_refused;       // run ids whose claim fails
  std::set<std::string> complete_refused;
  std::set<std::string> fail_refused;
  std::vector<Call> calls;
  // Called with each call as it is made (before its answer).
  std::function<void(const Call&)> on_call;

  boost::asio::awaitable<common::json> get_pending_operations() override {
    if (pending_error) throw std::runtime_error(*pending_error);
    co_return pending;
  }
  boost::asio::awaitable<void> claim_operation(const std::string& id) override {
    calls.push_back({"claim", id, nullptr});
    if (on_call) on_call(calls.back());
    if (claim_refused.count(id)) throw std::runtime_error("Client error '409 Conflict' for claim of " + id);
    co_return;
  }
  boost::asio::awaitable<void> complete_operation(const std::string& id, const common::json& output) override {
    calls.push_back({"complete", id, output});
    if (on_call) on_call(calls.back());
    if (complete_refused.count(id)) throw std::runtime_error("Server error '500 Internal Server Error' for complete");
    co_return;
  }
  boost::asio::awaitable<void> fail_operation(const std::string& id, const std::string& error) override {
    calls.push_back({"fail", id, error});
    if (on_call) on_call(calls.back());
    if (fail_refused.count(id)) throw std::runtime_error("Server error '503 Service Unavailable' for fail");
    co_return;
  }
  // A heartbeat every few real milliseconds until stopped or cancelled, off the clock
  // seam, so a test can see whether the loop keeps running while other work blocks.
  boost::asio::awaitable<void> heartbeat_loop(const std::string& id, common::AsyncEvent& stop) override {
    ++loops_started;
    struct Ended {
      FakeOperations* self;
      ~Ended() { ++self->loops_ended; }
    } ended{this};
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!stop.is_set()) {
      {
        std::lock_guard lock(hb_mu_);
        ++heartbeats_;
      }
      hb_cv_.notify_all();
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

  int loops_started = 0;
  int loops_ended = 0;

  int heartbeats() const {
    std::lock_guard lock(hb_mu_);
    return heartbeats_;
  }
  // Blocks the calling (worker) thread until `more` further heartbeats were sent, or
  // `seconds` passed (false).
  bool wait_for_more_heartbeats(int more, double seconds) {
    std::unique_lock lock(hb_mu_);
    const int target = heartbeats_ + more;
    return hb_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return heartbeats_ >= target; });
  }

  std::vector<Call> calls_of(const std::string& what) const {
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.what == what) out.push_back(c);
    return out;
  }

private:
  mutable std::mutex hb_mu_;
  std::condition_variable hb_cv_;
  int heartbeats_ = 0;
};

}  // namespace vellumgrid::testing
