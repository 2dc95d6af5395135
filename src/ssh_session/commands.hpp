#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::ssh_session {

// connect_ssh_session, send_ssh_session_input, disconnect_ssh_session.
void register_ssh_session_commands(CommandTable& table);

}  // namespace kalvenor::ssh_session
