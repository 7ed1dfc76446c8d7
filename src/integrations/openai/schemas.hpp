#pragma once
// OpenAI/ChatGPT user models: the user resource, a complete listing, the parameters of
// listing, adding and removing users, and the results of adding and removing.
//
// Each is a data model (common::Model, through model(), usable as an operation's input or
// output model) and a typed record. validate() throws common::ValidationError naming
// every offending field; to_json() gives the map form.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/model.hpp"

namespace vellumgrid::integrations::openai {

using common::json;

// The module's description.
extern const char* const SCHEMAS_DESCRIPTION;

struct OpenAIUser {
  std::string name;
  std::string email;
  std::string role;
  std::optional<std::string> added_date;

  static const common::Model& model();
  static OpenAIUser validate(const json& data);
  json to_json() const;
  bool operator==(const OpenAIUser&) const = default;
};

struct OpenAIUserList {
  std::vector<OpenAIUser> users;
  long long total_pages = 0;
  long long total_users = 0;

  static const common::Model& model();
  static OpenAIUserList validate(const json& data);
  json to_json() const;
  bool operator==(const OpenAIUserList&) const = default;
};

struct OpenAIGetUsersFields {
  static const common::Model& model();
  static OpenAIGetUsersFields validate(const json& data);
  json to_json() const;
  bool operator==(const OpenAIGetUsersFields&) const = default;
};

struct OpenAIAddUserFields {
  std::string email;
  std::optional<std::string> role;

  static const common::Model& model();
  static OpenAIAddUserFields validate(const json& data);
  json to_json() const;
  bool operator==(const OpenAIAddUserFields&) const = default;
};

struct OpenAIAddUserResult {
  bool success = false;
  std::optional<std::string> error;

  static const common::Model& model();
  static OpenAIAddUserResult validate(const json& data);
  json to_json() const;
  bool operator==(const OpenAIAddUserResult&) const = default;
};

struct OpenAIRemoveUserFields {
  std::string email;

  static const common::Model& model();
  static OpenAIRemoveUserFields validate(const json& data);
  json to_json() const;
  bool operator==(const OpenAIRemoveUserFields&) const = default;
};

struct OpenAIRemoveUserResult {
  bool success = false;
  std::optional<std::string> error;

  static const common::Model& model();
  static OpenAIRemoveUserResult validate(const json& data);
  json to_json() const;
  bool operator==(const OpenAIRemoveUserResult&) const = default;
};

}  // namespace vellumgrid::integrations::openai
