/*
 * Checks how plan documents are validated: required fields, defaults, refused types, the location
 * of nested problems and the descriptions of the fields. Documents go through a model's validate,
 * which returns completed JSON, or through the plan type's own validate, which builds the struct;
 * to_json leads back, so the two can be compared. Rejections are reduced to short path and type
 * strings, whose order counts in the comparison. The remove_user tests copy one shared minimal
 * document and alter the copy, so that document itself must stay valid.
 */
#include "automation/planschema.hpp"

#include <gtest/gtest.h>

using namespace vellumgrid::automation;
using vellumgrid::common::Model;
using vellumgrid::common::ValidationError;

namespace {

// Turns the issues into strings such as "pagination.has_pagination:missing", in the order in which
// they are reported. An empty list means the document was accepted. Exceptions other than
// ValidationError pass through and fail the test.
std::vector<std::string> failing_fields(const Model& model, const json& data) {
  try {
    model.validate(data);
  } catch (const ValidationError& e) {
    std::vector<std::string> out;
    for (const auto& issue : e.issues()) {
      std::string loc;
      for (const auto& part : issue.loc) {
        if (!loc.empty()) loc += ".";
        // A part of the path is either a field name or a numeric index, and both are joined with
        // dots.
        loc += std::holds_alternative<std::string>(part) ? std::get<std::string>(part)
                                                         : std::to_string(std::get<std::size_t>(part));
      }
      out.push_back(loc + ":" + issue.type);
    }
    return out;
  }
  return {};
}

// Returns the names in the model's own order, so a comparison also notices fields that have been
// moved.
std::vector<std::string> field_names(const Model& model) {
  std::vector<std::string> out;
  for (const auto& f : model.fields) out.push_back(f.name);
  return out;
}

// Holds just the four fields without a default. Removing one would break the tests that expect a
// single failing field, since the missing one would be reported too.
const json kRemoveMinimal = {{"start_url_template", "{connection[default_url]}/users"},
                             {"row_selector", "tr"},
                             {"email_selector", ".email"},
                             {"delete_button_selector", ".del"}};

}  // namespace

TEST(PlanSchema, GetUsersPlanMinimalDocumentGetsDefaultsInDeclarationOrder) {
  // The keys come in reverse order on purpose. Comparing the dumped text below shows that the
  // output follows the declaration and not the input.
  const json doc = json::parse(R"({"parsing_code": "p", "extraction_code": "e", "start_url_template": "u"})");
  EXPECT_EQ(GetUsersPlan::model().validate(doc).dump(),
            R"({"operation_type":"get_users","start_url_template":"u","extraction_code":"e",)"
            R"("parsing_code":"p","pagination_code":null,"notes":""})");
  const GetUsersPlan plan = GetUsersPlan::validate(doc);
  EXPECT_EQ(plan.operation_type, "get_users");
  EXPECT_FALSE(plan.pagination_code.has_value());
  // The struct and the model must fill in the same defaults, otherwise the two routes would differ
  // here.
  EXPECT_EQ(plan.to_json(), GetUsersPlan::model().validate(doc));
}

// Validation does not stop at the first problem: all missing fields are listed, in declaration
// order. operation_type is not among them because it has a default.
TEST(PlanSchema, EmptyDocumentFailsWithEveryRequiredField) {
  EXPECT_EQ(failing_fields(GetUsersPlan::model(), json::object()),
            (std::vector<std::string>{"start_url_template:missing", "extraction_code:missing", "parsing_code:missing"}));
  EXPECT_EQ(failing_fields(AddUserPlan::model(), json::object()),
            (std::vector<std::string>{"start_url_template:missing", "email_input_selector:missing",
                                      "submit_button_selector:missing"}));
  EXPECT_EQ(failing_fields(RemoveUserPlan::model(), json::object()),
            (std::vector<std::string>{"start_url_template:missing", "row_selector:missing", "email_selector:missing",
                                      "delete_button_selector:missing"}));
  EXPECT_EQ(failing_fields(PaginationConfig::model(), json::object()),
            (std::vector<std::string>{"has_pagination:missing"}));
  try {
    GetUsersPlan::validate(json::object());
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    // The text starts with the number of errors and the model's name, followed by two lines for
    // each problem: the path, then the indented message.
    EXPECT_EQ(std::string(e.what()),
              "3 validation errors for GetUsersPlan\nstart_url_template\n  Field required\n"
              "extraction_code\n  Field required\nparsing_code\n  Field required");
  }
}

TEST(PlanSchema, RemoveUserPlanDefaults) {
  const RemoveUserPlan plan = RemoveUserPlan::validate(kRemoveMinimal);
  EXPECT_TRUE(plan.has_confirmation_modal);
  // One set selector is enough to make the whole expression true, so this checks three empty
  // optionals at once.
  EXPECT_FALSE(plan.confirmation_modal_selector || plan.confirm_button_selector || plan.success_indicator_selector);
  EXPECT_FALSE(plan.pagination.has_value());
  EXPECT_EQ(plan.wait_after_delete_seconds, 2);
  EXPECT_EQ(plan.notes, "");
  EXPECT_EQ(plan.operation_type, "remove_user");
  // Unset optional fields are written as null and not left out, so the document has the same keys
  // whatever was given.
  EXPECT_EQ(plan.to_json().dump(),
            R"({"operation_type":"remove_user","start_url_template":"{connection[default_url]}/users",)"
            R"("row_selector":"tr","email_selector":".email","delete_button_selector":".del",)"
            R"("has_confirmation_modal":true,"confirmation_modal_selector":null,"confirm_button_selector":null,)"
            R"("success_indicator_selector":null,"pagination":null,"wait_after_delete_seconds":2,"notes":""})");
}

TEST(PlanSchema, AddUserPlanDefaults) {
  const AddUserPlan plan =
      AddUserPlan::validate({{"start_url_template", "u"}, {"email_input_selector", "#e"}, {"submit_button_selector", "#s"}});
  EXPECT_FALSE(plan.add_button_selector || plan.role_selector || plan.success_indicator_selector ||
               plan.success_text_contains || plan.error_indicator_selector);
  EXPECT_EQ(plan.wait_after_submit_seconds, 2);
  EXPECT_EQ(plan.operation_type, "add_user");
  EXPECT_EQ(plan.notes, "");
  // The full list fixes the declaration order, which is also the order of the output.
  EXPECT_EQ(field_names(AddUserPlan::model()),
            (std::vector<std::string>{"operation_type", "start_url_template", "add_button_selector",
                                      "email_input_selector", "role_selector", "submit_button_selector",
                                      "success_indicator_selector", "success_text_contains",
                                      "error_indicator_selector", "wait_after_submit_seconds", "notes"}));
  // A completed document must be valid input again and come out unchanged, including the nulls
  // written for unset selectors.
  EXPECT_EQ(plan.to_json(), AddUserPlan::model().validate(plan.to_json()));
}

// Goes through the forms the nested object can take: incomplete, wrongly typed, not an object,
// complete, and null.
TEST(PlanSchema, NestedPagination) {
  json doc = kRemoveMinimal;
  doc["pagination"] = json::object();
  // The problem inside the nested object is reported with the outer field's name in front.
  EXPECT_EQ(failing_fields(RemoveUserPlan::model(), doc), (std::vector<std::string>{"pagination.has_pagination:missing"}));

  doc["pagination"] = {{"has_pagination", "yes"}, {"next_button_selector", 3}};
  // Nothing is converted: "yes" is no boolean and 3 is no string. Both problems of the nested
  // object are reported together.
  EXPECT_EQ(failing_fields(RemoveUserPlan::model(), doc),
            (std::vector<std::string>{"pagination.has_pagination:bool_type", "pagination.next_button_selector:string_type"}));

  doc["pagination"] = "next";
  // A value that is no object gives one issue for the field itself, without looking for the fields
  // inside.
  EXPECT_EQ(failing_fields(RemoveUserPlan::model(), doc), (std::vector<std::string>{"pagination:model_type"}));

  doc["pagination"] = {{"has_pagination", false}};
  RemoveUserPlan plan = RemoveUserPlan::validate(doc);
  // An object that says there is no pagination is still present, unlike a missing one. The
  // assertion must come first because the checks below dereference the optional.
  ASSERT_TRUE(plan.pagination.has_value());
  EXPECT_FALSE(plan.pagination->has_pagination);
  EXPECT_FALSE(plan.pagination->next_button_selector.has_value());
  EXPECT_EQ(plan.pagination->disabled_attribute, std::optional<std::string>("disabled"));
  EXPECT_FALSE(plan.pagination->page_count_selector.has_value());
  EXPECT_EQ(plan.to_json()["pagination"].dump(),
            R"({"has_pagination":false,"next_button_selector":null,"disabled_attribute":"disabled","page_count_selector":null})");

  // An explicit null stays none; the default applies only to an absent key.
  doc["pagination"] = {{"has_pagination", true}, {"disabled_attribute", nullptr}, {"next_button_selector", ".next"}};
  plan = RemoveUserPlan::validate(doc);
  EXPECT_FALSE(plan.pagination->disabled_attribute.has_value());
  EXPECT_EQ(plan.pagination->next_button_selector, std::optional<std::string>(".next"));

  doc["pagination"] = nullptr;
  // On the outer field null means the same as leaving it out: no pagination at all.
  EXPECT_FALSE(RemoveUserPlan::validate(doc).pagination.has_value());
}

TEST(PlanSchema, DocumentsAreTakenAsGiven) {
  // operation_type is plain text, never compared with the model.
  const GetUsersPlan got = GetUsersPlan::validate(
      {{"operation_type", "remove_user"}, {"start_url_template", ""}, {"extraction_code", ""}, {"parsing_code", ""}});
  EXPECT_EQ(got.operation_type, "remove_user");
  EXPECT_EQ(got.start_url_template, "");  // empty text is a valid template, snippet or selector

  json doc = kRemoveMinimal;
  doc["has_confirmation_modal"] = true;  // with no confirm_button_selector
  doc["version"] = 2;
  doc["row_selector"] = "";
  const RemoveUserPlan plan = RemoveUserPlan::validate(doc);
  // Validation does not compare fields with each other, so a modal without a confirm button passes
  // here. The runner refuses such a plan when it is executed, before the delete click.
  EXPECT_TRUE(plan.has_confirmation_modal);
  // The unknown key is accepted but dropped, both from the struct and from the model's JSON.
  EXPECT_FALSE(plan.to_json().contains("version"));
  EXPECT_FALSE(RemoveUserPlan::model().validate(doc).contains("version"));
}

// Alters one field of the minimal document at a time and expects exactly one issue, located at
// that field.
TEST(PlanSchema, WrongTypesAndNulls) {
  struct Case {
    const char* field;
    json value;
    const char* type;
  };
  // Text and booleans do not count as integers, and 1.5 has an error type of its own. Having a
  // default does not make a field accept null: notes and wait_after_delete_seconds may be absent
  // but not null. confirm_button_selector is optional, yet still refuses a number.
  const Case cases[] = {
      {"wait_after_delete_seconds", "2", "int_type"},
      {"wait_after_delete_seconds", true, "int_type"},
      {"wait_after_delete_seconds", 1.5, "int_from_float"},
      {"wait_after_delete_seconds", nullptr, "int_type"},
      {"has_confirmation_modal", 1, "bool_type"},
      {"has_confirmation_modal", nullptr, "bool_type"},
      {"row_selector", nullptr, "string_type"},
      {"notes", nullptr, "string_type"},
      {"operation_type", nullptr, "string_type"},
      {"confirm_button_selector", 7, "string_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.value.dump());
    json doc = kRemoveMinimal;
    doc[c.field] = c.value;
    EXPECT_EQ(failing_fields(RemoveUserPlan::model(), doc), (std::vector<std::string>{std::string(c.field) + ":" + c.type}));
    // Building the struct must fail as well, not only the check through the model.
    EXPECT_THROW(RemoveUserPlan::validate(doc), ValidationError);
  }
  json doc = kRemoveMinimal;
  doc["wait_after_delete_seconds"] = -3;  // no bounds
  EXPECT_EQ(RemoveUserPlan::validate(doc).wait_after_delete_seconds, -3);
}

TEST(PlanSchema, Descriptions) {
  EXPECT_EQ(GetUsersPlan::model().field("start_url_template")->description,
            "URL template with placeholders like {connection[default_url]}");
  // The model descriptions of the three plans are compared only at the start, so the text after
  // the first sentence may change freely.
  EXPECT_EQ(GetUsersPlan::model().description.rfind("Scraping plan for get_users operation (READ).", 0), 0u);
  EXPECT_EQ(AddUserPlan::model().description.rfind("Action plan for add_user operation (CREATE).", 0), 0u);
  EXPECT_EQ(RemoveUserPlan::model().description.rfind("Action plan for remove_user operation (DELETE).", 0), 0u);
  EXPECT_EQ(PaginationConfig::model().description, "Pagination configuration for multi-page scraping.");
  EXPECT_EQ(std::string(PLANSCHEMA_DESCRIPTION).rfind("Generic operation plan schemas for all integrations.", 0), 0u);
  // This text is compared in full. It names the variables a snippet may use and the one it must
  // assign, so a change to it has to be made here too.
  EXPECT_EQ(GetUsersPlan::model().field("extraction_code")->description,
            "Python code to extract raw TEXT from page (not WebElements). Available variables: 'driver' "
            "(selenium.webdriver.remote.webdriver.WebDriver instance), 'By'. Should assign result to 'rows' variable "
            "as list of text arrays. Example: rows = [[cell.text for cell in row.find_elements(By.TAG_NAME, 'td')] "
            "for row in driver.find_elements(By.CSS_SELECTOR, 'table tbody tr')]");
  EXPECT_EQ(GetUsersPlan::model().field("pagination_code")->description,
            "Python code to navigate to next page/scroll. Available variables: 'driver' "
            "(selenium.webdriver.remote.webdriver.WebDriver instance), 'By', 'time'. Should assign result to "
            "'has_next' or 'result' variable (True if more pages, False if done).");
  // Collects the models by address to walk through them in one loop, so a field added to one of
  // them without a description fails here under its model and field name.
  for (const Model* model : {&PaginationConfig::model(), &GetUsersPlan::model(), &AddUserPlan::model(),
                             &RemoveUserPlan::model()}) {
    for (const auto& field : model->fields) EXPECT_FALSE(field.description.empty()) << model->name << "." << field.name;
  }
}
