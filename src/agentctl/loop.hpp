#pragma once
// Runs one awaitable to completion on an io_context and hands back its result or error.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <functional>
#include <utility>

namespace vellumgrid::agentctl {

namespace asio = boost::asio;

// `on_done` runs on the loop once the awaitable ended (e.g. to cancel a signal wait
// that would keep the loop alive).
template <class T>
T run_until_complete(asio::io_context& io, asio::awaitable<T> work, asio::cancellation_slot slot = {},
                     std::function<void()> on_done = {}) {
  std::exception_ptr error;
  std::optional<T> result;
  io.restart();
  asio::co_spawn(io, std::move(work),
                 asio::bind_cancellation_slot(slot, [&](std::exception_ptr e, T value) {
                   error = e;
                   if (!e) result.emplace(std::move(value));
                   if (on_done) on_done();
                 }));
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run_until_complete(asio::io_context& io, asio::awaitable<void> work, asio::cancellation_slot slot = {},
                               std::function<void()> on_done = {}) {
  std::exception_ptr error;
  io.restart();
  asio::co_spawn(io, std::move(work), asio::bind_cancellation_slot(slot, [&](std::exception_ptr e) {
                   error = e;
                   if (on_done) on_done();
                 }));
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace vellumgrid::agentctl
