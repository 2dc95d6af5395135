#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::telnet_session {

// execute_single_telnet, connect_telnet_session, send_telnet_session_input, disconnect_telnet_session.
void register_telnet_session_commands(CommandTable& table);

}  // namespace kalvenor::telnet_session
