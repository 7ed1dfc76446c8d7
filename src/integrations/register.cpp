/*
 * Ties each Calendly operation name to its workflow and its input and output models, then hands it
 * to the operation registry.
 */
#include "integrations/register.hpp"

#include "automation/operation.hpp"
#include "integrations/calendly/schemas.hpp"
#include "integrations/calendly/workflows.hpp"

namespace vellumgrid::integrations {

void register_all_operations() {
  using automation::Operation;
  using automation::register_operation;
  namespace cal = calendly;
  // The input model comes before the output model; both are passed by address.
  register_operation(Operation{"calendly_remove_user", cal::calendly_remove_user_workflow,
                               &cal::CalendlyRemoveUserFields, &cal::CalendlyRemoveUserResult});
  register_operation(Operation{"calendly_change_role", cal::calendly_change_role_workflow,
                               &cal::CalendlyChangeRoleFields, &cal::CalendlyChangeRoleResult});
}

}  // namespace vellumgrid::integrations
