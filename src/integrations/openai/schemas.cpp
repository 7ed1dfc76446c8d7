/*
 * Turns OpenAI user data and operation parameters between JSON and typed records. Incoming JSON
 * goes through the type's model first, and the record is then read from the map that the model's
 * validate returns, not from the raw input. The reading helpers therefore rely on the model having
 * run. On the way out, to_json writes absent optional values as null, so the keys stay the same
 * whatever the record holds.
 */
#include "integrations/openai/schemas.hpp"

namespace vellumgrid::integrations::openai {

using common::Field;
using common::FieldKind;
using common::Model;

const char* const SCHEMAS_DESCRIPTION = "OpenAI/ChatGPT resource schemas and parameter models.";

namespace {

// Leaves nullable and default_value at Field's own defaults; optional_text is the variant that
// sets both.
Field required(const char* name, FieldKind kind, const char* description) {
  return Field{.name = name, .kind = kind, .description = description};
}
// Null is both an accepted value and the default, which matches opt_text reading null as "no
// value".
Field optional_text(const char* name, const char* description) {
  return Field{.name = name,
               .kind = FieldKind::text,
               .nullable = true,
               .default_value = json(nullptr),
               .description = description};
}
// The key itself must be in the map, since at() does not accept a missing one; only its value may
// be null. An empty string is not null and comes back as an empty string.
std::optional<std::string> opt_text(const json& m, const char* key) {
  const json& v = m.at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
// Inverse of opt_text: nullopt becomes null, and a present text stays a string even when empty.
json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Expects a map that a model has already validated. The values fill OpenAIUser by position, so
// reordering its string members would swap them without a compile error.
OpenAIUser user_from_map(const json& m) {
  return OpenAIUser{m.at("name").get<std::string>(), m.at("email").get<std::string>(),
                    m.at("role").get<std::string>(), opt_text(m, "added_date")};
}

}  // namespace

// ---- OpenAIUser

const Model& OpenAIUser::model() {
  // Built once, on the first call, and kept until program exit, so other models may hold its
  // address.
  static const Model m{"OpenAIUser",
                       "Schema for an OpenAI/ChatGPT user resource.",
                       {
                           required("name", FieldKind::text, "Full name of the user"),
                           required("email", FieldKind::text, "Email address of the user"),
                           required("role", FieldKind::text, "Role/permission level (e.g., Owner, Member)"),
                           optional_text("added_date", "Date user was added (if visible)"),
                       }};
  return m;
}

OpenAIUser OpenAIUser::validate(const json& data) { return user_from_map(model().validate(data)); }

json OpenAIUser::to_json() const {
  json m = json::object();
  m["name"] = name;
  m["email"] = email;
  m["role"] = role;
  m["added_date"] = opt_json(added_date);
  return m;
}

// ---- OpenAIUserList

const Model& OpenAIUserList::model() {
  // Calling OpenAIUser::model() here builds the user model first if need be, so the pointer stored
  // in "users" refers to a finished object whatever the order of first use.
  static const Model m{"OpenAIUserList",
                       "Schema for a list of OpenAI users.",
                       {
                           Field{.name = "users",
                                 .kind = FieldKind::model_list,
                                 .description = "List of all users from all pages",
                                 .model = &OpenAIUser::model()},
                           required("total_pages", FieldKind::integer, "Total number of pages scraped"),
                           required("total_users", FieldKind::integer, "Total number of users found"),
                       }};
  return m;
}

OpenAIUserList OpenAIUserList::validate(const json& data) {
  const json m = model().validate(data);
  OpenAIUserList out;
  // Entries are converted directly, without a second OpenAIUser::validate, so each must already
  // carry all four user keys, with added_date at least null.
  for (const auto& user : m.at("users")) out.users.push_back(user_from_map(user));
  // Both totals are taken as given, not derived from the list: two entries with total_users 5 give
  // a record with two users and total_users 5.
  out.total_pages = m.at("total_pages").get<long long>();
  out.total_users = m.at("total_users").get<long long>();
  return out;
}

json OpenAIUserList::to_json() const {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  json list = json::array();
  for (const auto& user : users) list.push_back(user.to_json());
  json m = json::object();
  m["users"] = std::move(list);
  m["total_pages"] = total_pages;
  m["total_users"] = total_users;
  return m;
}

// ---- OpenAIGetUsersFields

const Model& OpenAIGetUsersFields::model() {
  // The empty field list still gives the operation an input model to check its parameters against.
  static const Model m{"OpenAIGetUsersFields",
                       "Fields required to get list of users in OpenAI. No parameters required.",
                       {}};
  return m;
}

OpenAIGetUsersFields OpenAIGetUsersFields::validate(const json& data) {
  // The returned map is dropped because there is nothing to read from it; the call matters for the
  // exception it throws on bad input.
  model().validate(data);
  return {};
}

// An explicit empty object, since a default-constructed json would be null.
json OpenAIGetUsersFields::to_json() const { return json::object(); }

// ---- OpenAIAddUserFields

const Model& OpenAIAddUserFields::model() {
  static const Model m{"OpenAIAddUserFields",
                       "Fields required to add/invite a user in OpenAI.",
                       {
                           required("email", FieldKind::text, "Email address of user to invite"),
                           optional_text("role", "Role to assign (e.g., Member, Admin)"),
                       }};
  return m;
}

OpenAIAddUserFields OpenAIAddUserFields::validate(const json& data) {
  const json m = model().validate(data);
  // Filled by position: email first, then role. A null role becomes nullopt, which keeps "no role
  // given" apart from an empty role text.
  return {m.at("email").get<std::string>(), opt_text(m, "role")};
}

json OpenAIAddUserFields::to_json() const {
  json m = json::object();
  m["email"] = email;
  m["role"] = opt_json(role);
  return m;
}

// ---- OpenAIAddUserResult

const Model& OpenAIAddUserResult::model() {
  static const Model m{"OpenAIAddUserResult",
                       "Result of adding a user in OpenAI.",
                       {
                           required("success", FieldKind::boolean, "Whether the user was added successfully"),
                           optional_text("error", "Error message if operation failed"),
                       }};
  return m;
}

OpenAIAddUserResult OpenAIAddUserResult::validate(const json& data) {
  const json m = model().validate(data);
  // The flag and the error text are read independently; neither is derived from the other.
  return {m.at("success").get<bool>(), opt_text(m, "error")};
}

json OpenAIAddUserResult::to_json() const {
  json m = json::object();
  m["success"] = success;
  m["error"] = opt_json(error);
  return m;
}

// ---- OpenAIRemoveUserFields

const Model& OpenAIRemoveUserFields::model() {
  static const Model m{"OpenAIRemoveUserFields",
                       "Fields required to remove a user in OpenAI.",
                       {
                           required("email", FieldKind::text, "Email address of user to remove"),
                       }};
  return m;
}

OpenAIRemoveUserFields OpenAIRemoveUserFields::validate(const json& data) {
  const json m = model().validate(data);
  // The address is copied as validated, with no trimming or case change at this step.
  return {m.at("email").get<std::string>()};
}

json OpenAIRemoveUserFields::to_json() const {
  json m = json::object();
  m["email"] = email;
  return m;
}

// ---- OpenAIRemoveUserResult

const Model& OpenAIRemoveUserResult::model() {
  static const Model m{"OpenAIRemoveUserResult",
                       "Result of removing a user in OpenAI.",
                       {
                           required("success", FieldKind::boolean, "Whether the user was removed successfully"),
                           optional_text("error", "Error message if operation failed"),
                       }};
  return m;
}

OpenAIRemoveUserResult OpenAIRemoveUserResult::validate(const json& data) {
  const json m = model().validate(data);
  // Same positional order as the add result: success, then error.
  return {m.at("success").get<bool>(), opt_text(m, "error")};
}

json OpenAIRemoveUserResult::to_json() const {
  json m = json::object();
  m["success"] = success;
  // Written on success too, as null when no error is set, so readers can look up "error" without
  // testing for the key.
  m["error"] = opt_json(error);
  return m;
}

}  // namespace vellumgrid::integrations::openai
