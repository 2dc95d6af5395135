// Writes chat messages and audit entries through the production commands into the data directory it is given and
// prints each one after its command answered, until it is killed or reaches its bound.
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/command_registry.hpp"
#include "commercial/commercial.hpp"
#include "platform/dispatcher.hpp"
#include "platform/paths.hpp"

int main(int argc, char** argv) {
  using namespace kalvenor;
  if (argc != 2) return 2;
  paths::set_data_dir_override(std::filesystem::path(argv[1]));
  commercial::set_current_session(
      commercial::build_session("user-crash", "crash", "crash", commercial::kAdminRoleId, "admin", {"audit.read"}));
  Dispatcher dispatcher(build_command_table(), nullptr, nullptr);
  constexpr int kMostWrites = 100'000;
  for (int i = 0; i < kMostWrites; ++i) {
    auto message = dispatcher.call("memory_insert_conversation", {{"sessionId", "crash"},
                                                                  {"role", "user"},
                                                                  {"content", "message " + std::to_string(i)},
                                                                  {"modelProvider", "p"},
                                                                  {"knowledgeFolders", "[]"},
                                                                  {"intent", "chat"}});
    if (!message) return 1;
    std::printf("c %lld\n", static_cast<long long>(message->get<std::int64_t>()));
    std::fflush(stdout);
    auto entry = dispatcher.call("commercial_record_audit",
                                 {{"action", "crash." + std::to_string(i)}, {"target", "t"}, {"detail", {{"i", i}}}});
    if (!entry) return 1;
    std::printf("a %d\n", i);
    std::fflush(stdout);
  }
  return 0;
}
