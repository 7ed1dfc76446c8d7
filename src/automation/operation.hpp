#pragma once
// Operations and the process-wide registry from operation key to operation.
#include <map>
#include <stdexcept>
#include <string>

#include "automation/workflow.hpp"
#include "common/model.hpp"

namespace vellumgrid::automation {

// Immutable once built: the members are const.
struct Operation {
  const std::string operation_key;
  const IWorkflow workflow;
  const common::Model* const input_params_schema = nullptr;
  const common::Model* const expected_output_schema = nullptr;
};

// The key-lookup failure of get_operation.
class OperationNotFound : public std::out_of_range {
public:
  using std::out_of_range::out_of_range;
};

std::map<std::string, Operation>& OPERATION_REGISTRY();

// First registration of a key wins; later ones are dropped silently.
void register_operation(Operation operation);
// The registered record itself; OperationNotFound("Operation not found: " + key).
const Operation& get_operation(const std::string& operation_key);
void clear_registry();

}  // namespace vellumgrid::automation
