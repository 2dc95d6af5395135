// Shared set-up of the tests that talk to the real OpenSSH server: a data directory of their own (for the
// known-hosts store) and a server whose sessions run the scripted device CLI of one vendor.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "sshd_fixture.hpp"
#include "ssh_executor/ssh_executor.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::ssh_executor::testing {

inline test::SshdOptions device_cli(const std::string& vendor, std::vector<std::string> extra = {}) {
  test::SshdOptions options;
  options.force_command = {KALVENOR_SCRIPTED_DEVICE, "--vendor", vendor};
  for (auto& e : extra) options.force_command.push_back(std::move(e));
  return options;
}

class DataDirectory {
 public:
  DataDirectory() { paths::set_data_dir_override(dir_.path()); }
  ~DataDirectory() { paths::set_data_dir_override(std::nullopt); }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  test::TempDir dir_;
};

// A data directory and a server running the device CLI of one vendor, for one test.
class ScriptedDeviceTest : public ::testing::Test {
 protected:
  explicit ScriptedDeviceTest(const std::string& vendor, std::vector<std::string> extra = {})
      : server(device_cli(vendor, std::move(extra))) {}

  DataDirectory data;
  test::SshdServer server;
};

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline SshConfig config_for(const test::SshdServer& server, std::string command,
                            SshExecutionMode mode = SshExecutionMode::Auto) {
  SshConfig config;
  config.ip = "127.0.0.1";
  config.port = server.port();
  config.username = server.account().username;
  config.password = server.account().password;
  config.command = std::move(command);
  config.execution_mode = mode;
  return config;
}

#define KALVENOR_REQUIRE_SERVER(server) \
  if (!(server).running()) GTEST_SKIP() << (server).failure()

}  // namespace kalvenor::ssh_executor::testing
