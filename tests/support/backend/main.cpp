// vg-fake-backend: the fake backend as a program (see fake_backend.hpp for the script).
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "fake_backend.hpp"

namespace {

int usage() {
  std::cerr << "usage: vg-fake-backend [--script FILE] [--log FILE] [--host HOST] [--port N] [--port-file FILE]"
               " [--tls-cert FILE --tls-key FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using vellumgrid::testing::FakeBackend;
  using vellumgrid::testing::FakeBackendOptions;
  using vellumgrid::testing::json;

  FakeBackendOptions options;
  json script = json::object();
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option takes a value, so a last argument with nothing after it ends in the usage text,
    // even when its name is known.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--script") {
      std::ifstream in(value);
      if (!in) {
        std::cerr << "vg-fake-backend: cannot read " << value << "\n";
        return 2;
      }
      // With exceptions turned off, bad input gives a discarded value instead of a throw, which
      // the check below turns into exit code 2.
      script = json::parse(in, nullptr, false);
      if (script.is_discarded()) {
        std::cerr << "vg-fake-backend: " << value << " is not JSON\n";
        return 2;
      }
    } else if (arg == "--log") {
      options.log_file = value;
    } else if (arg == "--host") {
      options.host = value;
    } else if (arg == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (arg == "--port-file") {
      port_file = value;
    } else if (arg == "--tls-cert") {
      options.tls_cert_file = value;
    } else if (arg == "--tls-key") {
      options.tls_key_file = value;
    } else {
      return usage();
    }
  }

  // Signals are taken by sigwait below, so block them before the server thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    FakeBackend backend(script, options);
    if (!port_file.empty()) {
      const std::string tmp = port_file + ".tmp";
      // The temporary stream closes at the end of this statement, so the number is written out
      // before the rename. A test polling the port file therefore finds either no new file or a
      // whole port number.
      std::ofstream(tmp) << backend.port() << "\n";
      std::rename(tmp.c_str(), port_file.c_str());
    }
    // The flush matters when stdout is a pipe: a waiting parent would otherwise not see the line
    // while this process sleeps in sigwait.
    std::cout << "listening on " << backend.base_url() << std::endl;
    int received = 0;
    // A blocked signal stays pending, so one that came during start-up is taken here at once.
    sigwait(&signals, &received);
    backend.stop();
  } catch (const std::exception& e) {
    std::cerr << "vg-fake-backend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
