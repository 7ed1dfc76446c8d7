#pragma once
// Operation plan documents: how to list, add and remove users on one admin console.
//
// Each plan is a data model (common::Model, readable through model()) and a typed record
// that the plan runner reads fields from. validate() applies the model's rules to a
// string-keyed map (normally one parsed JSON plan document) and throws
// common::ValidationError naming every offending field; to_json() gives the map form.
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/model.hpp"

namespace vellumgrid::automation {

using common::json;

// The module's description.
extern const char* const PLANSCHEMA_DESCRIPTION;

// The class of the `driver` object that plan snippets receive, as the snippet
// descriptions name it.
inline constexpr const char* SNIPPET_DRIVER_CLASS = "selenium.webdriver.remote.webdriver.WebDriver";

struct PaginationConfig {
  bool has_pagination = false;
  std::optional<std::string> next_button_selector;
  std::optional<std::string> disabled_attribute = "disabled";
  std::optional<std::string> page_count_selector;

  static const common::Model& model();
  static PaginationConfig validate(const json& data);
  static PaginationConfig from_json(const json& data) { return validate(data); }
  json to_json() const;
  bool operator==(const PaginationConfig&) const = default;
};

struct GetUsersPlan {
  std::string operation_type = "get_users";
  std::string start_url_template;
  std::string extraction_code;
  std::string parsing_code;
  std::optional<std::string> pagination_code;
  std::string notes;

  static const common::Model& model();
  static GetUsersPlan validate(const json& data);
  static GetUsersPlan from_json(const json& data) { return validate(data); }
  json to_json() const;
  bool operator==(const GetUsersPlan&) const = default;
};

struct AddUserPlan {
  std::string operation_type = "add_user";
  std::string start_url_template;
  std::optional<std::string> add_button_selector;
  std::string email_input_selector;
  std::optional<std::string> role_selector;
  std::string submit_button_selector;
  std::optional<std::string> success_indicator_selector;
  std::optional<std::string> success_text_contains;
  std::optional<std::string> error_indicator_selector;
  long long wait_after_submit_seconds = 2;
  std::string notes;

  static const common::Model& model();
  static AddUserPlan validate(const json& data);
  static AddUserPlan from_json(const json& data) { return validate(data); }
  json to_json() const;
  bool operator==(const AddUserPlan&) const = default;
};

struct RemoveUserPlan {
  std::string operation_type = "remove_user";
  std::string start_url_template;
  std::string row_selector;
  std::string email_selector;
  std::string delete_button_selector;
  bool has_confirmation_modal = true;
  std::optional<std::string> confirmation_modal_selector;
  std::optional<std::string> confirm_button_selector;
  std::optional<std::string> success_indicator_selector;
  std::optional<PaginationConfig> pagination;
  long long wait_after_delete_seconds = 2;
  std::string notes;

  static const common::Model& model();
  static RemoveUserPlan validate(const json& data);
  static RemoveUserPlan from_json(const json& data) { return validate(data); }
  json to_json() const;
  bool operator==(const RemoveUserPlan&) const = default;
};

}  // namespace vellumgrid::automation
