// The background monitors (device, smart, simple) inside a network namespace of the test's own
// (tests/support/reachability_rules.hpp lists what each address does). Their output is the update channel
// (device monitor) and their log lines, captured while each test runs. Their schedules run on a clock the tests
// advance: a cycle is over when the monitor waits on the clock for its next tick.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/command_registry.hpp"
#include "commercial/commercial.hpp"
#include "device_monitor/commands.hpp"
#include "device_monitor/device_monitor.hpp"
#include "platform/dispatcher.hpp"
#include "platform/error_kinds.hpp"
#include "simple_monitor/commands.hpp"
#include "smart_monitor/commands.hpp"
#include "support/captured_output.hpp"
#include "support/manual_clock.hpp"
#include "support/reachability_rules.hpp"
#include "support/recording_event_sink.hpp"

namespace kalvenor::device_monitor {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const auto* const kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

// Loads an nft table of its own for as long as it lives (or until lifted).
class NftTable {
 public:
  NftTable(std::string name, const std::string& rules) : name_(std::move(name)) {
    const std::string path = fmt::format("/tmp/kalvenor-monitor-{}-{}.nft", name_, ::getpid());
    {
      std::ofstream file(path);
      file << fmt::format("table inet {} {{\n  chain input {{\n    type filter hook input priority 0;\n{}\n  }}\n}}\n",
                          name_, rules);
    }
    loaded_ = test::run_in_namespace("nft -f " + path);
    std::remove(path.c_str());
    EXPECT_TRUE(loaded_) << rules;
  }
  ~NftTable() { lift(); }
  NftTable(const NftTable&) = delete;
  NftTable& operator=(const NftTable&) = delete;
  void lift() {
    if (loaded_) loaded_ = !test::run_in_namespace("nft delete table inet " + name_);
  }
  // Packets the table's counters have seen so far.
  std::uint64_t counted() const {
    std::uint64_t total = 0;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("nft list table inet " + name_ + " 2>/dev/null").c_str(), "r"),
                                               ::pclose);
    if (!pipe) return 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
      if (const char* at = std::strstr(line, "packets "); at != nullptr) total += std::strtoull(at + 8, nullptr, 10);
    }
    return total;
  }
  // Waits, at most `within`, until the counters have seen `packets`.
  bool wait_counted(std::uint64_t packets, std::chrono::milliseconds within) const {
    for (const auto deadline = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      if (counted() >= packets) return true;
    }
    return counted() >= packets;
  }

 private:
  std::string name_;
  bool loaded_ = false;
};

// Up to `count` updates as JSON, waiting at most `within` in all.
std::vector<json> receive(UpdateChannel::Receiver& receiver, std::size_t count, std::chrono::milliseconds within) {
  std::vector<json> out;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (out.size() < count) {
    auto r = receiver.try_receive();
    if (r.kind == UpdateChannel::Received::Kind::Value) {
      out.push_back(json(*r.value));
    } else if (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    } else {
      break;
    }
  }
  return out;
}

class Monitors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::private_network_missing().empty()) GTEST_SKIP() << test::private_network_missing();
    if (auto why = test::install_reachability_rules(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(test::set_ping_group_range("0 2147483647"));
    // The monitors start for a signed-in user only.
    commercial::set_current_session(
        commercial::build_session("user-v", "viewer", "viewer", commercial::kViewerRoleId, "viewer", {"device.read"}));
  }
  void TearDown() override {
    commercial::clear_current_session();
    device_monitors().stop_all();
    smart_monitor::smart_monitors().stop_all();
    simple_monitor::simple_monitors().stop_all();
  }

  std::shared_ptr<SharedState> state_with_clock() {
    auto state = std::make_shared<SharedState>();
    state->manage(std::shared_ptr<SteadyClock>(clock_));
    return state;
  }

  std::shared_ptr<DeviceMonitorService> service_with(std::uint64_t probe_timeout, std::uint64_t interval = 60) {
    MonitorConfig config;
    config.probe_timeout = probe_timeout;
    config.check_interval = interval;
    config.clock = clock_;
    return DeviceMonitorService::create(config);
  }

  // One periodic sweep: the clock moves on by `period`, and the sweep is over when the loop waits again.
  std::vector<json> next_sweep(UpdateChannel::Receiver& receiver, std::chrono::seconds period) {
    clock_->advance(period);
    EXPECT_TRUE(clock_->wait_for_pending(1, 10s)) << "the sweep ends";
    return receive(receiver, 100, 0ms);
  }

  std::shared_ptr<test::ManualClock> clock_ = test::ManualClock::create();
  Dispatcher dispatcher_{build_command_table(), std::make_shared<test::RecordingEventSink>(), state_with_clock()};
};

const std::regex kLocalTimestamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?[+-]\d{2}:\d{2})");

TEST_F(Monitors, DeviceMonitorProbeDecidesByEchoThenPortsWithItsRules) {
  test::CountingListener fast_port(test::kEchoSilent);
  test::CountingListener silent(test::kSilent);
  const auto refused = test::closed_port(test::kEchoRejected);
  test::CapturedOutput output;
  auto service = service_with(1);
  auto receiver = service->updates()->subscribe();
  service->start({{"127.0.0.1", std::nullopt, std::nullopt},
                  {test::kEchoSilent, std::vector<std::uint16_t>{fast_port.port()}, true},
                  {"127.0.0.9", std::nullopt, false},
                  {test::kSilent, std::vector<std::uint16_t>{silent.port()}, std::nullopt},
                  {test::kEchoRejected, std::vector<std::uint16_t>{refused}, true},
                  {"::1", std::vector<std::uint16_t>{}, true}});

  struct Case {
    std::string ip;
    std::string status;
    std::string method;
    bool latency;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "online", "icmp", true, {"[Monitor Service] ICMP 探测成功: 127.0.0.1 (延迟: "}},
      {test::kSilent,
       "offline",
       "icmp+tcp",
       false,
       {fmt::format("[Monitor Service] 探测超时: {}:{} (1秒超时，实际耗时: ", test::kSilent, silent.port())}},
      {test::kEchoRejected,
       "offline",
       "icmp+tcp",
       false,
       {fmt::format("[Monitor Service] 探测失败: {}:{} - Connection refused (耗时: ", test::kEchoRejected, refused)}},
      {"::1", "offline", "icmp+tcp", false, {"[Monitor Service] 设备离线: ::1 (所有端口不可达，已尝试端口: [])"}},
  };
  auto updates = receive(*receiver, cases.size() + 1, 15s);
  ASSERT_EQ(updates.size(), cases.size() + 1);
  EXPECT_TRUE(output.wait_for("[Monitor Service] 初始探测完成，结果数量: 5", 10s)) << output.text();
  // 127.0.0.2 drops echo requests and accepts the connection within the same millisecond: online over TCP.
  const json tcp_update = updates[1];
  updates.erase(updates.begin() + 1);
  EXPECT_EQ(tcp_update["ip"], test::kEchoSilent);
  EXPECT_EQ(tcp_update["status"], "online");
  EXPECT_EQ(tcp_update["probe_method"], "tcp");
  EXPECT_EQ(tcp_update["reachable_port"], fast_port.port());
  EXPECT_TRUE(tcp_update["latency_ms"].is_number_unsigned());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& u = updates[i];
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(u["ip"], c.ip);
    EXPECT_EQ(u["status"], c.status);
    EXPECT_EQ(u["probe_method"], c.method);
    EXPECT_EQ(u["latency_ms"].is_number_unsigned(), c.latency);
    EXPECT_TRUE(u["reachable_port"].is_null());
    EXPECT_EQ(u.size(), 6u);
    EXPECT_TRUE(std::regex_match(u["timestamp"].get<std::string>(), kLocalTimestamp)) << u["timestamp"];
    // The capture reads the log on a thread of its own: a line may still be on its way.
    for (const auto& line : c.lines) EXPECT_TRUE(output.wait_for(line, 10s)) << line;
  }
  EXPECT_GE(fast_port.accepted(), 1);
  EXPECT_TRUE(output.wait_for_count("初始状态已发送: ", cases.size() + 1, 10s));
  EXPECT_EQ(output.count("初始状态已发送: "), cases.size() + 1);
  // The periodic sweep follows at once and finds nothing changed: nothing more is sent.
  EXPECT_TRUE(output.wait_for(fmt::format("设备离线: {} (所有端口不可达", test::kSilent), 10s));
  ASSERT_TRUE(output.wait_for("[Monitor Service] ICMP 探测成功: 127.0.0.1", 10s));
  ASSERT_TRUE(clock_->wait_for_pending(1, 10s)) << "the loop waits for its next tick";
  EXPECT_TRUE(output.wait_for_count("[Monitor Service] ICMP 探测成功: 127.0.0.1", 2, 10s));
  EXPECT_EQ(output.count("[Monitor Service] ICMP 探测成功: 127.0.0.1"), 2u);
  EXPECT_TRUE(receive(*receiver, 1, 10ms).empty()) << "nothing changed";
  EXPECT_EQ(output.text().find("127.0.0.9"), std::string::npos) << "a disabled device is never probed";
}

// A host that drops echo requests and accepts a port is online at every start, however fast the handshake.
TEST_F(Monitors, DeviceMonitorFindsAHostThatDropsEchoOnlineByItsPortAtEveryStart) {
  test::CountingListener ssh_like(test::kEchoSilent);
  for (int start = 0; start < 6; ++start) {
    SCOPED_TRACE(start);
    auto service = service_with(1);
    auto receiver = service->updates()->subscribe();
    service->start({{test::kEchoSilent, std::vector<std::uint16_t>{ssh_like.port()}, true}});
    const auto updates = receive(*receiver, 1, 10s);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["status"], "online");
    EXPECT_EQ(updates[0]["probe_method"], "tcp");
    EXPECT_EQ(updates[0]["reachable_port"], ssh_like.port());
    service->stop();
  }
  EXPECT_GE(ssh_like.accepted(), 6);
}

// A connection whose first SYN is dropped (the rule lifted after 300 ms) connects by the kernel's
// retransmission after about a second; a connection that ends at the loopback for a name that is no loopback
// address is not believed.
TEST_F(Monitors, DeviceMonitorTcpOnlineAfterRetransmissionAndTheLoopbackRule) {
  test::CountingListener answering(test::kEchoRejected);
  test::CountingListener loopback(test::kAnswering);
  NftTable first_syn(
      "first_syn",
      fmt::format("    ip daddr 127.0.0.0/8 tcp dport {{ {}, {} }} tcp flags & (syn | ack) == syn counter drop",
                  answering.port(), loopback.port()));
  test::CapturedOutput output;
  // The probe's bound covers the kernel's second retransmission too (about 3 s in), so a rule lifted late on a
  // loaded machine still lets the connect through.
  auto service = service_with(6);
  auto receiver = service->updates()->subscribe();
  service->start({{test::kEchoRejected, std::vector<std::uint16_t>{answering.port()}, true},
                  {"localhost", std::vector<std::uint16_t>{loopback.port()}, true}});
  // Lifted once both first SYNs were dropped, however late a loaded machine sends them.
  ASSERT_TRUE(first_syn.wait_counted(2, 10s));
  first_syn.lift();
  auto updates = receive(*receiver, 2, 20s);
  ASSERT_EQ(updates.size(), 2u) << output.text();
  // Both connects wait for the same retransmission, so either may finish first.
  if (updates[0]["ip"] == "localhost") std::swap(updates[0], updates[1]);
  EXPECT_EQ(updates[0]["status"], "online");
  EXPECT_EQ(updates[0]["probe_method"], "tcp");
  EXPECT_EQ(updates[0]["reachable_port"], answering.port());
  EXPECT_GE(updates[0]["latency_ms"].get<std::uint64_t>(), 700u);
  // The capture reads the log on a thread of its own: a line may still be on its way.
  EXPECT_TRUE(output.wait_for(
      fmt::format("[Monitor Service] 探测成功: {0}:{1} -> {0}:{1} (延迟: ", test::kEchoRejected, answering.port()),
      10s))
      << output.text();
  EXPECT_EQ(updates[1]["ip"], "localhost");
  EXPECT_EQ(updates[1]["status"], "offline");
  EXPECT_TRUE(output.wait_for(
      fmt::format("[Monitor Service] 可疑连接（连接到回环地址）: localhost:{0} -> 127.0.0.1:{0}，继续尝试其他端口",
                  loopback.port()),
      10s))
      << output.text();
}

// Changes only, in both directions; a stopped service closes its channel and probes no more.
TEST_F(Monitors, DeviceMonitorAnnouncesChangesAndStops) {
  test::CapturedOutput output;
  auto service = service_with(1, 1);
  auto receiver = service->updates()->subscribe();
  service->start({{"127.0.0.8", std::vector<std::uint16_t>{}, true}});
  auto first = receive(*receiver, 1, 10s);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["status"], "online");
  EXPECT_EQ(first[0]["probe_method"], "icmp");
  ASSERT_TRUE(clock_->wait_for_pending(1, 10s)) << "the loop waits for its next tick";
  {
    NftTable silence("silence_8", "    ip daddr 127.0.0.8 icmp type echo-request drop");
    auto offline = next_sweep(*receiver, 1s);
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_EQ(offline[0], (json{{"ip", "127.0.0.8"},
                                {"status", "offline"},
                                {"latency_ms", nullptr},
                                {"reachable_port", nullptr},
                                {"probe_method", "icmp+tcp"},
                                {"timestamp", offline[0]["timestamp"]}}));
    EXPECT_TRUE(output.wait_for("[Monitor Service] 状态变化: 127.0.0.8 -> offline", 10s));
    EXPECT_TRUE(next_sweep(*receiver, 1s).empty()) << "still offline: nothing more";
  }
  auto back = next_sweep(*receiver, 1s);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["status"], "online");

  service->stop();
  // A stopped monitor leaves the clock: however far it moves, no sweep starts.
  ASSERT_TRUE(clock_->wait_for_pending(0, 10s));
  const auto probes = output.count("ICMP 探测成功: 127.0.0.8");
  clock_->advance(3s);
  EXPECT_EQ(output.count("ICMP 探测成功: 127.0.0.8"), probes) << "no sweep after stop";
  EXPECT_EQ(receiver->try_receive().kind, UpdateChannel::Received::Kind::Closed);
}

// An initial update that found no receiver is sent once more 2 s later: a receiver that came within that
// time gets it, a later one never does.
TEST_F(Monitors, DeviceMonitorSendsInitialStatusOnceMoreAfterTwoSeconds) {
  test::CapturedOutput output;
  auto service = service_with(1);
  service->start({{"127.0.0.1", std::vector<std::uint16_t>{}, true}});
  // The second try waits on the clock beside the loop's next tick.
  ASSERT_TRUE(clock_->wait_for_pending(2, 10s));
  auto in_time = service->updates()->subscribe();
  clock_->advance(2s);
  const auto got = receive(*in_time, 1, 10s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["status"], "online");
  EXPECT_TRUE(output.wait_for("[Monitor Service] 延迟发送成功: 127.0.0.1 -> online", 10s));
  auto late = service->updates()->subscribe();
  EXPECT_TRUE(receive(*late, 1, 1s).empty());
  EXPECT_EQ(output.count("初始状态已发送"), 0u);
}

struct CommandCase {
  std::string name;
  std::string command;
  json args;
  std::string answer;  // the text, or the error when `error`
  bool error = false;
};

void check_commands(Dispatcher& dispatcher, const std::vector<CommandCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = dispatcher.call(c.command, c.args);
    if (c.error) {
      ASSERT_FALSE(answer.has_value()) << answer->dump();
      EXPECT_EQ(answer.error().message, c.answer);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(*answer, c.answer);
    }
  }
}

TEST_F(Monitors, StartCommandsAnswerTheirSummaryOrTheArgumentError) {
  const json one_enabled = json::array({{{"ip", "127.0.0.30"}, {"is_enabled", true}},
                                        {{"ip", "127.0.0.31"}, {"is_enabled", false}, {"probe_ports", {22}}}});
  check_commands(
      dispatcher_,
      {
          {"device: repeats counted",
           "start_device_monitor",
           {{"devices", {"127.0.0.30", "127.0.0.30", "x"}}},
           "监控服务已启动: 3 台设备, 间隔 60 秒"},
          {"device: interval 0 runs every second",
           "start_device_monitor",
           {{"devices", json::array()}, {"checkInterval", 0}, {"ports", {22}}},
           "监控服务已启动: 0 台设备, 间隔 1 秒"},
          {"device: a port out of range",
           "start_device_monitor",
           {{"devices", json::array()}, {"ports", {70000}}},
           "invalid args `ports` for command `start_device_monitor`: invalid value: integer `70000`, expected u16",
           true},
          {"smart: concurrency 1 is raised to 5, upper-case ICMP is Auto",
           "start_smart_monitor",
           {{"devices", one_enabled}, {"concurrency", 1}, {"probeMode", "ICMP"}},
           "智能监控服务已启动: 2 台设备 (启用: 1), 间隔 60 秒, 并发数 5, 模式: Auto"},
          {"smart: 7 stays, icmp",
           "start_smart_monitor",
           {{"devices", one_enabled}, {"concurrency", 7}, {"probeMode", "icmp"}, {"checkInterval", 5}},
           "智能监控服务已启动: 2 台设备 (启用: 1), 间隔 5 秒, 并发数 7, 模式: ICMP"},
          {"smart: 50 is cut to 10, tcp, array form",
           "start_smart_monitor",
           {{"devices", json::array({json::array({"127.0.0.30", nullptr, false})})},
            {"concurrency", 50},
            {"probeMode", "tcp"}},
           "智能监控服务已启动: 1 台设备 (启用: 0), 间隔 60 秒, 并发数 10, 模式: TCP"},
          {"smart: udp is Auto, concurrency absent is 5",
           "start_smart_monitor",
           {{"devices", json::array()}, {"probeMode", "udp"}},
           "智能监控服务已启动: 0 台设备 (启用: 0), 间隔 60 秒, 并发数 5, 模式: Auto"},
          {"smart: is_enabled is required",
           "start_smart_monitor",
           {{"devices", {{{"ip", "127.0.0.30"}}}}},
           "invalid args `devices` for command `start_smart_monitor`: missing field `is_enabled`",
           true},
          {"smart: is_enabled never null",
           "start_smart_monitor",
           {{"devices", {{{"ip", "127.0.0.30"}, {"is_enabled", nullptr}}}}},
           "invalid args `devices` for command `start_smart_monitor`: invalid type: null, expected a boolean",
           true},
          {"simple: 0 is raised to 5, probe_ports ignored",
           "start_simple_monitor",
           {{"devices", one_enabled}, {"concurrency", 0}},
           "简化监控服务已启动: 2 台设备 (启用: 1), 间隔 60 秒, 并发数 5"},
          {"simple: 8 stays",
           "start_simple_monitor",
           {{"devices", one_enabled}, {"concurrency", 8}},
           "简化监控服务已启动: 2 台设备 (启用: 1), 间隔 60 秒, 并发数 8"},
          {"simple: 11 is cut to 10, array form",
           "start_simple_monitor",
           {{"devices", json::array({json::array({"127.0.0.30", true})})}, {"concurrency", 11}},
           "简化监控服务已启动: 1 台设备 (启用: 1), 间隔 60 秒, 并发数 10"},
          {"simple: a third array element is refused",
           "start_simple_monitor",
           {{"devices", json::array({json::array({"127.0.0.30", true, json::array()})})}},
           "invalid args `devices` for command `start_simple_monitor`: invalid length 3, expected fewer elements in "
           "array",
           true},
          {"simple: is_enabled never null",
           "start_simple_monitor",
           {{"devices", {{{"ip", "127.0.0.30"}, {"is_enabled", nullptr}}}}},
           "invalid args `devices` for command `start_simple_monitor`: invalid type: null, expected a boolean",
           true},
      });
}

// One caller cannot pile up monitors: a kind holds a bounded number, and stopping frees the places.
TEST_F(Monitors, RunningMonitorsOfAKindAreBounded) {
  const json args = {{"devices", json::array()}};
  for (std::size_t i = 0; i < RunningMonitors::kMaxRunning; ++i) {
    ASSERT_TRUE(dispatcher_.call("start_device_monitor", args).has_value());
  }
  const auto refused = dispatcher_.call("start_device_monitor", args);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), make_error(error_kind("monitor.tooMany"), {{"kind", "监控服务"}, {"count", "16"}}));
  EXPECT_EQ(refused.error().message, "监控服务已有 16 个在运行，无法再启动");
  EXPECT_TRUE(dispatcher_.call("start_smart_monitor", args).has_value()) << "other kinds keep their own places";
  device_monitors().stop_all();
  EXPECT_TRUE(dispatcher_.call("start_device_monitor", args).has_value());
}

TEST_F(Monitors, SmartMonitorProbesByOneMethodAndLogsChanges) {
  test::CountingListener echo_silent(test::kEchoSilent);
  test::CountingListener tcp_target("127.0.0.12");
  test::CapturedOutput output;
  const auto start = [&](const json& args) {
    const auto answer = dispatcher_.call("start_smart_monitor", args);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
  };
  start({{"devices", {{{"ip", "127.0.0.11"}, {"is_enabled", true}}, {{"ip", "127.0.0.19"}, {"is_enabled", false}}}},
         {"pingTimeout", 1}});
  start({{"devices", {{{"ip", test::kEchoSilent}, {"probe_ports", {echo_silent.port()}}, {"is_enabled", true}}}},
         {"pingTimeout", 1},
         {"probeMode", "icmp"}});
  start({{"devices",
          {{{"ip", "127.0.0.12"}, {"probe_ports", {tcp_target.port()}}, {"is_enabled", true}},
           {{"ip", "127.0.0.13"}, {"probe_ports", json::array()}, {"is_enabled", true}}}},
         {"pingTimeout", 1},
         {"probeMode", "tcp"}});
  for (const std::string line : {
           "[Smart Monitor] ✅ ICMP 权限测试成功",
           "[Smart Monitor] ✅ 已启用 ICMP 模式（管理员权限已获取）",
           "[Smart Monitor] 探测启用的设备: 1 / 2 (模式: ICMP)",
           "[Smart Monitor] 状态变化: 127.0.0.11 -> online (延迟: Some(",
           "[Smart Monitor] 状态变化: 127.0.0.2 -> offline (延迟: Nonems, 模式: icmp)",
           "[Smart Monitor] ⚠️ 降级到 TCP 模式（无管理员权限或 ICMP 不可用）",
           "[Smart Monitor] 探测启用的设备: 2 / 2 (模式: TCP)",
           "[Smart Monitor] 状态变化: 127.0.0.13 -> offline (延迟: Nonems, 模式: tcp)",
       }) {
    EXPECT_TRUE(output.wait_for(line, 10s)) << line << "\n" << output.text();
  }
  EXPECT_TRUE(std::regex_search(output.text(),
                                std::regex(R"(状态变化: 127\.0\.0\.12 -> online \(延迟: Some\(\d+\)ms, 模式: tcp\))")))
      << output.text();
  EXPECT_EQ(echo_silent.accepted(), 0) << "an ICMP-mode service never tries TCP";
  EXPECT_GE(tcp_target.accepted(), 1) << "the TCP-mode service connects whatever the connect time";
  EXPECT_EQ(output.text().find("127.0.0.19"), std::string::npos);
  // The immediate second cycle changes nothing; each of the three services then waits for its next tick.
  ASSERT_TRUE(clock_->wait_for_pending(3, 10s));
  EXPECT_TRUE(output.wait_for_count("状态变化: 127.0.0.11", 1, 10s));
  EXPECT_EQ(output.count("状态变化: 127.0.0.11"), 1u);
  EXPECT_TRUE(output.wait_for_count("状态变化: 127.0.0.13", 1, 10s));
  EXPECT_EQ(output.count("状态变化: 127.0.0.13"), 1u);
}

TEST_F(Monitors, SimpleMonitorLogsEveryPing) {
  test::CapturedOutput output;
  ASSERT_TRUE(dispatcher_
                  .call("start_simple_monitor", {{"devices",
                                                  {{{"ip", "127.0.0.21"}, {"is_enabled", true}},
                                                   {{"ip", "localhost"}, {"is_enabled", true}},
                                                   {{"ip", test::kEchoSilent}, {"is_enabled", true}},
                                                   {{"ip", "127.0.0.22"}, {"is_enabled", false}}}},
                                                 {"pingTimeout", 1}})
                  .has_value());
  ASSERT_TRUE(dispatcher_.call("start_simple_monitor", {{"devices", {{{"ip", "127.0.0.23"}, {"is_enabled", false}}}}})
                  .has_value());
  for (const std::string line : {
           "[Simple Monitor] 启动监控服务，设备总数: 4",
           "[Simple Monitor] 探测启用的设备: 3 / 4",
           "[Simple Monitor] Ping 成功: 127.0.0.21 (延迟: ",
           "[Simple Monitor] 无效的 IP 地址 localhost: ",
           "[Simple Monitor] Ping 失败: 127.0.0.2 (耗时: ",
           "[Simple Monitor] 状态变化: 127.0.0.21 -> online (延迟: Some(",
           "[Simple Monitor] 状态变化: localhost -> offline (延迟: Nonems)",
           "[Simple Monitor] 状态变化: 127.0.0.2 -> offline (延迟: Nonems)",
       }) {
    EXPECT_TRUE(output.wait_for(line, 10s)) << line << "\n" << output.text();
  }
  // Initial cycle and the immediate second one: two pings each, one change line each.
  EXPECT_TRUE(output.wait_for("[Simple Monitor] 没有启用的设备，跳过探测", 10s));
  ASSERT_TRUE(output.wait_for("[Simple Monitor] 探测启用的设备: 3 / 4", 10s));
  ASSERT_TRUE(clock_->wait_for_pending(2, 10s)) << "both services wait for their next tick";
  EXPECT_TRUE(output.wait_for_count("Ping 成功: 127.0.0.21", 2, 10s));
  EXPECT_EQ(output.count("Ping 成功: 127.0.0.21"), 2u);
  EXPECT_TRUE(output.wait_for_count("状态变化: 127.0.0.21", 1, 10s));
  EXPECT_EQ(output.count("状态变化: 127.0.0.21"), 1u);
  EXPECT_TRUE(output.wait_for_count("没有启用的设备，跳过探测", 2, 10s));
  EXPECT_EQ(output.count("没有启用的设备，跳过探测"), 2u);
  EXPECT_EQ(output.text().find("127.0.0.22"), std::string::npos);
}

}  // namespace
}  // namespace kalvenor::device_monitor
