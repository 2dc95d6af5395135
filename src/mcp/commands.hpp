// mcp_call: the workbench module dispatcher as an asynchronous command.
#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::mcp {

void register_mcp_commands(kalvenor::CommandTable& table);

}  // namespace kalvenor::mcp
