#pragma once
// Declarative data models: an ordered table of typed fields with defaults and
// descriptions, validation of a string-keyed JSON map, and the map form.
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace vellumgrid::common {

struct Model;

// Values are not converted between kinds: "2" is no integer, 1 is no boolean, 2.5 is no
// integer. A float holding a whole number (2.0) is accepted as an integer and stored as one.
enum class FieldKind {
  text,        // JSON string
  boolean,     // JSON true/false
  integer,     // JSON integer (whole number)
  number,      // JSON number (stored as a float)
  any,         // any JSON value
  map,         // JSON object, kept as given
  model,       // nested model (Field::model)
  model_list,  // list of nested models (Field::model)
};

struct Field {
  std::string name;
  FieldKind kind = FieldKind::text;
  bool nullable = false;                             // null accepted ("X or none")
  std::optional<json> default_value = std::nullopt;  // nullopt: required
  std::string description{};
  const Model* model = nullptr;  // for model / model_list
};

struct ValidationIssue {
  std::vector<std::variant<std::string, std::size_t>> loc;  // path to the value
  std::string type;                                          // "missing", "string_type", ...
  std::string msg;                                           // "Field required", ...
};

class ValidationError : public std::runtime_error {
public:
  ValidationError(std::string model_name, std::vector<ValidationIssue> issues);
  const std::string& model_name() const { return model_name_; }
  const std::vector<ValidationIssue>& issues() const { return issues_; }

private:
  std::string model_name_;
  std::vector<ValidationIssue> issues_;
};

struct Model {
  std::string name;
  std::string description;
  std::vector<Field> fields;

  // Validates a string-keyed map: undeclared keys are dropped, absent optional fields
  // take their defaults, null only where the field allows none, nested models are
  // validated. Returns the map form (every field in declaration order). Throws one
  // ValidationError naming every offending field.
  json validate(const json& data) const;
  const Field* field(const std::string& name) const;
};

}  // namespace vellumgrid::common
