// The production command table: every module that owns commands registers them here, in one place.
#pragma once

#include <memory>

#include "platform/dispatcher.hpp"

namespace kalvenor {

std::shared_ptr<CommandTable> build_command_table();

}  // namespace kalvenor
