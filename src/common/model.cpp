/*
 * Checks a JSON object against a Model's table of fields and builds a fresh object from it.
 * Model::validate starts the walk, validate_model goes through the declared fields, and
 * validate_value checks each present value, calling back into validate_model for nested models.
 * They all append to one shared issue list, so a single pass gathers the problems at every depth.
 * The built object is returned only when that list stays empty; otherwise one ValidationError
 * carries the list.
 */
#include "common/model.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace vellumgrid::common {
namespace {

using Loc = std::vector<std::variant<std::string, std::size_t>>;

// Joins the path with dots, list positions as plain numbers: {"items", 2, "name"} becomes
// "items.2.name". An empty path, used for the top-level value, gives an empty text, and
// build_message then writes no path line.
std::string loc_text(const Loc& loc) {
  std::string out;
  for (const auto& part : loc) {
    if (!out.empty()) out += '.';
    if (const auto* s = std::get_if<std::string>(&part)) {
      out += *s;
    } else {
      out += std::to_string(std::get<std::size_t>(part));
    }
  }
  return out;
}

std::string build_message(const std::string& model_name, const std::vector<ValidationIssue>& issues) {
  std::string out = std::to_string(issues.size()) +
                    (issues.size() == 1 ? " validation error for " : " validation errors for ") + model_name;
  for (const auto& issue : issues) {
    const std::string where = loc_text(issue.loc);
    if (!where.empty()) out += "\n" + where;
    out += "\n  " + issue.msg;
  }
  return out;
}

void add_issue(std::vector<ValidationIssue>& issues, const Loc& loc, std::string type, std::string msg) {
  issues.push_back(ValidationIssue{loc, std::move(type), std::move(msg)});
}

Loc child(const Loc& loc, std::variant<std::string, std::size_t> part) {
  Loc out = loc;
  out.push_back(std::move(part));
  return out;
}

void validate_model(const Model& model, const json& data, const Loc& loc, json& out,
                    std::vector<ValidationIssue>& issues);

// Checks one present value against its field; on success writes the stored value to `out`.
void validate_value(const Field& field, const json& value, const Loc& loc, json& out,
                    std::vector<ValidationIssue>& issues) {
  // Null is settled before the switch, so a null in a field that allows none goes on to its kind's
  // check and is reported as a wrong type.
  if (value.is_null() && (field.nullable || field.kind == FieldKind::any)) {
    out = nullptr;
    return;
  }
  switch (field.kind) {
    case FieldKind::text:
      if (value.is_string()) {
        out = value;
      } else {
        add_issue(issues, loc, "string_type", "Input should be a valid string");
      }
      return;
    case FieldKind::boolean:
      // Only JSON true/false: 1, 0 and "true" are not booleans here.
      if (value.is_boolean()) {
        out = value;
      } else {
        add_issue(issues, loc, "bool_type", "Input should be a valid boolean");
      }
      return;
    case FieldKind::integer:
      // JSON integers, and floats holding an exact whole number (2.0 is 2); never booleans
      // or texts.
      if (value.is_number_integer()) {
        out = value;
      } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // NaN differs from itself and so is caught here; an infinity equals its own truncation and
        // goes on to the range test.
        if (std::trunc(d) != d) {
          add_issue(issues, loc, "int_from_float",
                    "Input should be a valid integer, got a number with a fractional part");
        } else if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
          add_issue(issues, loc, "int_type", "Input should be a valid integer");
        } else {
          // The cast is defined only for values that fit: -2^63 does, while 2^63 is one past the
          // largest int64 and was turned away above.
          out = static_cast<std::int64_t>(d);
        }
      } else {
        add_issue(issues, loc, "int_type", "Input should be a valid integer");
      }
      return;
    case FieldKind::number:
      if (value.is_number()) {
        out = value.get<double>();
      } else {
        add_issue(issues, loc, "float_type", "Input should be a valid number");
      }
      return;
    case FieldKind::any:
      out = value;
      return;
    case FieldKind::map:
      if (value.is_object()) {
        out = value;
      } else {
        add_issue(issues, loc, "dict_type", "Input should be a valid dictionary");
      }
      return;
    case FieldKind::model:
      // A table without its nested model is a programming error, so it leaves at once as
      // logic_error instead of joining the issues.
      if (field.model == nullptr) throw std::logic_error("model field without a model: " + field.name);
      if (value.is_object()) {
        json nested = json::object();
        validate_model(*field.model, value, loc, nested, issues);
        out = std::move(nested);
      } else {
        add_issue(issues, loc, "model_type",
                  "Input should be a valid dictionary or instance of " + field.model->name);
      }
      return;
    case FieldKind::model_list:
      if (field.model == nullptr) throw std::logic_error("model list field without a model: " + field.name);
      if (value.is_array()) {
        json list = json::array();
        for (std::size_t i = 0; i < value.size(); ++i) {
          // The path takes the input position, so a bad third item is reported at index 2. Bad
          // items are not appended, but the recorded issue keeps the shortened list from being
          // returned.
          const Loc item_loc = child(loc, i);
          if (value[i].is_object()) {
            json nested = json::object();
            validate_model(*field.model, value[i], item_loc, nested, issues);
            list.push_back(std::move(nested));
          } else {
            add_issue(issues, item_loc, "model_type",
                      "Input should be a valid dictionary or instance of " + field.model->name);
          }
        }
        out = std::move(list);
      } else {
        add_issue(issues, loc, "list_type", "Input should be a valid list");
      }
      return;
  }
}

void validate_model(const Model& model, const json& data, const Loc& loc, json& out,
                    std::vector<ValidationIssue>& issues) {
  for (const Field& field : model.fields) {
    const Loc field_loc = child(loc, field.name);
    const auto it = data.find(field.name);
    if (it == data.end()) {
      if (field.default_value) {
        // The default is copied in without being checked against the field's kind.
        out[field.name] = *field.default_value;
      } else {
        add_issue(issues, field_loc, "missing", "Field required");
      }
      continue;
    }
    json stored;
    validate_value(field, *it, field_loc, stored, issues);
    // After a failed check this stores null or an incomplete nested value; the recorded issue
    // keeps it from reaching the caller.
    out[field.name] = std::move(stored);
  }
  // Keys that no field declares are not copied: they reach neither the record nor its map form.
}

}  // namespace

// The base class is initialised first, so the message is built from both arguments before they are
// moved into the members.
ValidationError::ValidationError(std::string model_name, std::vector<ValidationIssue> issues)
    : std::runtime_error(build_message(model_name, issues)),
      model_name_(std::move(model_name)),
      issues_(std::move(issues)) {}

json Model::validate(const json& data) const {
  std::vector<ValidationIssue> issues;
  if (!data.is_object()) {
    add_issue(issues, {}, "model_type", "Input should be a valid dictionary or instance of " + name);
    throw ValidationError(name, std::move(issues));
  }
  json out = json::object();
  validate_model(*this, data, {}, out, issues);
  if (!issues.empty()) throw ValidationError(name, std::move(issues));
  return out;
}

// The pointer refers into fields, so it holds only until that vector changes. Null means no such
// name, and the first of duplicates wins.
const Field* Model::field(const std::string& field_name) const {
  for (const Field& f : fields) {
    if (f.name == field_name) return &f;
  }
  return nullptr;
}

}  // namespace vellumgrid::common
