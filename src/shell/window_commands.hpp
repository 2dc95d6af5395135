// The shell's own command `show_main_window` and the routine it shares with the tray.
#pragma once

#include <memory>

#include "platform/dispatcher.hpp"
#include "shell/desktop_port.hpp"

namespace kalvenor::shell {

// Brings the window "main" to the front: un-minimises it when needed, shows it and gives it the focus.
Result<void> show_main_window_from_app(WindowControl& windows);

void register_shell_commands(CommandTable& table, std::shared_ptr<WindowControl> windows);

}  // namespace kalvenor::shell
