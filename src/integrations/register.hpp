#pragma once
// Fills the operation registry with every operation this agent has a workflow for.

namespace vellumgrid::integrations {

// Registers "calendly_remove_user" and "calendly_change_role" with their input and
// output models. Operations without a workflow here stay unregistered, so the
// dispatcher reports them as unknown instead of claiming them.
void register_all_operations();

}  // namespace vellumgrid::integrations
