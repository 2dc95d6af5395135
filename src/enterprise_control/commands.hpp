// The master service's commands.
#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::enterprise_control {

void register_enterprise_control_commands(kalvenor::CommandTable& table);

}  // namespace kalvenor::enterprise_control
