// The tray icon: a way back to the hidden or minimised window and, besides closing the window, the only way
// to end the process.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "platform/result.hpp"
#include "shell/desktop_port.hpp"

namespace kalvenor::shell {

struct Tray {
  GtkWidget* menu = nullptr;  // "显示主窗口", "退出应用"
};

// Built once by the set-up step (main thread); lives as long as the process.
Result<Tray> create_tray(std::shared_ptr<WindowControl> windows);

}  // namespace kalvenor::shell
