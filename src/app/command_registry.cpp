#include "app/command_registry.hpp"

#include "commercial/commands.hpp"

namespace kalvenor {

std::shared_ptr<CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  commercial::register_commercial_commands(*table);
  return table;
}

}  // namespace kalvenor
