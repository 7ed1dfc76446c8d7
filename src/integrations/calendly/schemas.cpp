/*
 * Builds the parameter and result models of the two Calendly operations as namespace-scope
 * constants, with the fields they share coming from two helpers so that both operations describe
 * them alike.
 */
#include "integrations/calendly/schemas.hpp"

namespace vellumgrid::integrations::calendly {

using common::Field;
using common::FieldKind;
using common::json;

namespace {

Field email_field() {
  // The kind only says text; read_email in workflows.cpp further demands one whole address.
  return Field{"email", FieldKind::text, false, std::nullopt,
               "E-mail address of the Calendly member, as the admin users list shows it"};
}

// `what` is spliced into both descriptions: "removal" gives "Whether the removal succeeded".
std::vector<Field> result_fields(const std::string& what) {
  // model_result fills these same two keys before validating, so rename them in both places.
  return {
      Field{"success", FieldKind::boolean, false, std::nullopt, "Whether the " + what + " succeeded"},
      Field{"error", FieldKind::text, true, json(nullptr), "Why the " + what + " failed; null on success"},
  };
}

}  // namespace

// The header's extern gives this const external linkage; without it workflows.cpp could not link
// to it.
const common::Model CalendlyRemoveUserFields{
    "CalendlyRemoveUserFields",
    "Parameters for removing a member from the Calendly organization",
    {email_field()},
};

const common::Model CalendlyChangeRoleFields{
    "CalendlyChangeRoleFields",
    "Parameters for changing a Calendly member's role",
    {email_field(),
     Field{"role", FieldKind::text, false, std::nullopt,
           "Name of the new role as the console's role picker lists it (any letter case)"}},
};

const common::Model CalendlyRemoveUserResult{
    "CalendlyRemoveUserResult",
    "Outcome of removing a member from the Calendly organization",
    result_fields("removal"),
};

const common::Model CalendlyChangeRoleResult{
    "CalendlyChangeRoleResult",
    "Outcome of changing a Calendly member's role",
    result_fields("role change"),
};

}  // namespace vellumgrid::integrations::calendly
