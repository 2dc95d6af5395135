#pragma once

#include <filesystem>

#include "platform/dispatcher.hpp"

namespace kalvenor::knowledge_base {

// The synchronous commands of the knowledge store, its task table and the vault settings.
void register_knowledge_base_commands(CommandTable& table);

// Whether `real` (a real path) lies inside the bound vault folder; false while none is bound.
bool is_inside_bound_vault(const std::filesystem::path& real);

}  // namespace kalvenor::knowledge_base
