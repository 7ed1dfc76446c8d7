#pragma once
// A real browser on the loopback console fixture, installed as the agent's browser for
// the older Calendly scripts: the users page's address is in the configuration, the
// console's API is answered from `state_`, and fixed pauses take a tenth of their time
// while waits for the page keep room for a loaded machine.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "common/browser/agent_browser.hpp"
#include "common/config.hpp"
#include "common/env.hpp"
#include "console_state.hpp"
#include "support/web/browser_test.hpp"

namespace vellumgrid::tests::calendly {

inline constexpr const char* kUsersPage = "/calendly/users.html";

class AgentConsoleTest : public testsupport::BrowserTest {
protected:
  void SetUp() override {
    BrowserTest::SetUp();
    use_scaled_clock(0.1, common::ScaledClock::Pace::pauses);
    common::set_env("VELLUMGRID_HOME_DIR", (temp_dir() / "home").string());
    common::set_env("VELLUMGRID_CALENDLY_ADMIN_USERS_URL", url(kUsersPage));
    common::reset_config_for_tests();
    server().on("*", "/calendly/api/(.*)", [this](const testsupport::RecordedRequest& r) {
      const auto answer = state_.handle(r.method, r.matches.at(0), r.body);
      return testsupport::Reply::json(answer.body, answer.status);
    });
    common::browser::set_agent_browser_manager(&browser());
  }

  void TearDown() override {
    common::browser::set_agent_browser_manager(nullptr);
    common::unset_env("VELLUMGRID_CALENDLY_ADMIN_USERS_URL");
    common::unset_env("VELLUMGRID_HOME_DIR");
    common::reset_config_for_tests();
    BrowserTest::TearDown();
  }

  // Runs a coroutine of the code under test to its end on an event loop of its own.
  template <class Awaitable>
  static auto run(Awaitable&& awaitable) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::forward<Awaitable>(awaitable), boost::asio::use_future);
    io.run();
    return done.get();
  }

  ConsoleState state_;
};

}  // namespace vellumgrid::tests::calendly
