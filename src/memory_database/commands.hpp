#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor {

// The synchronous commands of the agent store (memory.db).
void register_memory_database_commands(CommandTable& table);

}  // namespace kalvenor
