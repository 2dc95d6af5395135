// start_websocket_monitor: the loopback status feed of the device page.
#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::websocket_server {

void register_websocket_server_commands(kalvenor::CommandTable& table);

}  // namespace kalvenor::websocket_server
