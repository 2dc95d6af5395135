// What the device-access command tests share: a data directory of their own, a signed-in operator, and the
// production command table behind a dispatcher whose events are recorded.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/command_registry.hpp"
#include "commercial/commercial.hpp"
#include "platform/dispatcher.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::test {

class TerminalCommandFixture : public ::testing::Test {
 protected:
  TerminalCommandFixture() {
    paths::set_data_dir_override(dir_.path());
    sign_in({"telnet.execute", "ssh.execute"});
  }
  ~TerminalCommandFixture() override {
    // Terminals a test left open are closed, and their readers have ended before the next test.
    for (const auto& [device, terminal] : open_devices()) {
      (void)dispatcher.call(terminal, {{"deviceId", device}});
    }
    Runtime::instance().wait_idle();
    commercial::clear_current_session();
    paths::set_data_dir_override(std::nullopt);
  }

  void sign_in(std::vector<std::string> permissions) {
    commercial::set_current_session(
        commercial::build_session("user-ops", "operator", "Operator", "role-ops", "运维", std::move(permissions)));
  }

  // (device id, disconnect command) of every terminal still open.
  std::vector<std::pair<std::string, std::string>> open_devices() {
    std::vector<std::pair<std::string, std::string>> open;
    if (auto table = state->get<SshSessionMap>()) {
      std::lock_guard lock(table->mutex);
      for (const auto& entry : table->sessions) open.emplace_back(entry.first, "disconnect_ssh_session");
    }
    if (auto table = state->get<TelnetSessionMap>()) {
      std::lock_guard lock(table->mutex);
      for (const auto& entry : table->sessions) open.emplace_back(entry.first, "disconnect_telnet_session");
    }
    return open;
  }

  template <class Table>
  bool holds(const std::string& device_id) {
    auto table = state->get<Table>();
    std::lock_guard lock(table->mutex);
    return table->sessions.count(device_id) == 1;
  }

  // The audit entries of `action`, read by an auditor; the operator's session is restored afterwards.
  std::vector<commercial::AuditLogRecord> audit(const std::string& action) {
    auto operator_session = commercial::current_session();
    commercial::set_current_session(
        commercial::build_session("user-audit", "auditor", "Auditor", "role-audit", "审计", {"audit.read"}));
    auto entries = commercial::list_audit_logs(action);
    if (operator_session) {
      commercial::set_current_session(*operator_session);
    } else {
      commercial::clear_current_session();
    }
    return entries ? *entries : std::vector<commercial::AuditLogRecord>{};
  }

  // A loopback port with nothing listening on it.
  static std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }

  TempDir dir_;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<SharedState> state = make_startup_state();
  Dispatcher dispatcher{build_command_table(), events, state};
};

}  // namespace kalvenor::test
