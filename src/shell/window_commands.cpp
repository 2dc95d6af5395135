#include "shell/window_commands.hpp"

#include "platform/error_kinds.hpp"
#include "shell/app_identity.hpp"

namespace kalvenor::shell {

Result<void> show_main_window_from_app(WindowControl& windows) {
  if (!windows.exists(kMainWindowLabel)) return fail(error_kind("window.mainMissing"));
  auto minimized = windows.is_minimized(kMainWindowLabel);
  if (!minimized) return std::unexpected(minimized.error());
  if (*minimized) {
    if (auto done = windows.unminimize(kMainWindowLabel); !done) return done;
  }
  if (auto done = windows.show(kMainWindowLabel); !done) return done;
  return windows.set_focus(kMainWindowLabel);
}

void register_shell_commands(CommandTable& table, std::shared_ptr<WindowControl> windows) {
  table.async("show_main_window", {},
              [windows](const CallContext&) -> Result<void> { return show_main_window_from_app(*windows); });
}

}  // namespace kalvenor::shell
