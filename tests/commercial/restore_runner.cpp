// Restores a backup into the data directory it is given, printing each step of the restore as it ends, and
// kills itself with SIGKILL after the step whose number (from 1) it was given; driven by the interruption test.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "commercial/commercial.hpp"
#include "platform/paths.hpp"

int main(int argc, char** argv) {
  using namespace kalvenor;
  if (argc != 5) return 2;
  paths::set_data_dir_override(std::filesystem::path(argv[1]));
  const int stop_after = std::atoi(argv[4]);
  commercial::set_current_session(commercial::build_session("user-root", "root", "root", commercial::kAdminRoleId,
                                                            "admin", commercial::all_permissions()));
  int steps = 0;
  commercial::set_restore_step_hook([&](std::string_view step) {
    std::printf("step %.*s\n", static_cast<int>(step.size()), step.data());
    std::fflush(stdout);
    if (++steps == stop_after) std::raise(SIGKILL);
  });
  // The archive is the one the operator picked.
  PickedPaths picked;
  picked.allow_file(argv[2]);
  auto restored = commercial::import_backup(
      {argv[2],
       argv[3],
       {"users_roles", "devices", "ipam_config", "app_settings", "model_config", "scheduled_backups"},
       "overwrite"},
      &picked);
  if (!restored) {
    std::printf("error %s\n", restored.error().message.c_str());
    return 1;
  }
  std::printf("done\n");
  return 0;
}
