// sync_netbox and get_netbox_config: NetBox devices, cables and one device's configuration for the device page.
#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::netbox_sync {

void register_netbox_sync_commands(CommandTable& table);

}  // namespace kalvenor::netbox_sync
