// The desktop application.
#include "app/command_registry.hpp"
#include "shell/desktop_app.hpp"

int main(int argc, char** argv) { kalvenor::shell::run_desktop_app(argc, argv, kalvenor::build_command_table()); }
