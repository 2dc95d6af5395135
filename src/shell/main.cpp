// The desktop application.
#include "app/command_registry.hpp"
#include "platform/runtime.hpp"
#include "shell/desktop_app.hpp"

int main(int argc, char** argv) {
  kalvenor::raise_descriptor_limit();
  kalvenor::shell::run_desktop_app(argc, argv, kalvenor::build_command_table());
}
