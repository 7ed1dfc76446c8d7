#pragma once
// What the older Calendly scripts call outside themselves: the agent-browser functions,
// the Calendly admin-page steps and their record file, as one small interface. The
// default (legacy_page_steps()) forwards to the real ones; tests put in a scripted fake.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vellumgrid::integrations::calendly {

using common::json;

class LegacySteps {
public:
  virtual ~LegacySteps() = default;

  // Admin-page steps (actions/calendly/common.hpp).
  virtual std::filesystem::path artifact_dir_for_task(const std::string& task_id, const std::string& email);
  virtual boost::asio::awaitable<json> ensure_calendly_authenticated();
  virtual boost::asio::awaitable<json> wait_for_users_table();
  virtual boost::asio::awaitable<json> search_for_user(std::string email);
  virtual boost::asio::awaitable<json> find_user_row(std::string email, json snapshot);
  virtual boost::asio::awaitable<bool> open_kebab_menu(std::string email);
  virtual boost::asio::awaitable<void> clear_search();
  virtual boost::asio::awaitable<json> refresh_users_page();
  virtual std::filesystem::path audit_log_path();

  // Agent-browser functions (common/browser/agent_browser.hpp).
  virtual boost::asio::awaitable<json> take_snapshot();
  virtual std::string snapshot_text(const json& snapshot);
  virtual std::optional<std::string> find_ref_by_text(const std::string& text, const std::string& label);
  virtual boost::asio::awaitable<json> run_agent_browser(std::vector<std::string> command, double timeout);
  virtual boost::asio::awaitable<json> capture_screenshot(std::string path);
};

// The real steps, shared by every run of the process.
LegacySteps& legacy_page_steps();

}  // namespace vellumgrid::integrations::calendly
