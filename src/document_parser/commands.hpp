#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::document_parser {

// parse_document
void register_document_parser_commands(CommandTable& table);

}  // namespace kalvenor::document_parser
