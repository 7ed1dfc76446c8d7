// vg-fixture-console: the imitation Calendly users page on loopback.
//
//   vg-fixture-console [--port-file FILE]
//
// Serves tests/fixtures/ (the users page is /calendly/users.html) with the console's
// default member list, prints "listening on http://127.0.0.1:PORT" once ready and one
// line "console: <change>" per change a client makes ("console: remove bob@example.com"),
// and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "console_state.hpp"
#include "support/web/fixture_server.hpp"

int main(int argc, char** argv) {
  using vellumgrid::testsupport::FixtureServer;
  using vellumgrid::testsupport::RecordedRequest;
  using vellumgrid::testsupport::Reply;
  using vellumgrid::tests::calendly::ConsoleState;

  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port-file" && i + 1 < argc) {
      port_file = argv[++i];
    } else {
      std::cerr << "usage: vg-fixture-console [--port-file FILE]\n";
      return 2;
    }
  }

  // Signals are taken by sigwait below, so block them before the server threads start.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    ConsoleState state;
    std::mutex out_mu;
    FixtureServer server;
    server.on("*", "/calendly/api/(.*)", [&](const RecordedRequest& r) {
      const std::size_t before = state.changes().size();
      const auto answer = state.handle(r.method, r.matches.at(0), r.body);
      const auto changes = state.changes();
      std::lock_guard lock(out_mu);
      for (std::size_t i = before; i < changes.size(); ++i) std::cout << "console: " << changes[i] << std::endl;
      return Reply::json(answer.body, answer.status);
    });
    if (!port_file.empty()) {
      const std::string tmp = port_file + ".tmp";
      if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fprintf(f, "%u\n", static_cast<unsigned>(server.port()));
        std::fclose(f);
        std::rename(tmp.c_str(), port_file.c_str());
      }
    }
    {
      std::lock_guard lock(out_mu);
      std::cout << "listening on " << server.url("") << std::endl;
    }
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    std::cerr << "vg-fixture-console: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
