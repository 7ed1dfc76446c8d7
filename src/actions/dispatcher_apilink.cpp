// The production backend of the pass: the backend client and its heartbeat loop.
#include "actions/apilink.hpp"
#include "actions/dispatcher.hpp"

namespace vellumgrid::actions {

namespace {

// Adapts the API client to the interface the pass works against: each override awaits the client's
// counterpart and lets its exceptions through to the pass.
class ApiLinkBackend : public OperationsBackend {
public:
  explicit ApiLinkBackend(VellumgridAPILink& api) : api_(api) {}

  boost::asio::awaitable<json> get_pending_operations() override {
    auto runs = co_await api_.get_pending_operations();
    // A result without a value becomes JSON null, not an empty array, so the caller must accept
    // null.
    co_return runs ? std::move(*runs) : json(nullptr);
  }
  boost::asio::awaitable<void> claim_operation(const std::string& operation_run_id) override {
    co_await api_.claim_operation(operation_run_id);
  }
  boost::asio::awaitable<void> complete_operation(const std::string& operation_run_id, const json& output) override {
    co_await api_.complete_operation(operation_run_id, output);
  }
  boost::asio::awaitable<void> fail_operation(const std::string& operation_run_id, const std::string& error) override {
    co_await api_.fail_operation(operation_run_id, error);
  }
  boost::asio::awaitable<void> heartbeat_loop(const std::string& operation_run_id,
                                              common::AsyncEvent& stop_event) override {
    // The qualifier is needed: inside the class the plain name finds this two-argument member,
    // which hides the namespace function.
    co_await actions::heartbeat_loop(api_, operation_run_id, stop_event);
  }

private:
  VellumgridAPILink& api_;
};

}  // namespace

boost::asio::awaitable<json> process_pending_operations(VellumgridAPILink& api, json connection_metadata) {
  // Lives in this coroutine's frame, so the reference passed below stays valid until the awaited
  // pass ends.
  ApiLinkBackend backend(api);
  // Picks the OperationsBackend overload, so this does not call itself.
  co_return co_await process_pending_operations(backend, std::move(connection_metadata));
}

}  // namespace vellumgrid::actions
