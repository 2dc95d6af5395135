#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::ipam {

// The commands of the IP address store (ipam.db) and of its external sources.
void register_ipam_commands(CommandTable& table);

}  // namespace kalvenor::ipam
