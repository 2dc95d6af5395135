// kalvenor-test-bridge --data-dir DIR [--port N] [--with-test-commands]
//                      [--update-endpoint URL] [--update-public-key KEY] [--update-install-path PATH]
//
// Serves the embedded interface, the command dispatcher, events and the shell services on 127.0.0.1 so that
// the interface can run in a headless browser against the real core. Test-only: never installed. Its first
// line on standard output is "KALVENOR_BRIDGE http://127.0.0.1:PORT TOKEN"; nothing else it prints is secret.
#include <sys/prctl.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/command_registry.hpp"
#include "app_data_migration/app_data_migration.hpp"
#include "commercial/commercial.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "shell/device_store_commands.hpp"
#include "shell/headless_desktop.hpp"
#include "shell/shell_services.hpp"
#include "shell/window_commands.hpp"
#include "test_bridge/bridge_server.hpp"
#include "test_bridge/test_commands.hpp"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "kalvenor-test-bridge: %s\nusage: kalvenor-test-bridge --data-dir DIR [--port N] "
               "[--with-test-commands]\n"
               "       [--update-endpoint URL] [--update-public-key KEY] [--update-install-path PATH]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kalvenor;
  std::filesystem::path data_dir;
  long port = 0;
  bool with_test_commands = false;
  // The bridge never installs over itself: without --update-install-path the target is a file in the data dir.
  shell::UpdateSettings update = shell::default_update_settings();
  update.install_path.clear();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage("--port takes a number from 0 to 65535");
    } else if (arg == "--update-endpoint" && i + 1 < argc) {
      update.endpoint = argv[++i];
    } else if (arg == "--update-public-key" && i + 1 < argc) {
      update.public_key = argv[++i];
    } else if (arg == "--update-install-path" && i + 1 < argc) {
      update.install_path = std::filesystem::absolute(argv[++i]);
    } else if (arg == "--with-test-commands") {
      with_test_commands = true;
    } else {
      return usage("unknown argument");
    }
  }
  if (data_dir.empty()) return usage("--data-dir is required");

  // The bridge belongs to the test that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  raise_descriptor_limit();

  paths::set_data_dir_override(std::filesystem::absolute(data_dir));
  auto dir = paths::data_dir();
  if (!dir) {
    std::fprintf(stderr, "kalvenor-test-bridge: %s\n", dir.error().message.c_str());
    return 1;
  }
  // The same legacy migration as the desktop's set-up step, before anything can open a store.
  if (auto migrated = app_data_migration::migrate_legacy_app_data(*dir); !migrated) {
    std::fprintf(stderr, "kalvenor-test-bridge: %s\n", migrated.error().message.c_str());
    return 1;
  }
  if (auto restored = commercial::complete_interrupted_restore(); !restored) {
    std::fprintf(stderr, "kalvenor-test-bridge: %s\n", restored.error().message.c_str());
    return 1;
  }

  auto state = make_startup_state();
  auto events = std::make_shared<test_bridge::BridgeEvents>();
  auto desktop = std::make_shared<shell::HeadlessDesktop>(events);
  auto services = std::make_shared<shell::ShellServices>(desktop);
  state->manage(services->picked_paths());
  services->attach_data_dir(*dir);
  if (update.install_path.empty()) update.install_path = *dir / "kalvenor-update-target";
  services->attach_updater(std::make_shared<shell::SelfUpdate>(std::move(update), events));
  auto table = build_command_table();
  shell::register_shell_commands(*table, desktop);
  shell::register_device_store_commands(*table, services);
  if (with_test_commands) test_bridge::register_test_commands(*table);
  auto dispatcher = std::make_shared<Dispatcher>(std::move(table), events, state);

  const std::string token = encoding::hex_encode(crypto::random_bytes(32));
  auto server =
      test_bridge::BridgeServer::bind(static_cast<std::uint16_t>(port), {dispatcher, services, desktop, events, token});
  if (!server) {
    std::fprintf(stderr, "kalvenor-test-bridge: %s\n", server.error().message.c_str());
    return 1;
  }
  const auto bridge_port = (*server)->port();
  state->manage(std::make_shared<PageOrigins>(
      PageOrigins{{fmt::format("http://127.0.0.1:{}", bridge_port), fmt::format("http://localhost:{}", bridge_port)}}));
  std::printf("KALVENOR_BRIDGE http://127.0.0.1:%u %s\n", static_cast<unsigned>((*server)->port()), token.c_str());
  std::fflush(stdout);
  (*server)->serve_forever();
}
