// Who may start reachability work (the on-demand probes, the background monitors and the status feed) over which
// addresses. A caller holding "device.write", who may add any device, reaches any address; any other signed-in caller
// (a viewer, whose device page watches the devices it is shown) reaches only the addresses of the device inventory,
// so the core is no scanner for someone who may only look.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/reachability_monitor.hpp"
#include "platform/result.hpp"

namespace kalvenor::device_access {

inline constexpr std::string_view kReachAnyAddress = "device.write";

// The caller as the starter of what it may start, or the refusal: "请先登录后再操作。" signed out, the kind
// `outsideInventory` (naming the first such address) for an address outside the inventory without the permission.
// Reads the device list only for a caller without the permission (blocking: a file read).
Result<MonitorStarter> admit_reach(const std::vector<std::string>& addresses);

// The addresses (`ip`) of a device list, of whichever monitor's device record.
template <class Device>
std::vector<std::string> addresses_of(const std::vector<Device>& devices) {
  std::vector<std::string> addresses;
  addresses.reserve(devices.size());
  for (const auto& device : devices) addresses.push_back(device.ip);
  return addresses;
}

}  // namespace kalvenor::device_access
