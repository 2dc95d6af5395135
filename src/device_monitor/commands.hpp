// start_device_monitor: a background monitor over a list of addresses, observable through its log.
#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::device_monitor {

void register_device_monitor_commands(kalvenor::CommandTable& table);

}  // namespace kalvenor::device_monitor
