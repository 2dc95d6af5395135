#include "device_access/device_command.hpp"

#include "commercial/commercial.hpp"

namespace kalvenor::device_access {

Result<void> admit(std::string_view permission, const std::optional<AuditEntry>& audit) {
  if (auto session = commercial::require_permission(permission); !session) return std::unexpected(session.error());
  if (audit) (void)commercial::record_audit("system", audit->action, audit->target, audit->detail);
  return {};
}

}  // namespace kalvenor::device_access
