// The commands of users, roles, sign-in and the audit trail.
#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::commercial {

void register_commercial_commands(kalvenor::CommandTable& table);

}  // namespace kalvenor::commercial
