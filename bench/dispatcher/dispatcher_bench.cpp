// Benchmark: one dispatch pass over N pending runs (default 1000) of a registered no-op
// operation, with a fake browser manager.
//
//   dispatcher_bench [N] [repeats]
//
// 1. Against the fake backend on loopback through the real backend client: runs per
//    second and HTTP requests per run, by kind.
// 2. Against an in-process backend (no HTTP at all): the pass's own work per run.
// The pass's printed lines go to /dev/null while it runs (real writes, no terminal).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "actions/apilink.hpp"
#include "actions/dispatcher.hpp"
#include "actions/dispatcher/dispatcher_test_util.hpp"
#include "actions/dispatcher/fake_browser.hpp"
#include "actions/dispatcher/fake_operations.hpp"
#include "automation/operation.hpp"
#include "common/config.hpp"
#include "support/backend/fake_backend.hpp"

namespace asio = boost::asio;
using namespace vellumgrid;
namespace vt = vellumgrid::testing;
using common::json;

namespace {

// Points standard output at /dev/null for its lifetime.
class Silence {
public:
  Silence() {
    // Text buffered before this point belongs on the real output. Without the flush it would be
    // written after the swap and be lost in /dev/null.
    std::fflush(stdout);
    // The duplicate keeps the original output open while descriptor 1 points elsewhere, and the
    // destructor puts it back from here.
    saved_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    // Descriptor 1 now refers to /dev/null by itself, so the extra descriptor can go.
    close(null);
  }
  ~Silence() {
    // The pass's last lines may still sit in the stdio buffer. They must be flushed while
    // descriptor 1 is still /dev/null, or they would turn up among the results.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

private:
  int saved_;
};

// Runs one dispatch pass to its end on ctx and returns the wall time in seconds. Being a template,
// it times the HTTP client and the in-process backend with the same code. An exception from the
// pass is rethrown here, and a completed count other than expect_total ends the program with
// status 1, since a pass that skipped runs would look fast.
template <class Api>
double timed_pass(asio::io_context& ctx, Api& api, std::size_t expect_total) {
  json counts;
  std::exception_ptr error;
  const auto t0 = std::chrono::steady_clock::now();
  {
    Silence quiet;
    asio::co_spawn(ctx, actions::process_pending_operations(api, json::object()), [&](std::exception_ptr e, json c) {
      error = e;
      counts = std::move(c);
    });
    // An io_context that ran out of work stays stopped, and a later run() would return at once
    // without starting the coroutine. The same context serves several passes, so it is restarted
    // before each.
    ctx.restart();
    ctx.run();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The handler only stores the exception, so that it is rethrown after standard output has been
  // restored.
  if (error) std::rethrow_exception(error);
  if (counts["completed"] != expect_total) {
    std::fprintf(stderr, "unexpected counts: %s\n", counts.dump().c_str());
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;

  vt::TempDir tmp;
  vt::point_config_at(tmp.path());
  common::config().MACHINE_ID = "bench-machine";
  common::config().HEARTBEAT_INTERVAL_SECONDS = 30;

  // The operation succeeds at once without touching its context, which leaves the dispatcher's own
  // work to be measured. Its name must match the operation_type of the runs built below.
  automation::register_operation(automation::Operation{
      "bench_noop",
      [](automation::WorkflowContext, std::optional<json>) -> asio::awaitable<automation::WorkflowResult> {
        co_return automation::WorkflowResult{true, json::object(), std::nullopt};
      },
      nullptr, nullptr});
  auto browser = std::make_shared<vt::FakeBrowserState>();
  // The lambda holds its own shared pointer, so each fake manager it makes reports to the same
  // state.
  actions::BrowserManagerFactoryGuard factory([browser] { return std::make_unique<vt::FakeBrowserManager>(browser); });

  json runs = json::array();
  for (std::size_t i = 0; i < n; ++i)
    runs.push_back({{"id", "run-" + std::to_string(i)}, {"operation_type", "bench_noop"}, {"connection_id", "c1"},
                    {"params", json::object()}});

  // 1. Over loopback HTTP.
  vt::FakeBackend backend(json{
      {"routes",
       {{{"method", "GET"}, {"path", "/agent-browser/operations/pending"}, {"json", runs}},
        {{"method", "POST"}, {"path", "/agent-browser/operations/*/claim"}, {"json", {{"status", "RUNNING"}}}},
        {{"method", "POST"}, {"path", "/agent-browser/operations/*/complete"}, {"json", {{"ok", true}}}},
        {{"method", "POST"}, {"path", "/agent-browser/operations/*/heartbeat"}, {"json", {{"ok", true}}}}}}});
  std::vector<double> http_times;
  std::map<std::string, std::size_t> kinds;
  std::size_t connections = 0;
  asio::io_context loop;  // outlives every client, whose connections live on it
  for (int r = 0; r < repeats; ++r) {
    // The backend's request log grows over the rounds, so this marks where the current round's
    // entries begin.
    const std::size_t before = backend.request_count();
    // A new client each round means that each timed pass also pays for opening its connections.
    // The count printed at the end is that of the last round.
    actions::VellumgridAPILink api(backend.base_url(), "bench-key", "ws-bench");
    http_times.push_back(timed_pass(loop, api, n));
    connections = api.connections_opened();
    if (r == 0) {
      const auto reqs = backend.requests();
      for (std::size_t i = before; i < reqs.size(); ++i) {
        const auto& path = reqs[i].path;
        // The last path segment names the kind: "/agent-browser/operations/run-7/claim" counts as
        // "claim", and the list request counts as "pending".
        kinds[path.substr(path.rfind('/') + 1)]++;
      }
    }
  }

  // 2. In process, no HTTP.
  std::vector<double> own_times;
  for (int r = 0; r < repeats; ++r) {
    vt::FakeOperations api;
    // Each round gets a fresh backend with the full list, so no round starts from runs that an
    // earlier one has already handled.
    api.pending = runs;
    own_times.push_back(timed_pass(loop, api, n));
  }

  // The fastest round is taken because other load on the machine can only add time.
  const double http_best = *std::min_element(http_times.begin(), http_times.end());
  const double own_best = *std::min_element(own_times.begin(), own_times.end());
  std::size_t total_requests = 0;
  // The kinds come from the first round alone, so the sum is for one pass. With 1000 runs, one
  // list request plus a claim and a complete per run would make 2001, printed as 2.001 per run.
  for (const auto& [k, c] : kinds) total_requests += c;

  std::printf("dispatch pass over %zu runs of a no-op operation (best of %d)\n", n, repeats);
  std::printf("  loopback fake backend: %.3f s, %.0f runs/s, %.3f ms per run, %zu connection(s) opened\n", http_best,
              n / http_best, 1000 * http_best / n, connections);
  std::printf("  HTTP requests: %zu in all, %.3f per run:", total_requests, double(total_requests) / n);
  for (const auto& [k, c] : kinds) std::printf(" %s=%zu", k.c_str(), c);
  std::printf("\n");
  std::printf("  in-process backend (own work): %.3f s, %.0f runs/s, %.3f ms per run\n", own_best, n / own_best,
              1000 * own_best / n);
  return 0;
}
