#include "device_access/reach_admission.hpp"

#include <algorithm>

#include "commercial/commercial.hpp"
#include "device_credentials/device_store.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::device_access {

Result<MonitorStarter> admit_reach(const std::vector<std::string>& addresses) {
  const auto current = commercial::current_session();
  if (!current) return fail(error_kind("signInFirst"));
  MonitorStarter starter{current->user_id,
                         std::ranges::find(current->permissions, kReachAnyAddress) != current->permissions.end()};
  if (starter.operates || addresses.empty()) return starter;
  auto inventory = device_credentials::inventory_addresses();
  if (!inventory) return std::unexpected(inventory.error());
  for (const auto& address : addresses) {
    if (!inventory->contains(address)) return fail(error_kind("outsideInventory"), {{"address", address}});
  }
  return starter;
}

}  // namespace kalvenor::device_access
