// The tool gateway: an agent run announces an action; approval modes record a pending approval and hand it back,
// "automatic" (the approval mode of an action that needs none) lets the action pass at once, and any other mode is
// refused.
#include <fmt/format.h>

#include "memory_database/memory_store.hpp"
#include "memory_database/store_support.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::memory_database {

namespace {

bool asks_for_approval(const std::string& mode) { return mode == "approval_read" || mode == "approval_write"; }
bool passes_at_once(const std::string& mode) { return mode == "automatic"; }

}  // namespace

Result<AgentToolGatewayResult> execute_tool(const AgentToolGatewayRequest& request) {
  MEMORY_TRY(store, MemoryDatabase::open());
  if (passes_at_once(request.mode)) return AgentToolGatewayResult{true, request.mode, std::nullopt};
  // A mistyped mode must not slip through as an action that needs no approval.
  if (!asks_for_approval(request.mode)) {
    return fail(error_kind("memory.unsupportedMode"), {{"mode", request.mode}});
  }

  std::int64_t now = now_millis();
  AgentApprovalCreatePayload approval{fmt::format("approval_{}_{}", now, request.task_id),
                                      request.run_id,
                                      request.task_id,
                                      request.title,
                                      request.description,
                                      "pending",
                                      request.risk_level,
                                      request.action_type,
                                      request.payload_json.value_or("{}")};
  MEMORY_TRY(created, create_agent_approval(*store, approval));
  MEMORY_TRY(stored, get_agent_approval(*store, approval.approval_id));
  return AgentToolGatewayResult{true, request.mode, std::move(*stored)};
}

}  // namespace kalvenor::memory_database
