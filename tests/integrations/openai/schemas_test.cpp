/*
 * Checks how the schema types of the OpenAI integration accept, reject and normalise JSON. Two
 * entry points are exercised: validate() on a model, which gives back normalised JSON, and
 * validate() on the type, which gives a typed value whose to_json() leads back to JSON. Rejections
 * arrive as a ValidationError, and failing_fields flattens its issues into short strings that can
 * be compared in a single assertion. The last test pins the description texts and the link from
 * the list model to the user model.
 */
#include "integrations/openai/schemas.hpp"

#include <gtest/gtest.h>

using namespace vellumgrid::integrations::openai;
using vellumgrid::common::Model;
using vellumgrid::common::ValidationError;

namespace {

// Renders each issue as its dotted location, a colon and the issue type, in the order reported.
// The location parts "users", 0, "name" with type string_type become "users.0.name:string_type".
std::vector<std::string> failing_fields(const Model& model, const json& data) {
  try {
    model.validate(data);
  } catch (const ValidationError& e) {
    std::vector<std::string> out;
    for (const auto& issue : e.issues()) {
      std::string loc;
      for (const auto& part : issue.loc) {
        if (!loc.empty()) loc += ".";
        loc += std::holds_alternative<std::string>(part) ? std::get<std::string>(part)
                                                         : std::to_string(std::get<std::size_t>(part));
      }
      out.push_back(loc + ":" + issue.type);
    }
    return out;
  }
  // An empty result means the data was accepted, so an expected list with entries also fails when
  // no error is thrown.
  return {};
}

}  // namespace

// Unknown keys are dropped without an error, so a model with no fields turns this input into an
// empty object.
TEST(OpenAISchemas, GetUsersFieldsHasNoFieldsWhateverItIsGiven) {
  EXPECT_TRUE(OpenAIGetUsersFields::model().fields.empty());
  EXPECT_EQ(OpenAIGetUsersFields::model().validate(json::object()), json::object());
  EXPECT_EQ(OpenAIGetUsersFields::model().validate({{"page", 2}, {"email", "x"}}), json::object());
  EXPECT_EQ(OpenAIGetUsersFields::validate({{"page", 2}}).to_json(), json::object());
}

TEST(OpenAISchemas, ParameterModels) {
  const auto add = OpenAIAddUserFields::validate({{"email", "a@b.c"}});
  EXPECT_FALSE(add.role.has_value());
  // Comparing the dumped text also pins the key order and shows that an absent role is written as
  // null, not left out.
  EXPECT_EQ(add.to_json().dump(), R"({"email":"a@b.c","role":null})");

  EXPECT_EQ(OpenAIRemoveUserFields::model().validate({{"role", "Admin"}, {"email", "x"}}).dump(), R"({"email":"x"})");
  // A null role is accepted because the field is optional, which leaves the absent email as the
  // sole issue.
  EXPECT_EQ(failing_fields(OpenAIAddUserFields::model(), {{"role", nullptr}}),
            (std::vector<std::string>{"email:missing"}));
  // A required key that is present but null counts as a wrong type, not as missing.
  EXPECT_EQ(failing_fields(OpenAIRemoveUserFields::model(), {{"email", nullptr}}),
            (std::vector<std::string>{"email:string_type"}));
  // Any text is an email or a role: no format checks.
  EXPECT_EQ(OpenAIAddUserFields::validate({{"email", "not an email"}, {"role", ""}}).role, std::optional<std::string>(""));
}

TEST(OpenAISchemas, ResultModelsFromSuccessAlone) {
  EXPECT_EQ(OpenAIAddUserResult::model().validate({{"success", false}}).dump(), R"({"success":false,"error":null})");
  EXPECT_EQ(OpenAIRemoveUserResult::model().validate({{"success", false}}).dump(), R"({"success":false,"error":null})");
  EXPECT_FALSE(OpenAIRemoveUserResult::validate({{"success", true}}).error.has_value());
  // The text "false" isn't converted to a boolean.
  EXPECT_EQ(failing_fields(OpenAIAddUserResult::model(), {{"success", "false"}}),
            (std::vector<std::string>{"success:bool_type"}));
  EXPECT_EQ(failing_fields(OpenAIRemoveUserResult::model(), {{"error", "boom"}}),
            (std::vector<std::string>{"success:missing"}));
}

TEST(OpenAISchemas, UserListValidatesEveryUser) {
  // The input keys are shuffled on purpose of the check below: the dump must follow the model's
  // field order, drop "extra" and fill the absent added_date with null.
  const json listing = json::parse(R"({
    "total_users": 7,
    "users": [
      {"email": "a@x", "name": "A", "role": "Owner", "extra": 1},
      {"name": "B", "email": "b@x", "role": "Member", "added_date": "yesterday"}
    ],
    "total_pages": 1
  })");
  const OpenAIUserList list = OpenAIUserList::validate(listing);
  ASSERT_EQ(list.users.size(), 2u);
  EXPECT_EQ(list.total_users, 7);  // not compared with the list
  EXPECT_EQ(list.to_json().dump(),
            R"({"users":[{"name":"A","email":"a@x","role":"Owner","added_date":null},)"
            R"({"name":"B","email":"b@x","role":"Member","added_date":"yesterday"}],"total_pages":1,"total_users":7})");
  // The typed route and the plain JSON route must agree on the same input.
  EXPECT_EQ(list.to_json(), OpenAIUserList::model().validate(listing));

  // Both users are broken in one copy, to show that validation goes on after the first bad element
  // and reports in list order.
  json bad = listing;
  bad["users"][1].erase("role");
  bad["users"][0]["name"] = nullptr;
  EXPECT_EQ(failing_fields(OpenAIUserList::model(), bad),
            (std::vector<std::string>{"users.0.name:string_type", "users.1.role:missing"}));
  EXPECT_THROW(OpenAIUserList::validate(bad), ValidationError);

  json no_pages = listing;
  no_pages.erase("total_pages");
  EXPECT_EQ(failing_fields(OpenAIUserList::model(), no_pages), (std::vector<std::string>{"total_pages:missing"}));

  // An empty array is a valid list, even with a total of 3, whereas null in its place is a type
  // error.
  const auto empty = OpenAIUserList::validate({{"users", json::array()}, {"total_pages", 0}, {"total_users", 3}});
  EXPECT_TRUE(empty.users.empty());
  EXPECT_EQ(failing_fields(OpenAIUserList::model(), {{"users", nullptr}, {"total_pages", 1}, {"total_users", 1}}),
            (std::vector<std::string>{"users:list_type"}));
}

TEST(OpenAISchemas, Descriptions) {
  EXPECT_EQ(std::string(SCHEMAS_DESCRIPTION), "OpenAI/ChatGPT resource schemas and parameter models.");
  const std::pair<const Model*, const char*> models[] = {
      {&OpenAIUser::model(), "Schema for an OpenAI/ChatGPT user resource."},
      {&OpenAIUserList::model(), "Schema for a list of OpenAI users."},
      {&OpenAIGetUsersFields::model(), "Fields required to get list of users in OpenAI. No parameters required."},
      {&OpenAIAddUserFields::model(), "Fields required to add/invite a user in OpenAI."},
      {&OpenAIAddUserResult::model(), "Result of adding a user in OpenAI."},
      {&OpenAIRemoveUserFields::model(), "Fields required to remove a user in OpenAI."},
      {&OpenAIRemoveUserResult::model(), "Result of removing a user in OpenAI."},
  };
  for (const auto& [model, description] : models) EXPECT_EQ(model->description, description) << model->name;
  EXPECT_EQ(OpenAIUser::model().field("role")->description, "Role/permission level (e.g., Owner, Member)");
  // Compares addresses, so the field must point at the very object that OpenAIUser::model()
  // returns, not at an equal copy.
  EXPECT_EQ(OpenAIUserList::model().field("users")->model, &OpenAIUser::model());
}
