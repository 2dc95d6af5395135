// start_simple_monitor: a background ICMP-only monitor, observable through its log.
#pragma once

#include "platform/dispatcher.hpp"
#include "platform/reachability_monitor.hpp"

namespace kalvenor::simple_monitor {

void register_simple_monitor_commands(kalvenor::CommandTable& table);

// The services started by start_simple_monitor.
RunningMonitors& simple_monitors();

}  // namespace kalvenor::simple_monitor
