#include "app/command_registry.hpp"

namespace kalvenor {

std::shared_ptr<CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  return table;
}

}  // namespace kalvenor
