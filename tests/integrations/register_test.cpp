// The agent registers exactly the operations it has workflows for, with their models.
#include <gtest/gtest.h>

#include "automation/operation.hpp"
#include "integrations/calendly/schemas.hpp"
#include "integrations/register.hpp"

namespace automation = vellumgrid::automation;
namespace cal = vellumgrid::integrations::calendly;
using vellumgrid::common::json;

// The registry is shared by the whole process, so it's cleared first: the exact count below would
// otherwise include whatever other tests had registered.
TEST(RegisterAllOperations, CalendlyOperationsWithTheirModels) {
  automation::clear_registry();
  vellumgrid::integrations::register_all_operations();
  EXPECT_EQ(automation::OPERATION_REGISTRY().size(), 2u);

  const auto& remove = automation::get_operation("calendly_remove_user");
  EXPECT_TRUE(static_cast<bool>(remove.workflow));
  // These checks compare addresses: the operation must refer to the shared model objects
  // themselves, and a copy with equal fields would fail.
  EXPECT_EQ(remove.input_params_schema, &cal::CalendlyRemoveUserFields);
  EXPECT_EQ(remove.expected_output_schema, &cal::CalendlyRemoveUserResult);

  const auto& change = automation::get_operation("calendly_change_role");
  EXPECT_TRUE(static_cast<bool>(change.workflow));
  EXPECT_EQ(change.input_params_schema, &cal::CalendlyChangeRoleFields);
  EXPECT_EQ(change.expected_output_schema, &cal::CalendlyChangeRoleResult);

  // No workflow here for other operations: the dispatcher must see them as unknown.
  EXPECT_THROW(automation::get_operation("openai_remove_user"), automation::OperationNotFound);
  // Leaves nothing registered for tests that run later in the same process.
  automation::clear_registry();
}

TEST(CalendlyModels, ParametersAndResults) {
  // The key "extra" is dropped without an error, while the next check shows that a missing role is
  // rejected.
  EXPECT_EQ(cal::CalendlyChangeRoleFields.validate({{"role", "Admin"}, {"email", "a@b.c"}, {"extra", 1}}),
            (json{{"email", "a@b.c"}, {"role", "Admin"}}));
  EXPECT_THROW(cal::CalendlyChangeRoleFields.validate({{"email", "a@b.c"}}), vellumgrid::common::ValidationError);
  // A null doesn't satisfy a required field, although the key is present.
  EXPECT_THROW(cal::CalendlyRemoveUserFields.validate({{"email", nullptr}}), vellumgrid::common::ValidationError);
  // The absent error is filled in as null, so callers can read the key on success too.
  EXPECT_EQ(cal::CalendlyRemoveUserResult.validate({{"success", true}}), (json{{"success", true}, {"error", nullptr}}));
  EXPECT_EQ(cal::CalendlyChangeRoleResult.validate({{"error", "x"}, {"success", false}}),
            (json{{"success", false}, {"error", "x"}}));
}
