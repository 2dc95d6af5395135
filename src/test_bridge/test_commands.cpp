#include "test_bridge/test_commands.hpp"

namespace kalvenor::test_bridge {

void register_test_commands(CommandTable& table) {
  table.sync("test_echo_value", {"value"}, [](json value) { return value; });
  table.async("test_fail_with", {"message"}, [](std::string message) -> Result<void> { return fail(message); });
  table.sync("test_emit_event", {"event", "payload"},
             [](const CallContext& ctx, std::string event, json payload) { ctx.emit(event, payload); });
}

}  // namespace kalvenor::test_bridge
