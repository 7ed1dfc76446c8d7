// A program that uses the agent-browser functions the way a script does, with no test
// harness around it: two snapshots, then it ends. Prints "groups <g1> <g2>", the
// process group of the browser after each snapshot.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <iostream>

#include "common/browser/agent_browser.hpp"
#include "common/browser/manager.hpp"

namespace agent = vellumgrid::common::browser;

int main() {
  long groups[2] = {0, 0};
  for (long& group : groups) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, agent::take_snapshot(), boost::asio::use_future);
    io.run();
    const auto snapshot = done.get();
    if (snapshot.contains("error")) {
      std::cerr << snapshot.dump() << "\n";
      return 1;
    }
    group = agent::agent_browser_manager().process_group();
  }
  std::cout << "groups " << groups[0] << " " << groups[1] << std::endl;
  return 0;  // the browser ends with the process
}
