/*
 * Checks that operations are looked up by exact key in one process-wide registry and that
 * workflows are coroutines which receive their context and parameters by value. Registry tests
 * register operations whose workflow reports a name, then look the key up and run the workflow to
 * see which registration was kept. The registry is shared state, so those tests start and end with
 * it cleared. Workflows run to completion on a private io_context inside the calling thread.
 */
#include "automation/operation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <type_traits>

using namespace vellumgrid::automation;
using vellumgrid::common::json;
using vellumgrid::common::Model;

namespace {

// A workflow whose output names it, so a test can tell which one is registered.
IWorkflow named_workflow(std::string name) {
  // The coroutine reads name through the lambda object, not from its own frame, so the IWorkflow
  // must stay alive until the coroutine has finished.
  return [name](WorkflowContext, std::optional<json>) -> boost::asio::awaitable<WorkflowResult> {
    co_return WorkflowResult{.success = true, .output = {{"by", name}}};
  };
}

// co_spawn only queues the coroutine. io.run() executes it on this thread and returns when no work
// is left, after which get() yields the result or rethrows the workflow's exception. Calling get()
// first would block forever, because no other thread runs io.
WorkflowResult run(const IWorkflow& workflow, WorkflowContext context = {}, std::optional<json> params = {}) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, workflow(std::move(context), std::move(params)), boost::asio::use_future);
  io.run();
  return future.get();
}

// Operations keep pointers to their models, so these must outlive the registered records; the
// tests compare addresses.
const Model kInput{"Input", "input model", {}};
const Model kOutput{"Output", "output model", {}};

class RegistryTest : public ::testing::Test {
protected:
  // Because the first registration of a key wins, an entry left by another test would shadow the
  // one registered here.
  void SetUp() override { clear_registry(); }
  void TearDown() override { clear_registry(); }
};

std::string not_found_message(const std::string& key) {
  try {
    get_operation(key);
  } catch (const OperationNotFound& e) {
    return e.what();
  }
  // Reached only when the lookup succeeds, so a found key cannot be mistaken for an error message.
  return "(found)";
}

}  // namespace

// Operations are immutable once built.
static_assert(!std::is_copy_assignable_v<Operation>);
static_assert(!std::is_move_assignable_v<Operation>);
static_assert(std::is_base_of_v<std::out_of_range, OperationNotFound>);

TEST_F(RegistryTest, FirstRegistrationOfAKeyWins) {
  register_operation(Operation{"calendly_remove_user", named_workflow("first"), &kInput, &kOutput});
  // The second record differs in its workflow and both models, so a replacement of any part would
  // show in the checks below.
  register_operation(Operation{"calendly_remove_user", named_workflow("second"), nullptr, nullptr});
  ASSERT_EQ(OPERATION_REGISTRY().size(), 1u);
  const Operation& op = get_operation("calendly_remove_user");
  EXPECT_EQ(op.input_params_schema, &kInput);
  EXPECT_EQ(op.expected_output_schema, &kOutput);
  EXPECT_EQ(run(op.workflow).output["by"], "first");
  // The registered record itself, not a copy.
  EXPECT_EQ(&op, &get_operation("calendly_remove_user"));
  EXPECT_EQ(&op, &OPERATION_REGISTRY().at("calendly_remove_user"));
}

TEST_F(RegistryTest, UnknownKeysFailWithTheKeyInTheMessage) {
  EXPECT_EQ(not_found_message("openai_get_users"), "Operation not found: openai_get_users");
  EXPECT_EQ(not_found_message(""), "Operation not found: ");

  register_operation(Operation{"openai_delete_user", named_workflow("x")});
  // Keys match exactly: no case folding, no trimming.
  for (const char* key : {"OpenAI_delete_user", " openai_delete_user", "openai_delete_user ", "openai_delete"}) {
    EXPECT_EQ(not_found_message(key), std::string("Operation not found: ") + key);
  }
  EXPECT_NO_THROW(get_operation("openai_delete_user"));

  clear_registry();
  EXPECT_EQ(not_found_message("openai_delete_user"), "Operation not found: openai_delete_user");
  // Clearing also frees the key, so this registration takes effect although the same key was
  // registered before.
  register_operation(Operation{"openai_delete_user", named_workflow("again")});
  EXPECT_EQ(run(get_operation("openai_delete_user").workflow).output["by"], "again");
}

TEST_F(RegistryTest, OperationBuiltFromKeyAndWorkflowHasNoModels) {
  const Operation op{"calendly_change_role", named_workflow("w")};
  EXPECT_EQ(op.input_params_schema, nullptr);
  EXPECT_EQ(op.expected_output_schema, nullptr);
}

TEST(WorkflowContract, RecordDefaultsAndEquality) {
  const WorkflowResult result{.success = false, .output = json::object()};
  EXPECT_FALSE(result.error.has_value());

  const WorkflowContext context{.connection_info = {"", "calendly"}};
  EXPECT_EQ(context.browser, nullptr);
  EXPECT_FALSE(context.artifact_dir.has_value());
  EXPECT_EQ(context.connection_info.default_url, "");

  EXPECT_EQ((ConnectionInfo{"http://127.0.0.1/a", "calendly"}), (ConnectionInfo{"http://127.0.0.1/a", "calendly"}));
  EXPECT_NE((ConnectionInfo{"http://127.0.0.1/a", "calendly"}), (ConnectionInfo{"http://127.0.0.1/a", "openai"}));

  // A workflow gets the context and parameters it was awaited with.
  const IWorkflow echo = [](WorkflowContext ctx, std::optional<json> params) -> boost::asio::awaitable<WorkflowResult> {
    co_return WorkflowResult{.success = true,
                             .output = {{"url", ctx.connection_info.default_url}, {"params", params.value_or(nullptr)}}};
  };
  const auto out = run(echo, WorkflowContext{.connection_info = {"http://127.0.0.1/x", "calendly"}},
                       json{{"email", "a@b.c"}});
  EXPECT_EQ(out.output.dump(), R"({"url":"http://127.0.0.1/x","params":{"email":"a@b.c"}})");
  // Without parameters the optional is empty, and value_or(nullptr) in the echo workflow turns
  // that into a JSON null.
  EXPECT_EQ(run(echo).output["params"], nullptr);
}
