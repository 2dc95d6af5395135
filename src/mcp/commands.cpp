#include "mcp/commands.hpp"

#include "device_access/device_command.hpp"
#include "mcp/mcp.hpp"

namespace kalvenor::mcp {

namespace {

// The model call and the store reads block, so the request runs as one job of the HTTP share of the pool.
Result<McpResponse> mcp_call_command(std::string module_id, McpRequest request) {
  return device_access::await_blocking_job(BlockingFamily::Http,
                                           [module_id = std::move(module_id), request = std::move(request)]() {
                                             return mcp_call(module_id, request, production_services());
                                           });
}

}  // namespace

void register_mcp_commands(CommandTable& table) { table.async("mcp_call", {"moduleId", "request"}, mcp_call_command); }

}  // namespace kalvenor::mcp
