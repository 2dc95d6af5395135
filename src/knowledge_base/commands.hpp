#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::knowledge_base {

// The synchronous commands of the knowledge store, its task table and the vault settings.
void register_knowledge_base_commands(CommandTable& table);

}  // namespace kalvenor::knowledge_base
