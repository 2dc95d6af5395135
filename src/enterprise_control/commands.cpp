#include "enterprise_control/commands.hpp"

#include <optional>

#include "commercial/commercial.hpp"
#include "enterprise_control/service.hpp"
#include "platform/record_reader.hpp"

namespace kalvenor::enterprise_control {

void register_enterprise_control_commands(CommandTable& table) {
  table.async("enterprise_control_start", {"port"},
              [](std::optional<Unsigned<std::uint16_t>> port) -> Result<EnterpriseControlStatus> {
                auto session = commercial::require_permission("settings.manage");
                if (!session) return std::unexpected(session.error());
                auto status = enterprise_control_start(port ? std::optional(port->value) : std::nullopt);
                if (status) (void)commercial::record_audit("system", "enterprise.master_start", "enterprise", {{"port", status->port}});
                return status;
              });
  table.async("enterprise_control_stop", {}, []() -> Result<EnterpriseControlStatus> {
    auto session = commercial::require_permission("settings.manage");
    if (!session) return std::unexpected(session.error());
    auto status = enterprise_control_stop();
    (void)commercial::record_audit("system", "enterprise.master_stop", "enterprise", json::object());
    return status;
  });
  table.sync("enterprise_control_status", {}, [] { return enterprise_control_status(); });
  table.async("get_default_master_address", {"port"}, [](std::optional<Unsigned<std::uint16_t>> port) {
    return get_default_master_address(port ? std::optional(port->value) : std::nullopt);
  });
}

}  // namespace kalvenor::enterprise_control
