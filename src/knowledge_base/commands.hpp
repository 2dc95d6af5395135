#pragma once

#include <vector>

#include "platform/dispatcher.hpp"
#include "platform/picked_paths.hpp"

namespace kalvenor::knowledge_base {

// The synchronous commands of the knowledge store, its task table and the vault settings.
void register_knowledge_base_commands(CommandTable& table);

// Whether a held folder (given with the folders up from it) lies inside the bound vault folder, as that folder is
// now; false while none is bound, and while the bound folder is the data directory, lies inside it or holds it.
bool is_inside_bound_vault(const std::vector<FolderId>& above);

}  // namespace kalvenor::knowledge_base
