// The on-demand probe commands: one host, and many hosts with a bound on probes in flight.
#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::device_probe {

void register_device_probe_commands(kalvenor::CommandTable& table);

}  // namespace kalvenor::device_probe
