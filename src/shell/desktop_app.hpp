// The application's start-up: shared state, the shell services, the command dispatcher, the compiled
// application context, the window "main", then the set-up step (data directory, legacy migration, tray), then
// the event loop.
#pragma once

#include <functional>
#include <memory>

#include "platform/dispatcher.hpp"
#include "shell/gtk_desktop.hpp"
#include "shell/tray.hpp"

namespace kalvenor::shell {

// What a desktop test may look at once the set-up step has ended.
struct DesktopSession {
  std::shared_ptr<GtkDesktop> desktop;
  std::shared_ptr<Dispatcher> dispatcher;
  Tray tray;
};

struct DesktopOptions {
  // Runs on the main thread right after the set-up step.
  std::function<void(DesktopSession&)> after_setup;
};

// Settings WebKit reads from the environment when it starts its web process. The environment is only written
// here, so this runs before the program starts any thread; a value the user set stays.
void prepare_web_process_environment();

// Runs the application until its window has closed (status 0) or the tray's quit item is chosen (status 0);
// start-up failures end the process with status 101. Never returns: running commands are not waited for.
[[noreturn]] void run_desktop_app(int argc, char** argv, std::shared_ptr<CommandTable> table,
                                  DesktopOptions options = {});

}  // namespace kalvenor::shell
