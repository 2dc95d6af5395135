#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::ipam {

// The synchronous commands of the IP address store (ipam.db).
void register_ipam_commands(CommandTable& table);

}  // namespace kalvenor::ipam
