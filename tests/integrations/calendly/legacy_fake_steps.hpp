#pragma once
// A scripted stand-in for the agent-browser functions and the Calendly admin-page steps,
// for the branches of the older Calendly scripts that a real page cannot easily produce.
//
// Each snapshot is a list of visible labels: its text form is one label per line, and
// find_ref_by_text gives "ref:<label>" for a label on a line of its own. Every call is
// logged in order ("search bob@example.com", "click ref:Remove", "eval <script>", ...).
// A step named in `throw_at` raises; one named in `hang_at` waits until cancelled.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "integrations/calendly/legacy_remove.hpp"
#include "integrations/calendly/legacy_steps.hpp"

namespace vellumgrid::tests::calendly {

using common::json;
using integrations::calendly::LegacySteps;

class FakeSteps : public LegacySteps {
public:
  explicit FakeSteps(std::filesystem::path dir, std::filesystem::path record)
      : dir_(std::move(dir)), record_(std::move(record)) {}

  // Answers, used in order; when a queue runs dry its last answer repeats.
  json auth = nullptr;
  json table = {{"success", true}};
  std::deque<json> searches{json{{"elements", json::array()}}};
  std::deque<json> rows{json{{"ref", "e7"}, {"role", "row"}, {"name", "Bob bob@example.com User"}}};
  bool menu_opens = true;
  std::deque<json> snapshots;  // lists of labels, or any map (an error snapshot)
  // Answers of run_agent_browser by verb; unset: click {"error": null}, eval {"output": "clicked"}
  // ("dialog:" for the script reading the removal dialog, "selected" for the role option's).
  std::deque<json> clicks;
  std::deque<json> evals;
  json refresh = true;
  std::string throw_at;  // "auth", "table", "search", "row", "menu", "clear", "refresh", "snapshot", "command", "screenshot"
  std::string hang_at;

  std::vector<std::string> calls;
  std::vector<double> timeouts;

  std::filesystem::path artifact_dir_for_task(const std::string& task_id, const std::string& email) override {
    calls.push_back("artifact_dir " + task_id + " " + email);
    return dir_;
  }
  std::filesystem::path audit_log_path() override { return record_; }

  boost::asio::awaitable<json> ensure_calendly_authenticated() override {
    co_await step("auth", "auth");
    co_return auth;
  }
  boost::asio::awaitable<json> wait_for_users_table() override {
    co_await step("table", "table");
    co_return table;
  }
  boost::asio::awaitable<json> search_for_user(std::string email) override {
    co_await step("search", "search " + email);
    co_return next(searches);
  }
  boost::asio::awaitable<json> find_user_row(std::string email, json snapshot) override {
    co_await step("row", "row " + email);
    co_return next(rows);
  }
  boost::asio::awaitable<bool> open_kebab_menu(std::string email) override {
    co_await step("menu", "menu " + email);
    co_return menu_opens;
  }
  boost::asio::awaitable<void> clear_search() override { co_await step("clear", "clear"); }
  boost::asio::awaitable<json> refresh_users_page() override {
    co_await step("refresh", "refresh");
    co_return refresh;
  }
  boost::asio::awaitable<json> take_snapshot() override {
    co_await step("snapshot", "snapshot");
    co_return next(snapshots);
  }
  std::string snapshot_text(const json& snapshot) override {
    std::string text;
    if (snapshot.is_array())
      for (const auto& label : snapshot) text += label.get<std::string>() + "\n";
    return text;
  }
  std::optional<std::string> find_ref_by_text(const std::string& text, const std::string& label) override {
    calls.push_back("find " + label);
    if (("\n" + text).find("\n" + label + "\n") != std::string::npos) return "ref:" + label;
    return std::nullopt;
  }
  boost::asio::awaitable<json> run_agent_browser(std::vector<std::string> command, double timeout) override {
    co_await step("command", command.at(0) + " " + command.at(1));
    timeouts.push_back(timeout);
    if (command.at(0) == "click") co_return clicks.empty() ? json{{"error", nullptr}} : next(clicks);
    // Unset: the dialog read names no one, the option chosen and clicked, every other script clicked.
    if (evals.empty()) {
      if (command.at(1).find("return 'dialog:'") != std::string::npos) co_return json{{"output", "dialog:"}};
      if (command.at(1).find(", 'option');") != std::string::npos) co_return json{{"output", "selected"}};
      co_return json{{"output", "clicked"}};
    }
    co_return next(evals);
  }
  boost::asio::awaitable<json> capture_screenshot(std::string path) override {
    co_await step("screenshot", "screenshot " + std::filesystem::path(path).filename().string());
    co_return json{{"path", path}};
  }

  // The calls whose text starts with `prefix`.
  std::vector<std::string> calls_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }

private:
  static json next(std::deque<json>& answers) {
    if (answers.empty()) return nullptr;
    json a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return a;
  }

  boost::asio::awaitable<void> step(const std::string& name, std::string call) {
    calls.push_back(std::move(call));
    if (throw_at == name) throw std::runtime_error("the " + name + " step broke");
    if (hang_at == name) {
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(boost::asio::use_awaitable);
    }
  }

  std::filesystem::path dir_;
  std::filesystem::path record_;
};

}  // namespace vellumgrid::tests::calendly
