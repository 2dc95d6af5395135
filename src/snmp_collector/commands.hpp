// The SNMP collection commands: one device's data, and the interface tables the topology view polls.
#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::snmp_collector {

void register_snmp_collector_commands(kalvenor::CommandTable& table);

}  // namespace kalvenor::snmp_collector
