// The device commands over SSH: one command on one device, a file upload, one command on many addresses.
#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::ssh_executor {

void register_ssh_executor_commands(kalvenor::CommandTable& table);

}  // namespace kalvenor::ssh_executor
