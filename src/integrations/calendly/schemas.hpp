#pragma once
// Parameter and result models of the Calendly operations.
#include "common/model.hpp"

namespace vellumgrid::integrations::calendly {

// Input of "calendly_remove_user": the member to remove, by e-mail address.
extern const common::Model CalendlyRemoveUserFields;
// Input of "calendly_change_role": the member and the role to give them.
extern const common::Model CalendlyChangeRoleFields;
// Outputs: whether the run succeeded and, when it did not, why.
extern const common::Model CalendlyRemoveUserResult;
extern const common::Model CalendlyChangeRoleResult;

}  // namespace vellumgrid::integrations::calendly
