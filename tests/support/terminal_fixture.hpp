// What the device-access command tests share: a data directory of their own, a signed-in operator, and the
// production command table behind a dispatcher whose events are recorded.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/command_registry.hpp"
#include "device_cli/terminal_liveness.hpp"
#include "commercial/commercial.hpp"
#include "platform/dispatcher.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "support/private_network.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::test {

inline std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// `protocol` ("ssh" or "telnet") picks the terminal commands and events the helpers use.
class TerminalCommandFixture : public ::testing::Test {
 protected:
  explicit TerminalCommandFixture(std::string protocol) : protocol_(std::move(protocol)) {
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

 public:
  Answer type(const std::string& device_id, const std::string& input) {
    return dispatcher.call("send_" + protocol_ + "_session_input", {{"deviceId", device_id}, {"input", input}});
  }

  // Waits until the device's terminal output holds `text` (`times` times).
  bool shows(const std::string& device_id, const std::string& text) {
    return events->wait_for_output(protocol_ + "-output", device_id, text);
  }
  bool shows_times(const std::string& device_id, const std::string& text, std::size_t times) {
    return events->wait_until([&](const std::vector<RecordedEvent>&) {
      return occurrences(events->output_of_unlocked(protocol_ + "-output", device_id), text) >= times;
    });
  }

  // Types `keys` one keystroke per call, each dispatched without waiting for the answer to the one before, as
  // the interface sends them; true when every call succeeded.
  bool type_back_to_back(const std::string& device_id, const std::string& keys) {
    std::vector<std::future<Answer>> answers;
    for (char key : keys) {
      auto answered = std::make_shared<std::promise<Answer>>();
      answers.push_back(answered->get_future());
      dispatcher.dispatch("send_" + protocol_ + "_session_input",
                          CommandArgs{json{{"deviceId", device_id}, {"input", std::string(1, key)}}}, "main",
                          [answered](Answer a) { answered->set_value(std::move(a)); });
    }
    bool all = true;
    for (auto& answer : answers) {
      if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready || !answer.get()) all = false;
    }
    return all;
  }

  // "a" and "b" are connected to the load CLI, which echoes each keystroke: keystrokes typed back to back into
  // both at once arrive at each device in the order they were typed.
  void expect_keystrokes_typed_back_to_back_arrive_in_order() {
    std::string typed;
    for (int round = 0; round < 12; ++round) typed += "qrstuvwxyz0123456789abcdefghijklmnop";
    std::thread other([&] { EXPECT_TRUE(type_back_to_back("b", typed)); });
    EXPECT_TRUE(type_back_to_back("a", typed));
    other.join();
    EXPECT_TRUE(shows("a", "load> " + typed));
    EXPECT_TRUE(shows("b", "load> " + typed));
  }

  bool is_open(const std::string& device_id) {
    return protocol_ == "ssh" ? holds<SshSessionMap>(device_id) : holds<TelnetSessionMap>(device_id);
  }

  // "flood" is connected to the load CLI and "quiet" to the Huawei CLI, both showing their prompts: while
  // "flood" floods, "quiet" answers a command, and Ctrl+C reaches the flooding device.
  void expect_ctrl_c_stops_a_flood_while_another_terminal_answers() {
    ASSERT_TRUE(type("flood", "flood\r"));
    ASSERT_TRUE(shows("flood", "flood line 2000 "));

    ASSERT_TRUE(type("quiet", "display version\r"));
    ASSERT_TRUE(shows("quiet", "HUAWEI S5735-L24T4S-A uptime is 3 days"));
    EXPECT_EQ(events->output_of(protocol_ + "-output", "flood").find("flood interrupted"), std::string::npos);

    ASSERT_TRUE(type("flood", "\x03"));
    ASSERT_TRUE(shows("flood", "flood interrupted\r\nload> "));
    EXPECT_TRUE(is_open("flood"));
    EXPECT_TRUE(is_open("quiet"));
  }

  // "cut" and "idle" are connected to the Huawei CLI, both showing their prompts. With the route to "cut"
  // dropped both ways, its terminal ends after the silence bound with the message saying so; "idle", as long
  // without input, kept answering the keep-alives and still serves.
  void expect_a_cut_route_ends_the_terminal_while_an_idle_one_stays_open(std::uint16_t cut_port) {
    ASSERT_EQ(private_network_missing(), "");
    CutRoute route(cut_port);
    ASSERT_TRUE(route.made());
    EXPECT_TRUE(type("cut", "display version\r"));
    const auto limit = device_cli::kSilenceLimit + device_cli::kKeepAliveInterval + std::chrono::seconds(10);
    EXPECT_TRUE(events->wait_for_event(protocol_ + "-disconnected", json("cut"), 1, limit));
    EXPECT_TRUE(shows("cut", "[连接已断开：设备已 30 秒没有任何回应，保活请求也无应答]"));
    EXPECT_FALSE(is_open("cut"));
    route.lift();
    EXPECT_EQ(events->count(protocol_ + "-disconnected", json("idle")), 0u);
    ASSERT_TRUE(type("idle", "display version\r"));
    EXPECT_TRUE(shows("idle", "HUAWEI S5735-L24T4S-A uptime is"));
  }

  // "dev" has just been connected a second time to the load CLI: the new terminal alone serves the device,
  // and the old one's reader ended without closing it.
  void expect_the_new_terminal_serves_alone() {
    ASSERT_TRUE(events->wait_for_event(protocol_ + "-connected", json("dev"), 2));
    ASSERT_TRUE(shows_times("dev", "load> ", 2));
    ASSERT_TRUE(type("dev", "burst 100\r"));
    ASSERT_TRUE(shows("dev", "burst done"));
    ASSERT_TRUE(type("dev", "burst 200\r"));
    ASSERT_TRUE(shows_times("dev", "burst done", 2));
    EXPECT_EQ(events->count(protocol_ + "-disconnected", json("dev")), 0u);
    EXPECT_TRUE(is_open("dev"));
    EXPECT_EQ(audit(protocol_ + ".session_connected").size(), 2u);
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

  std::string protocol_;
  TempDir dir_;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<SharedState> state = make_startup_state();
  Dispatcher dispatcher{build_command_table(), events, state};
};

}  // namespace kalvenor::test
