#pragma once

#include <filesystem>
#include <functional>

#include "platform/dispatcher.hpp"

namespace kalvenor::document_parser {

// Whether a file (a real path) lies inside the knowledge vault this installation is bound to.
using VaultScope = std::function<bool(const std::filesystem::path& real)>;

// parse_document: only a file the operator picked in a dialog during this run or one inside the bound vault.
void register_document_parser_commands(CommandTable& table, VaultScope in_vault);

}  // namespace kalvenor::document_parser
