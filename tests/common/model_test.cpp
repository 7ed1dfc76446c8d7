/*
 * Exercises schema validation with two fixture models, one nested in the other. A Model holds an
 * ordered list of Field entries; validate() takes a json value and returns a new record in that
 * order, or throws a ValidationError that lists the issues found. Tests compare the record's dump,
 * or the issues flattened to short strings by issue_locs. The fixtures are constant statics shared
 * by the tests, so no test may depend on changing them.
 */
#include "common/model.hpp"

#include <gtest/gtest.h>

using vellumgrid::common::Field;
using vellumgrid::common::FieldKind;
using vellumgrid::common::json;
using vellumgrid::common::Model;
using vellumgrid::common::ValidationError;

namespace {

// The flag has no default and is therefore required. The label separates two cases: left out it
// becomes "dflt", while an explicit null is kept as null. The model is static because sample_model
// stores its address.
const Model& child_model() {
  static const Model m{"Child",
                       "A nested record.",
                       {
                           Field{.name = "flag", .kind = FieldKind::boolean, .description = "required flag"},
                           Field{.name = "label",
                                 .kind = FieldKind::text,
                                 .nullable = true,
                                 .default_value = json("dflt"),
                                 .description = "label"},
                       }};
  return m;
}

// One field of every kind, required and optional, nullable and not.
const Model& sample_model() {
  // Building this model calls child_model(), so the child is complete first and, as statics are
  // destroyed in reverse order, outlives the pointers held here.
  static const Model m{
      "Sample",
      "A record with one field of every kind.",
      {
          Field{.name = "text", .kind = FieldKind::text, .description = "required text"},
          Field{.name = "maybe_text",
                .kind = FieldKind::text,
                .nullable = true,
                .default_value = json(nullptr),
                .description = "text or none"},
          Field{.name = "flag", .kind = FieldKind::boolean, .default_value = json(true), .description = "flag"},
          Field{.name = "count", .kind = FieldKind::integer, .default_value = json(2), .description = "whole"},
          Field{.name = "ratio", .kind = FieldKind::number, .default_value = json(0.5), .description = "number"},
          Field{.name = "anything", .kind = FieldKind::any, .default_value = json(nullptr), .description = "any"},
          Field{.name = "extra",
                .kind = FieldKind::map,
                .default_value = json::object({{"k", 1}}),
                .description = "map"},
          Field{.name = "child",
                .kind = FieldKind::model,
                .nullable = true,
                .default_value = json(nullptr),
                .description = "nested",
                .model = &child_model()},
          Field{.name = "children",
                .kind = FieldKind::model_list,
                .default_value = json::array(),
                .description = "nested list",
                .model = &child_model()},
      }};
  return m;
}

// Flattens each issue to path:type so that a whole error can be compared as a list of strings. The
// path parts "children", 1 and "flag" with type bool_type become "children.1.flag:bool_type".
// Order is kept, so the comparisons also check the order of reporting.
std::vector<std::string> issue_locs(const ValidationError& e) {
  std::vector<std::string> out;
  for (const auto& issue : e.issues()) {
    std::string loc;
    for (const auto& part : issue.loc) {
      if (!loc.empty()) loc += ".";
      // A part is either a field name or a list index. std::get throws if a part holds anything
      // else.
      if (const auto* s = std::get_if<std::string>(&part)) {
        loc += *s;
      } else {
        loc += std::to_string(std::get<std::size_t>(part));
      }
    }
    out.push_back(loc + ":" + issue.type);
  }
  return out;
}

}  // namespace

TEST(ModelValidate, MapFormFollowsDeclarationOrderWithDefaultsAndDropsUndeclaredKeys) {
  // Keys given in another order, plus keys no field declares.
  const json data = json::parse(R"({"version": 3, "count": 7, "text": "hello", "zzz": null})");
  // The data gives count before text, yet text comes out first, because the schema sets the order.
  const json out = sample_model().validate(data);
  EXPECT_EQ(out.dump(),
            R"({"text":"hello","maybe_text":null,"flag":true,"count":7,"ratio":0.5,"anything":null,)"
            R"("extra":{"k":1},"child":null,"children":[]})");
}

TEST(ModelValidate, NestedModelsGetTheirOwnDefaultsInOrder) {
  // The child leaves out its label and gets "dflt"; the list entry passes null and keeps it. The
  // undeclared junk key is dropped at the nested level too.
  const json out = sample_model().validate(
      json::parse(R"({"text": "", "child": {"flag": false, "junk": 1}, "children": [{"label": null, "flag": true}]})"));
  EXPECT_EQ(out["child"].dump(), R"({"flag":false,"label":"dflt"})");
  EXPECT_EQ(out["children"].dump(), R"([{"flag":true,"label":null}])");
}

TEST(ModelValidate, ValuesOfEachKind) {
  struct Case {
    const char* field;
    const char* value;       // JSON
    const char* stored;      // JSON of the stored value, or nullptr when rejected
    const char* error_type;  // when rejected
  };
  // Values are not converted across types: 1 is no boolean, true is no integer and "2" is no
  // number. The exceptions are numeric: 2.0 is stored as the integer 2 and 3 as the float 3.0. A
  // fraction such as 2.5 has its own error type, whereas 1e300, which is whole but beyond 64 bits,
  // reports int_type.
  const Case cases[] = {
      {"text", R"("x")", R"("x")", nullptr},
      {"text", "1", nullptr, "string_type"},
      {"text", "true", nullptr, "string_type"},
      {"text", "null", nullptr, "string_type"},
      {"maybe_text", "null", "null", nullptr},
      {"maybe_text", "[]", nullptr, "string_type"},
      {"flag", "false", "false", nullptr},
      {"flag", "1", nullptr, "bool_type"},
      {"flag", R"("true")", nullptr, "bool_type"},
      {"flag", "null", nullptr, "bool_type"},
      {"count", "-4", "-4", nullptr},
      {"count", "2.0", "2", nullptr},
      {"count", "2.5", nullptr, "int_from_float"},
      {"count", "true", nullptr, "int_type"},
      {"count", R"("2")", nullptr, "int_type"},
      {"count", "null", nullptr, "int_type"},
      {"count", "1e300", nullptr, "int_type"},
      {"ratio", "3", "3.0", nullptr},
      {"ratio", "1.25", "1.25", nullptr},
      {"ratio", "false", nullptr, "float_type"},
      {"ratio", R"("1.5")", nullptr, "float_type"},
      {"anything", "null", "null", nullptr},
      {"anything", R"([1,{"a":"b"}])", R"([1,{"a":"b"}])", nullptr},
      {"extra", "{}", "{}", nullptr},
      {"extra", "[]", nullptr, "dict_type"},
      {"child", "null", "null", nullptr},
      {"child", R"("x")", nullptr, "model_type"},
      {"children", "{}", nullptr, "list_type"},
      {"children", "null", nullptr, "list_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.value);
    // The text field is required, so it is filled first; otherwise rows for other fields would
    // also report text:missing. Rows that test text itself overwrite it.
    json data = {{"text", "t"}};
    data[c.field] = json::parse(c.value);
    if (c.stored != nullptr) {
      const json out = sample_model().validate(data);
      EXPECT_EQ(out[c.field].dump(), c.stored);
      // Confirms the number's type as well as its text: 2.0 given to count must be stored as an
      // integer, 3 given to ratio as a float.
      EXPECT_EQ(out[c.field].is_number_float(), json::parse(c.stored).is_number_float());
    } else {
      try {
        sample_model().validate(data);
        // Unlike FAIL, this does not return from the test, so the remaining rows still run.
        ADD_FAILURE() << "accepted";
      } catch (const ValidationError& e) {
        // The list must hold exactly one issue, so a bad value may not cause a second report
        // elsewhere.
        EXPECT_EQ(issue_locs(e), std::vector<std::string>{std::string(c.field) + ":" + c.error_type});
      }
    }
  }
}

TEST(ModelValidate, OneErrorNamesEveryOffendingFieldWithItsLocation) {
  // Six faults at three depths: text is absent, count is a string, child lacks its flag and has a
  // numeric label, the second list entry has a string flag, and the third is no object. The first
  // list entry is valid and must add nothing.
  const json data = json::parse(R"({
    "count": "many",
    "child": {"label": 5},
    "children": [{"flag": true}, {"flag": "yes"}, 7]
  })");
  try {
    sample_model().validate(data);
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.model_name(), "Sample");
    // Issues follow the schema, not the input: text:missing comes first although count opens the
    // data. List positions count from 0.
    EXPECT_EQ(issue_locs(e), (std::vector<std::string>{"text:missing", "count:int_type", "child.flag:missing",
                                                       "child.label:string_type", "children.1.flag:bool_type",
                                                       "children.2:model_type"}));
    EXPECT_EQ(std::string(e.what()),
              "6 validation errors for Sample\n"
              "text\n  Field required\n"
              "count\n  Input should be a valid integer\n"
              "child.flag\n  Field required\n"
              "child.label\n  Input should be a valid string\n"
              "children.1.flag\n  Input should be a valid boolean\n"
              "children.2\n  Input should be a valid dictionary or instance of Child");
  }
}

TEST(ModelValidate, SingleErrorAndNonObjectInput) {
  try {
    child_model().validate(json::object());
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    // One issue takes the singular "error" in the heading, where the six above take the plural.
    EXPECT_EQ(std::string(e.what()), "1 validation error for Child\nflag\n  Field required");
  }
  for (const char* input : {"[]", "null", R"("x")", "3"}) {
    SCOPED_TRACE(input);
    try {
      child_model().validate(json::parse(input));
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      // A fault in the input itself has no path, so the message follows the heading directly,
      // without a location line.
      EXPECT_EQ(std::string(e.what()), "1 validation error for Child\n  Input should be a valid dictionary or "
                                       "instance of Child");
    }
  }
}

TEST(ModelValidate, DefaultsAreCopiesNotShared) {
  json first = sample_model().validate({{"text", "a"}});
  // Changes a value inside the map that came from the default. If the result shared that map with
  // the static model, the next validation would return 99.
  first["extra"]["k"] = 99;
  const json second = sample_model().validate({{"text", "b"}});
  EXPECT_EQ(second["extra"]["k"], 1);
}

TEST(ModelField, LooksUpByName) {
  // Asserted, not just expected, because the next line dereferences the pointer. A name that
  // matches no field gives nullptr, and case counts.
  ASSERT_NE(sample_model().field("count"), nullptr);
  EXPECT_EQ(sample_model().field("count")->kind, FieldKind::integer);
  EXPECT_EQ(sample_model().field("Count"), nullptr);
}
