/*
 * Converts operation plans between string-keyed JSON maps and typed records. For each record,
 * model() builds one field table on its first call, validate() passes the input through that table
 * and copies the resulting map into the struct, and to_json() writes the struct back under the
 * same keys. A field is therefore spelled in three places here, and a key changed in one of them
 * must change in the others. RemoveUserPlan nests PaginationConfig both as a model and as a
 * record.
 */
#include "automation/planschema.hpp"

namespace vellumgrid::automation {

using common::Field;
using common::FieldKind;
using common::Model;

const char* const PLANSCHEMA_DESCRIPTION =
    "Generic operation plan schemas for all integrations.\n"
    "\n"
    "Every integration needs three operations: get_users, add_user and remove_user.\n"
    "Each operation has an action plan that defines the selectors and steps to execute:\n"
    "a GetUsersPlan, an AddUserPlan and a RemoveUserPlan.";

namespace {

Field text(const char* name, const char* description) {
  return Field{.name = name, .kind = FieldKind::text, .description = description};
}
Field text_default(const char* name, const char* value, const char* description) {
  return Field{.name = name, .kind = FieldKind::text, .default_value = json(value), .description = description};
}
// The default is an explicit JSON null, not an unset default_value: absent and null input then
// both reach opt_text() as a null under an existing key.
Field optional_text(const char* name, const char* description) {
  return Field{.name = name,
               .kind = FieldKind::text,
               .nullable = true,
               .default_value = json(nullptr),
               .description = description};
}
Field whole_default(const char* name, long long value, const char* description) {
  return Field{.name = name, .kind = FieldKind::integer, .default_value = json(value), .description = description};
}

// Expects a map that has passed Model::validate(), because at() throws when the key is absent and
// the table's defaults are what put it there. Null becomes nullopt, while an empty string stays a
// present value, so the two remain distinct in the record.
std::optional<std::string> opt_text(const json& m, const char* key) {
  const json& v = m.at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
// Inverse of opt_text(): an empty optional is written as null and its key is kept.
json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Built on first use: model() may be called during another file's static initialisation.
std::string extraction_description() {
  // The leading std::string is needed because SNIPPET_DRIVER_CLASS is a pointer, which can neither
  // be pasted to a literal nor added to one with +.
  return
    std::string("Python code to extract raw TEXT from page (not WebElements). Available variables: 'driver' (") +
    SNIPPET_DRIVER_CLASS +
    " instance), 'By'. Should assign result to 'rows' variable as list of text arrays. Example: rows = "
    "[[cell.text for cell in row.find_elements(By.TAG_NAME, 'td')] for row in "
    "driver.find_elements(By.CSS_SELECTOR, 'table tbody tr')]";
}

// The cell_texts promised here is one entry of the `rows` list that extraction_description() asks
// for, so the two texts have to change together.
std::string parsing_description() {
  return
    "Python code to parse text arrays into user dictionaries. Should define a function "
    "'parse_user(cell_texts: list[str]) -> dict' that returns {'name': str, 'email': str, 'role': str, "
    "'added_date': str | None}. Parameter 'cell_texts' is a list of strings (one per table cell). Use built-in "
    "Python string functions: strip(), split(), replace(), splitlines(), etc.";
}

std::string pagination_code_description() {
  return
    std::string("Python code to navigate to next page/scroll. Available variables: 'driver' (") +
    SNIPPET_DRIVER_CLASS +
    " instance), 'By', 'time'. Should assign result to 'has_next' or 'result' variable (True if more pages, False "
    "if done).";
}

}  // namespace

// ---- PaginationConfig

const Model& PaginationConfig::model() {
  // The function-local static is built once, even with concurrent first calls, and its address
  // stays valid until exit, which RemoveUserPlan::model() relies on. has_pagination has no default
  // here although the struct member starts as false. disabled_attribute is both nullable and
  // defaulted: a document without the key gets "disabled", while an explicit null gives nullopt.
  static const Model m{
      "PaginationConfig",
      "Pagination configuration for multi-page scraping.",
      {
          Field{.name = "has_pagination", .kind = FieldKind::boolean, .description = "Whether pagination exists"},
          optional_text("next_button_selector", "CSS selector for next page button"),
          Field{.name = "disabled_attribute",
                .kind = FieldKind::text,
                .nullable = true,
                .default_value = json("disabled"),
                .description = "Attribute that indicates button is disabled"},
          optional_text("page_count_selector", "CSS selector for total page count text"),
      }};
  return m;
}

namespace {
// Reads a map that is already validated, so PaginationConfig::validate() and
// RemoveUserPlan::validate() can share it without running the model twice.
PaginationConfig pagination_from_map(const json& m) {
  PaginationConfig p;
  p.has_pagination = m.at("has_pagination").get<bool>();
  p.next_button_selector = opt_text(m, "next_button_selector");
  // Replaces the member's initial "disabled" in either case, so a null in the map really ends as
  // nullopt.
  p.disabled_attribute = opt_text(m, "disabled_attribute");
  p.page_count_selector = opt_text(m, "page_count_selector");
  return p;
}
}  // namespace

PaginationConfig PaginationConfig::validate(const json& data) { return pagination_from_map(model().validate(data)); }

// Every key is written even when its value is empty. For disabled_attribute this matters: if a
// nullopt were left out, the next validate() would fill in "disabled" and the round trip would
// change the record.
json PaginationConfig::to_json() const {
  json m = json::object();
  m["has_pagination"] = has_pagination;
  m["next_button_selector"] = opt_json(next_button_selector);
  m["disabled_attribute"] = opt_json(disabled_attribute);
  m["page_count_selector"] = opt_json(page_count_selector);
  return m;
}

// ---- GetUsersPlan

const Model& GetUsersPlan::model() {
  // The code fields are spelled out as Field because their descriptions are std::string values
  // built at run time, while text() and optional_text() take const char*.
  static const Model m{
      "GetUsersPlan",
      "Scraping plan for get_users operation (READ).\n"
      "\n"
      "Defines how to extract user data from a list or table page with pagination.\n"
      "Two phases: first extract the raw text of the rows, then parse it with string operations.",
      {
          text_default("operation_type", "get_users", "Operation type identifier"),
          text("start_url_template", "URL template with placeholders like {connection[default_url]}"),
          Field{.name = "extraction_code", .kind = FieldKind::text, .description = extraction_description()},
          Field{.name = "parsing_code", .kind = FieldKind::text, .description = parsing_description()},
          Field{.name = "pagination_code",
                .kind = FieldKind::text,
                .nullable = true,
                .default_value = json(nullptr),
                .description = pagination_code_description()},
          text_default("notes", "", "Additional notes about the page structure"),
      }};
  return m;
}

// Works on the map the model returns, not on `data`, so the at() calls can count on defaulted keys
// being there. A ValidationError leaves before the record is created, so callers get a whole plan
// or none.
GetUsersPlan GetUsersPlan::validate(const json& data) {
  const json m = model().validate(data);
  GetUsersPlan p;
  p.operation_type = m.at("operation_type").get<std::string>();
  p.start_url_template = m.at("start_url_template").get<std::string>();
  p.extraction_code = m.at("extraction_code").get<std::string>();
  p.parsing_code = m.at("parsing_code").get<std::string>();
  p.pagination_code = opt_text(m, "pagination_code");
  p.notes = m.at("notes").get<std::string>();
  return p;
}

// Defaults are written out as well: a document holding just the three fields without a default
// comes back with six keys, among them operation_type "get_users" and a null pagination_code.
json GetUsersPlan::to_json() const {
  json m = json::object();
  m["operation_type"] = operation_type;
  m["start_url_template"] = start_url_template;
  m["extraction_code"] = extraction_code;
  m["parsing_code"] = parsing_code;
  m["pagination_code"] = opt_json(pagination_code);
  m["notes"] = notes;
  return m;
}

// ---- AddUserPlan

const Model& AddUserPlan::model() {
  // Three of the eleven fields have no default: start_url_template, email_input_selector and
  // submit_button_selector. The other selectors default to null, so code that reads the record has
  // to test them before use.
  static const Model m{
      "AddUserPlan",
      "Action plan for add_user operation (CREATE).\n"
      "\n"
      "Defines the steps to add or invite a user. No data extraction is needed.\n"
      "Outcome: {\"success\": true}, or {\"success\": false, \"error\": \"...\"}.",
      {
          text_default("operation_type", "add_user", "Operation type identifier"),
          text("start_url_template", "Starting URL"),
          optional_text("add_button_selector",
                        "CSS selector for button to open add/invite form (if separate modal/page)"),
          text("email_input_selector", "CSS selector for email input field"),
          optional_text("role_selector", "CSS selector for role dropdown (optional)"),
          text("submit_button_selector", "CSS selector for submit/invite button"),
          optional_text("success_indicator_selector", "CSS selector for success message or confirmation"),
          optional_text("success_text_contains", "Text that should appear in success message"),
          optional_text("error_indicator_selector", "CSS selector for error message"),
          whole_default("wait_after_submit_seconds", 2, "Seconds to wait after submit"),
          text_default("notes", "", "Additional notes"),
      }};
  return m;
}

AddUserPlan AddUserPlan::validate(const json& data) {
  const json m = model().validate(data);
  AddUserPlan p;
  p.operation_type = m.at("operation_type").get<std::string>();
  p.start_url_template = m.at("start_url_template").get<std::string>();
  p.add_button_selector = opt_text(m, "add_button_selector");
  p.email_input_selector = m.at("email_input_selector").get<std::string>();
  p.role_selector = opt_text(m, "role_selector");
  p.submit_button_selector = m.at("submit_button_selector").get<std::string>();
  p.success_indicator_selector = opt_text(m, "success_indicator_selector");
  p.success_text_contains = opt_text(m, "success_text_contains");
  p.error_indicator_selector = opt_text(m, "error_indicator_selector");
  // Without the key in the document, the model's default of 2 arrives here. The member initialiser
  // in the header holds the same number; keep them equal, or a default-constructed plan and a
  // validated one would differ.
  p.wait_after_submit_seconds = m.at("wait_after_submit_seconds").get<long long>();
  p.notes = m.at("notes").get<std::string>();
  return p;
}

json AddUserPlan::to_json() const {
  json m = json::object();
  m["operation_type"] = operation_type;
  m["start_url_template"] = start_url_template;
  m["add_button_selector"] = opt_json(add_button_selector);
  m["email_input_selector"] = email_input_selector;
  m["role_selector"] = opt_json(role_selector);
  m["submit_button_selector"] = submit_button_selector;
  m["success_indicator_selector"] = opt_json(success_indicator_selector);
  m["success_text_contains"] = opt_json(success_text_contains);
  m["error_indicator_selector"] = opt_json(error_indicator_selector);
  m["wait_after_submit_seconds"] = wait_after_submit_seconds;
  m["notes"] = notes;
  return m;
}

// ---- RemoveUserPlan

const Model& RemoveUserPlan::model() {
  // Four of the twelve fields have no default: the start address and the row, email and delete
  // button selectors. has_confirmation_modal defaults to true while both modal selectors default
  // to null, so a reader of the record must expect the flag without the selectors. Taking the
  // address of PaginationConfig::model() completes that model before this one, so at exit this one
  // is destroyed first and its pointer does not dangle.
  static const Model m{
      "RemoveUserPlan",
      "Action plan for remove_user operation (DELETE).\n"
      "\n"
      "Defines how to find a user by email address and remove them.\n"
      "Outcome: {\"success\": true}, or {\"success\": false, \"error\": \"...\"}.",
      {
          text_default("operation_type", "remove_user", "Operation type identifier"),
          text("start_url_template", "Starting URL (usually users list page)"),
          text("row_selector", "CSS selector for user rows"),
          text("email_selector", "CSS selector for email field within row"),
          text("delete_button_selector", "CSS selector for delete/remove button within row"),
          Field{.name = "has_confirmation_modal",
                .kind = FieldKind::boolean,
                .default_value = json(true),
                .description = "Whether delete requires confirmation"},
          optional_text("confirmation_modal_selector", "CSS selector for confirmation modal"),
          optional_text("confirm_button_selector", "CSS selector for confirm button in modal"),
          optional_text("success_indicator_selector", "CSS selector for success message"),
          Field{.name = "pagination",
                .kind = FieldKind::model,
                .nullable = true,
                .default_value = json(nullptr),
                .description = "Pagination config if need to search across pages",
                .model = &PaginationConfig::model()},
          whole_default("wait_after_delete_seconds", 2, "Seconds to wait after deletion"),
          text_default("notes", "", "Additional notes"),
      }};
  return m;
}

RemoveUserPlan RemoveUserPlan::validate(const json& data) {
  const json m = model().validate(data);
  RemoveUserPlan p;
  p.operation_type = m.at("operation_type").get<std::string>();
  p.start_url_template = m.at("start_url_template").get<std::string>();
  p.row_selector = m.at("row_selector").get<std::string>();
  p.email_selector = m.at("email_selector").get<std::string>();
  p.delete_button_selector = m.at("delete_button_selector").get<std::string>();
  p.has_confirmation_modal = m.at("has_confirmation_modal").get<bool>();
  p.confirmation_modal_selector = opt_text(m, "confirmation_modal_selector");
  p.confirm_button_selector = opt_text(m, "confirm_button_selector");
  p.success_indicator_selector = opt_text(m, "success_indicator_selector");
  // Null leaves the member as nullopt, which is distinct from an object with has_pagination false.
  // An object goes straight to pagination_from_map(), which relies on the nested model having been
  // applied by the validate() call above: without its defaults, an object holding just
  // has_pagination would fail at the lookup of next_button_selector.
  if (const json& pg = m.at("pagination"); !pg.is_null()) p.pagination = pagination_from_map(pg);
  p.wait_after_delete_seconds = m.at("wait_after_delete_seconds").get<long long>();
  p.notes = m.at("notes").get<std::string>();
  return p;
}

json RemoveUserPlan::to_json() const {
  json m = json::object();
  m["operation_type"] = operation_type;
  m["start_url_template"] = start_url_template;
  m["row_selector"] = row_selector;
  m["email_selector"] = email_selector;
  m["delete_button_selector"] = delete_button_selector;
  m["has_confirmation_modal"] = has_confirmation_modal;
  m["confirmation_modal_selector"] = opt_json(confirmation_modal_selector);
  m["confirm_button_selector"] = opt_json(confirm_button_selector);
  m["success_indicator_selector"] = opt_json(success_indicator_selector);
  // Both branches must be json for the conditional to compile, hence json(nullptr).
  m["pagination"] = pagination ? pagination->to_json() : json(nullptr);
  m["wait_after_delete_seconds"] = wait_after_delete_seconds;
  m["notes"] = notes;
  return m;
}

}  // namespace vellumgrid::automation
