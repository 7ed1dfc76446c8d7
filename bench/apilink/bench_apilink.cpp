// Backend client throughput on loopback: VellumgridAPILink against a minimal Beast loop,
// both talking to the same small keep-alive server.
//
//   bench_apilink [requests=10000] [flows=100] [minimal|apilink]
//
// Prints requests per second and the connections the server accepted for each run:
// sequential requests over one flow, then `flows` concurrent flows sharing the total.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "actions/apilink.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using vellumgrid::actions::HttpClientOptions;
using vellumgrid::actions::VellumgridAPILink;

namespace {

// Drives a loopback server with two kinds of client coroutine and compares their rates and CPU
// cost. Server runs on its own threads inside this process, while measure() runs the flows on the
// calling thread, which is why the client's CPU time can be taken per thread. An exception ends
// its flow, and measure() rethrows it once the loop has finished. main() wraps each kind of run in
// a closure with a fresh event loop, repeats them in rounds and prints medians against the minimal
// loop.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Answers every request with 200 and "[]", keeps connections open, counts them.
class Server {
public:
  // Port 0 lets the system pick a free port, which port() then reports. The accept coroutine is
  // queued before the threads start, because run() returns at once when there is no work.
  explicit Server(int threads) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Server() {
    // Stops the loop first: accept() waits for connections without end, so join() would otherwise
    // never return.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t connections() const { return connections_; }

private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      ++connections_;
      // Turns off Nagle's algorithm, so that small replies are not held back and counted against
      // the client.
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(acceptor_.get_executor(), session(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> session(tcp::socket socket) {
    // Static, so the bytes outlive each asynchronous write that refers to them. The fixed length
    // of 2 is the size of "[]".
    static const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(socket, buffer, req, use_tuple);
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
      if (wec) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  // Raised on a server thread and read by measure() on the client's thread, hence atomic.
  std::atomic<std::size_t> connections_{0};
  std::vector<std::thread> threads_;
};

// The shortest correct Beast client: one connection per flow, write, read, repeat.
asio::awaitable<void> minimal_flow(std::uint16_t port, int requests) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  stream.socket().set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  // 11 means HTTP/1.1, where connections stay open by default, so one request object serves the
  // whole flow over one connection.
  http::request<http::empty_body> req{http::verb::get, "/agent-browser/operations/pending?workspace_id=ws", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.set(http::field::authorization, "Bearer bench-key");
  for (int i = 0; i < requests; ++i) {
    co_await http::async_write(stream, req, asio::use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    if (res.result_int() != 200) throw std::runtime_error("unexpected status");
  }
}

// The client is held by reference and must outlive the event loop's run; the url is taken by
// value, so the coroutine keeps its own copy.
asio::awaitable<void> apilink_flow(VellumgridAPILink& api, std::string url, int requests) {
  vellumgrid::actions::RequestOptions options;
  options.params = {{"workspace_id", "ws"}};
  for (int i = 0; i < requests; ++i) {
    auto res = co_await api._request_with_retry("GET", url, options);
    if (res.status_code != 200) throw std::runtime_error("unexpected status");
  }
}

asio::awaitable<void> apilink_decoding_flow(VellumgridAPILink& api, int requests) {
  for (int i = 0; i < requests; ++i) co_await api.get_pending_operations();
}

struct Result {
  double per_second = 0;
  std::size_t connections = 0;
  double cpu_us_per_request = 0;  // the client's thread (the event loop), user + system
};

double thread_cpu_seconds() {
  // RUSAGE_THREAD covers the calling thread alone and so leaves out the server's threads. Both
  // readings must come from the thread that runs the event loop.
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `flows` copies of make_flow(requests_per_flow) on the event loop `io`.
Result measure(asio::io_context& io, Server& server, int flows, int requests_per_flow,
               const std::function<asio::awaitable<void>(int)>& make_flow) {
  const std::size_t before = server.connections();
  std::exception_ptr failure;
  const double cpu_start = thread_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < flows; ++f) {
    // The handler only stores the exception, so the other flows run on to their end; with several
    // failures the last one is kept. Capturing by reference works because io.run() finishes inside
    // this function.
    asio::co_spawn(io, make_flow(requests_per_flow), [&](std::exception_ptr e) {
      if (e) failure = e;
    });
  }
  // Returns once no work is left on the loop, so all flows have ended by then.
  io.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = thread_cpu_seconds() - cpu_start;
  if (failure) std::rethrow_exception(failure);
  const int n = flows * requests_per_flow;
  // For 10000 requests in 0.5 s with 0.4 s of CPU time this gives 20000 per second and 40 us each.
  // Connections are counted as a difference because all runs share the server.
  return {n / seconds, server.connections() - before, cpu * 1e6 / n};
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::stoi(argv[1]) : 10000;
  const int flows = argc > 2 ? std::stoi(argv[2]) : 100;
  Server server(2);
  const std::uint16_t port = server.port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string url = base + "/agent-browser/operations/pending";

  // Each run gets its own event loop and client, as a program run would.
  auto with_api = [&](int n_flows, int per_flow, bool decode) {
    asio::io_context io;
    VellumgridAPILink api(base, "bench-key", "ws", HttpClientOptions{});
    return measure(io, server, n_flows, per_flow, [&](int n) {
      return decode ? apilink_decoding_flow(api, n) : apilink_flow(api, url, n);
    });
  };
  auto minimal = [&](int n_flows, int per_flow) {
    asio::io_context io;
    return measure(io, server, n_flows, per_flow, [&](int n) { return minimal_flow(port, n); });
  };

  // Profiling aid: one kind of run only ("minimal" or "apilink", sequential).
  if (argc > 3) {
    const std::string only = argv[3];
    const Result r = only == "minimal" ? minimal(1, total) : with_api(1, total, false);
    std::printf("%s: %.0f requests/s, client %.1f us/request\n", only.c_str(), r.per_second, r.cpu_us_per_request);
    return 0;
  }

  // Warm up both paths (page cache, allocator, server threads).
  minimal(4, 500);
  with_api(4, 500, false);

  // The machine may be busy: the runs alternate, and each figure is the median of the rounds.
  constexpr int kRounds = 7;
  struct Variant {
    const char* name;
    int base;  // index of the minimal loop it is compared with
    std::function<Result()> run;
    std::vector<Result> results;
  };
  // The concurrent rows divide the total as whole numbers: 10000 over 100 flows is 100 requests
  // each. Their base index 3 is a position in this list, so reordering the rows means changing it.
  std::vector<Variant> variants = {
      {"minimal Beast loop, sequential", 0, [&] { return minimal(1, total); }, {}},
      {"apilink _request_with_retry, seq.", 0, [&] { return with_api(1, total, false); }, {}},
      {"apilink get_pending_operations", 0, [&] { return with_api(1, total, true); }, {}},
      {"minimal Beast loop, concurrent", 3, [&] { return minimal(flows, total / flows); }, {}},
      {"apilink, concurrent", 3, [&] { return with_api(flows, total / flows, false); }, {}},
  };
  for (int round = 0; round < kRounds; ++round) {
    for (auto& v : variants) v.results.push_back(v.run());
  }
  auto median = [](std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
  };
  auto field = [](const std::vector<Result>& rs, double Result::*f) {
    std::vector<double> out;
    for (const auto& r : rs) out.push_back(r.*f);
    return out;
  };
  std::printf("%d requests, %d concurrent flows, median of %d rounds\n", total, flows, kRounds);
  std::printf("%-34s %12s %8s %12s %14s\n", "run", "requests/s", "ratio", "connections", "client us/req");
  for (const auto& v : variants) {
    const double rate = median(field(v.results, &Result::per_second));
    // A ratio above 1 means faster than the minimal loop: 15000 against 20000 gives 0.75, and the
    // base rows themselves give 1.00.
    const double base = median(field(variants[v.base].results, &Result::per_second));
    // The largest count of the rounds, not the median, so a single round that opened more
    // connections shows.
    std::size_t most = 0;
    for (const auto& r : v.results) most = std::max(most, r.connections);
    std::printf("%-34s %12.0f %8.2f %12zu %14.1f\n", v.name, rate, rate / base, most,
                median(field(v.results, &Result::cpu_us_per_request)));
  }
  return 0;
}
