// start_smart_monitor: a background monitor by one probe method, observable through its log.
#pragma once

#include "platform/dispatcher.hpp"
#include "platform/reachability_monitor.hpp"

namespace kalvenor::smart_monitor {

void register_smart_monitor_commands(kalvenor::CommandTable& table);

// The services started by start_smart_monitor.
RunningMonitors& smart_monitors();

}  // namespace kalvenor::smart_monitor
