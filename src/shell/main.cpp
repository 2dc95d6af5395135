// The desktop application.
#include "app/command_registry.hpp"
#include "knowledge_base/search.hpp"
#include "platform/runtime.hpp"
#include "shell/desktop_app.hpp"

int main(int argc, char** argv) {
  kalvenor::shell::prepare_web_process_environment();  // before the first thread below
  kalvenor::raise_descriptor_limit();
  // The knowledge vectors load while the window comes up, so the first search rarely waits for them.
  kalvenor::knowledge_base::preload_knowledge_vectors();
  kalvenor::shell::run_desktop_app(argc, argv, kalvenor::build_command_table());
}
