// The desktop application.
#include "app/command_registry.hpp"
#include "knowledge_base/search.hpp"
#include "platform/runtime.hpp"
#include "platform/wiping_allocator.hpp"
#include "shell/desktop_app.hpp"

int main(int argc, char** argv) {
  kalvenor::shell::prepare_web_process_environment();  // before the first thread below
  kalvenor::raise_descriptor_limit();
  // Said once in the log where OpenSSL's keys and record buffers go back unwiped.
  (void)kalvenor::wiping::openssl_wipes_blocks();
  // The knowledge vectors load while the window comes up, so the first search rarely waits for them.
  kalvenor::knowledge_base::preload_knowledge_vectors();
  kalvenor::shell::run_desktop_app(argc, argv, kalvenor::build_command_table());
}
