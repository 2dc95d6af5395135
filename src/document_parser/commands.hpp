#pragma once

#include <functional>
#include <vector>

#include "platform/dispatcher.hpp"
#include "platform/picked_paths.hpp"

namespace kalvenor::document_parser {

// Whether a held folder (given with the folders up from it, `folders_up_from`) lies inside the knowledge vault this
// installation is bound to.
using VaultScope = std::function<bool(const std::vector<FolderId>& above)>;

// parse_document: only a file the operator picked in a dialog during this run or one inside the bound vault.
void register_document_parser_commands(CommandTable& table, VaultScope in_vault);

}  // namespace kalvenor::document_parser
