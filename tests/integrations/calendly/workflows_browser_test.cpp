// Both Calendly workflows end to end: real headless Chromium against the imitation admin
// users page, whose member list lives on the loopback fixture server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "common/env.hpp"
#include "common/logging.hpp"
#include "console_state.hpp"
#include "integrations/calendly/workflows.hpp"
#include "support/web/browser_test.hpp"

namespace cal = vellumgrid::integrations::calendly;
namespace common = vellumgrid::common;
namespace fs = std::filesystem;
using vellumgrid::automation::ConnectionInfo;
using vellumgrid::automation::WorkflowContext;
using vellumgrid::automation::WorkflowResult;
using vellumgrid::testsupport::BrowserTest;
using vellumgrid::testsupport::RecordedRequest;
using vellumgrid::testsupport::Reply;
using vellumgrid::tests::calendly::ConsoleState;
using vellumgrid::tests::calendly::Member;
using common::json;

namespace {

constexpr const char* kUsersPage = "/calendly/users.html";

class CalendlyConsoleTest : public BrowserTest {
protected:
  void SetUp() override {
    BrowserTest::SetUp();
    use_scaled_clock(0.05);
    server().on("*", "/calendly/api/(.*)", [this](const RecordedRequest& r) {
      const auto answer = state_.handle(r.method, r.matches.at(0), r.body);
      return Reply::json(answer.body, answer.status);
    });
  }

  WorkflowContext context(bool with_manager = true) {
    return WorkflowContext{ConnectionInfo{url(kUsersPage), "calendly"}, &driver(),
                           with_manager ? &browser() : nullptr, std::nullopt};
  }

  template <class Workflow>
  WorkflowResult run(Workflow workflow, json params, bool with_manager = true) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, workflow(context(with_manager), std::move(params)), boost::asio::use_future);
    io.run();
    return done.get();
  }

  WorkflowResult remove(const std::string& email, bool with_manager = true) {
    return run(cal::calendly_remove_user_workflow, json{{"email", email}}, with_manager);
  }
  WorkflowResult change_role(const std::string& email, const std::string& role) {
    return run(cal::calendly_change_role_workflow, json{{"email", email}, {"role", role}});
  }

  // Info lines of the workflows' logger, in order.
  static std::vector<std::string> info_lines(const common::LogCapture& logs) {
    std::vector<std::string> lines;
    for (const auto& r : logs.records())
      if (r.logger == cal::LOGGER_NAME && r.level == "info") lines.push_back(r.message);
    return lines;
  }
  static bool has_errors(const common::LogCapture& logs) {
    for (const auto& r : logs.records())
      if (r.level == "error") return true;
    return false;
  }

  static std::vector<std::string> emails(const std::vector<Member>& members) {
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m.email);
    return out;
  }

  ConsoleState state_;
};

const json kSuccess = {{"success", true}, {"error", nullptr}};
json failure(const std::string& text) { return {{"success", false}, {"error", text}}; }

TEST_F(CalendlyConsoleTest, RemovesMemberThroughTheConfirmationDialog) {
  common::LogCapture logs;
  const auto r = remove("carol@example.com");
  EXPECT_EQ(r, (WorkflowResult{true, kSuccess, std::nullopt}));
  EXPECT_EQ(state_.changes(), std::vector<std::string>{"remove carol@example.com"});
  EXPECT_FALSE(state_.member("carol@example.com"));
  EXPECT_EQ(info_lines(logs), (std::vector<std::string>{
                                  "Loaded calendly_remove_user plan",
                                  "Navigating to " + url(kUsersPage),
                                  "Searching for user: carol@example.com",
                                  "Looking for matching user row",
                                  "Found user carol@example.com, clicking kebab menu",
                                  "Clicking 'Remove' menu item",
                                  "Waiting for confirmation dialog",
                                  "Clicking confirm 'Remove' button",
                                  "Verifying user was removed",
                                  "User carol@example.com removed successfully",
                              }));
  EXPECT_FALSE(has_errors(logs));
}

// bob's address is the tail of jimbob's, and jimbob's row comes first in the search
// results: only bob may be touched, by either workflow.
TEST_F(CalendlyConsoleTest, LongerAddressInAnEarlierRowIsLeftAlone) {
  EXPECT_EQ(change_role("bob@example.com", "Admin").success, true);
  EXPECT_EQ(state_.member("bob@example.com")->role, "Admin");
  EXPECT_EQ(state_.member("jimbob@example.com")->role, "User");

  const auto r = remove("bob@example.com");
  EXPECT_EQ(r, (WorkflowResult{true, kSuccess, std::nullopt}));
  EXPECT_FALSE(state_.member("bob@example.com"));
  EXPECT_TRUE(state_.member("jimbob@example.com"));
  EXPECT_EQ(state_.changes(), (std::vector<std::string>{"role bob@example.com Admin", "remove bob@example.com"}));
}

TEST_F(CalendlyConsoleTest, UnknownMemberIsNotFound) {
  // "ob@example.com" is inside two listed addresses but is neither of them.
  for (const std::string email : {"nobody@example.com", "ob@example.com"}) {
    common::LogCapture logs;
    const std::string text = "User with email " + email + " not found";
    EXPECT_EQ(remove(email), (WorkflowResult{false, failure(text), text}));
    EXPECT_FALSE(has_errors(logs));
  }
  EXPECT_EQ(change_role("nobody@example.com", "Admin").error, "User with email nobody@example.com not found");
  EXPECT_TRUE(state_.changes().empty());
  EXPECT_EQ(state_.members(), ConsoleState::default_roster());
}

TEST_F(CalendlyConsoleTest, WaitsForAMenuButtonThatRendersLate) {
  // 1.5 s of real time is 30 s on the test clock: far past the row wait, within the
  // menu-render wait.
  state_.set_late_ms(1500);
  const auto r = remove("late@example.com");
  EXPECT_EQ(r, (WorkflowResult{true, kSuccess, std::nullopt}));
  EXPECT_FALSE(state_.member("late@example.com"));
}

TEST_F(CalendlyConsoleTest, RemovalThatDidNotTakeIsReported) {
  state_.set_silent_remove(true);
  common::LogCapture logs;
  const std::string text = "User bob@example.com still appears after removal";
  EXPECT_EQ(remove("bob@example.com"), (WorkflowResult{false, failure(text), text}));
  EXPECT_EQ(state_.changes(), std::vector<std::string>{"remove bob@example.com"});
  EXPECT_FALSE(has_errors(logs));
}

TEST_F(CalendlyConsoleTest, WithoutManagerTheFallbackScanFindsTheMenu) {
  // mo's menu button carries only an aria-label, after a plain button: the plan's
  // selector misses it and the scan must pick it.
  const auto r = remove("mo@example.com", /*with_manager=*/false);
  EXPECT_EQ(r, (WorkflowResult{true, kSuccess, std::nullopt}));
  EXPECT_FALSE(state_.member("mo@example.com"));
}

TEST_F(CalendlyConsoleTest, ChangesRoleByOptionIdOrByOptionText) {
  struct Case {
    std::string email, role, via, stored;
  } cases[] = {
      {"carol@example.com", "Owner", "selected:id", "Owner"},
      {"ada@example.com", "team manager", "selected:text", "Team Manager"},  // id has a hyphen, the role a blank
  };
  for (const auto& c : cases) {
    common::LogCapture logs;
    EXPECT_EQ(change_role(c.email, c.role), (WorkflowResult{true, kSuccess, std::nullopt})) << c.role;
    EXPECT_EQ(state_.member(c.email)->role, c.stored);
    const auto lines = info_lines(logs);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()),
              (std::vector<std::string>{"Clicking 'Change Role' menu item", "Waiting for role dialog",
                                        "Selecting role: " + c.role, "Role option selected via: " + c.via,
                                        "Clicking 'Apply' button",
                                        "Role for " + c.email + " changed to " + c.role + " successfully"}));
  }
}

TEST_F(CalendlyConsoleTest, RoleNotOffered) {
  common::LogCapture logs;
  const std::string text = "Role 'Superuser' not found in dropdown options";
  EXPECT_EQ(change_role("bob@example.com", "Superuser"), (WorkflowResult{false, failure(text), text}));
  EXPECT_TRUE(state_.changes().empty());
  EXPECT_FALSE(has_errors(logs));
}

TEST_F(CalendlyConsoleTest, BadPlanFilesFailBeforeThePageIsOpened) {
  vellumgrid::testsupport::TempDir plans("calendly-plans");
  common::set_env("VELLUMGRID_CALENDLY_PLANS_DIR", plans.path().string());
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string error_part;
  } cases[] = {
      {"missing", std::nullopt, ""},
      {"not an object", R"(["row_selector", "tr"])", "must hold a JSON object, not array"},
      {"no operation_type", R"({"row_selector": "tr", "delete_button_selector": "b", "menu_button_selector": "b"})",
       "Plan is missing required key 'operation_type'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* file : {"remove_user.json", "change_role.json"}) {
      fs::remove(plans / file);
      if (c.content) std::ofstream(plans / file) << *c.content;
    }
    server().clear_requests();
    common::LogCapture logs;
    const auto removed = remove("bob@example.com");
    const auto changed = change_role("bob@example.com", "Admin");
    if (!c.content) {
      EXPECT_EQ(removed, (WorkflowResult{false, json::object(),
                                         "Operation plan not found: " + (plans / "remove_user.json").string() + "."}));
      EXPECT_EQ(changed, (WorkflowResult{false, json::object(),
                                         "Operation plan not found: " + (plans / "change_role.json").string() + "."}));
      EXPECT_TRUE(logs.records().empty());
    } else {
      EXPECT_EQ(removed.error->rfind("Failed to remove user: ", 0), 0u);
      EXPECT_NE(removed.error->find(c.error_part), std::string::npos) << *removed.error;
      EXPECT_EQ(changed.error->rfind("Failed to change role: ", 0), 0u);
      EXPECT_NE(changed.error->find(c.error_part), std::string::npos) << *changed.error;
      EXPECT_TRUE(logs.contains("error", c.error_part));
    }
    EXPECT_TRUE(server().requests().empty()) << server().requests().front().path;
  }
  common::unset_env("VELLUMGRID_CALENDLY_PLANS_DIR");
  EXPECT_EQ(state_.members(), ConsoleState::default_roster());
}

}  // namespace
