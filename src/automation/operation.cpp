#include "automation/operation.hpp"

namespace vellumgrid::automation {

std::map<std::string, Operation>& OPERATION_REGISTRY() {
  static std::map<std::string, Operation> registry;
  return registry;
}

void register_operation(Operation operation) {
  // try_emplace leaves an existing entry alone: the first registration of a key wins.
  auto& registry = OPERATION_REGISTRY();
  const std::string key = operation.operation_key;
  registry.try_emplace(key, std::move(operation));
}

const Operation& get_operation(const std::string& operation_key) {
  auto& registry = OPERATION_REGISTRY();
  const auto it = registry.find(operation_key);
  if (it == registry.end()) throw OperationNotFound("Operation not found: " + operation_key);
  return it->second;
}

void clear_registry() { OPERATION_REGISTRY().clear(); }

}  // namespace vellumgrid::automation
