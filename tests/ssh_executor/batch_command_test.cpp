// execute_batch_ssh through the Dispatcher. The batch gives every address the default SSH port, so this test
// program moves itself into a network namespace of its own, where port 22 of any 127.0.0.0/8 address is
// free: a relay there hands the connections of 25 served addresses to the real OpenSSH server (the scripted
// Linux CLI behind it), and 5 more addresses have nothing listening.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "ssh_test_support.hpp"
#include "support/device_command_harness.hpp"
#include "support/kinded_lines.hpp"
#include "support/private_network.hpp"
#include "sshd_fixture.hpp"

namespace kalvenor::ssh_executor {
namespace {

using test::DeviceCommandTest;

[[maybe_unused]] const auto* const kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

// Listens on port 22 of each given address and pipes every connection to 127.0.0.1:`target`.
class Relay {
 public:
  Relay(const std::vector<std::string>& addresses, std::uint16_t target) : target_(target) {
    for (const auto& address : addresses) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(22);
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        failure_ = fmt::format("cannot listen on {}:22: {}", address, std::strerror(errno));
      }
      listeners_.push_back(fd);
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    stop_ = true;
    acceptor_.join();
    for (auto& pump : pumps_) pump.join();
    for (int fd : listeners_) ::close(fd);
  }
  const std::string& failure() const { return failure_; }

 private:
  void accept_loop() {
    std::vector<pollfd> polls;
    for (int fd : listeners_) polls.push_back({fd, POLLIN, 0});
    while (!stop_) {
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      for (const auto& p : polls) {
        if (!(p.revents & POLLIN)) continue;
        const int client = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(target_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(server);
          ::close(client);
          continue;
        }
        pumps_.emplace_back([this, client, server] { pump(client, server); });
      }
    }
  }
  // Copies both ways until either side closes or the relay stops.
  void pump(int a, int b) {
    char buffer[16384];
    pollfd polls[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open = true;
    while (open && !stop_) {
      if (::poll(polls, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(polls[i].fd, buffer, sizeof buffer);
        if (n <= 0 || ::send(polls[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) open = false;
      }
    }
    ::close(a);
    ::close(b);
  }

  std::uint16_t target_;
  std::vector<int> listeners_;
  std::string failure_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

class BatchCommand : public DeviceCommandTest {
 protected:
  void SetUp() override {
    if (!test::private_network_missing().empty()) GTEST_SKIP() << test::private_network_missing();
    DeviceCommandTest::SetUp();
  }
};

const std::string kUptime = "10:00:00 up 3 days,  1:02,  1 user,  load average: 0.00, 0.01, 0.05";

TEST_F(BatchCommand, ThirtyAddressesAnswerInOrderWithTheirProgressLinesSentToTheCallingWindow) {
  test::SshdOptions options;
  options.force_command = {KALVENOR_SCRIPTED_DEVICE, "--vendor", "linux"};
  test::SshdServer server(options);
  KALVENOR_REQUIRE_SERVER(server);

  // Every sixth address has no server behind it.
  std::vector<std::string> ips;
  std::vector<std::string> served;
  for (int i = 1; i <= 30; ++i) {
    const bool answers = i % 6 != 0;
    ips.push_back(fmt::format("127.0.{}.{}", answers ? 1 : 2, i));
    if (answers) served.push_back(ips.back());
  }
  Relay relay(served, server.port());
  ASSERT_TRUE(relay.failure().empty()) << relay.failure();
  sign_in_admin();

  auto answer = call("execute_batch_ssh",
                     {{"request",
                       {{"ips", ips},
                        {"username", server.account().username},
                        {"password", server.account().password},
                        {"command", "uptime"}}}},
                     "batch-window");
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(answer->size(), 30u);
  for (std::size_t i = 0; i < ips.size(); ++i) {
    const json& result = (*answer)[i];
    const bool answers = (i + 1) % 6 != 0;
    EXPECT_EQ(result["ip"], ips[i]);
    EXPECT_EQ(result["success"], answers) << ips[i] << ": " << result.dump();
    if (answers) {
      EXPECT_EQ(result["output"], kUptime);
      EXPECT_EQ(result["error"], nullptr);
    } else {
      const std::string refused = fmt::format("Failed to connect to {}:22: Connection refused", ips[i]);
      EXPECT_EQ(result["error"],
                test::kinded(
                    "连接失败: " + refused, "batchConnectFailed",
                    {{"reason",
                      {{"text", refused}, {"kind", "refused"}, {"params", {{"address", ips[i]}, {"port", "22"}}}}}}));
      EXPECT_EQ(result["output"], "");
      EXPECT_EQ(result["command_logs"], json::array());
    }
  }

  // Every line went to the calling window as an "ssh-log" event, framed by the start and closing lines.
  std::vector<std::string> lines;
  for (const auto& e : events()) {
    EXPECT_EQ(e.window, "batch-window");
    EXPECT_EQ(e.name, "ssh-log");
    lines.push_back(e.payload.get<std::string>());
  }
  ASSERT_EQ(lines.size(), 2u + 2u * ips.size());
  EXPECT_EQ(lines.front(), "开始批量执行 SSH 命令...\n");
  EXPECT_EQ(lines.back(), "批量执行完成！共处理 30 台设备\n");
  std::map<std::string, std::size_t> connecting_at;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (const auto& ip : ips) {
      if (lines[i] == fmt::format("[连接中] {}: 正在连接...\n", ip)) connecting_at[ip] = i;
    }
  }
  ASSERT_EQ(connecting_at.size(), ips.size());
  for (std::size_t i = 0; i < ips.size(); ++i) {
    const bool answers = (i + 1) % 6 != 0;
    const std::string outcome =
        answers ? fmt::format("[成功] {}: {}\n", ips[i], kUptime)
                : fmt::format("[失败] {}: 连接失败: Failed to connect to {}:22: Connection refused\n", ips[i], ips[i]);
    const auto found = std::find(lines.begin(), lines.end(), outcome);
    ASSERT_NE(found, lines.end()) << outcome;
    EXPECT_GT(static_cast<std::size_t>(found - lines.begin()), connecting_at[ips[i]]) << ips[i];
  }

  const auto entries = audit("batch.execute");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, test::kAdminName);
  EXPECT_EQ(entries[0].target, "ssh");
  EXPECT_EQ(json::parse(entries[0].detail_json), (json{{"target_count", 30}}));
}

TEST_F(BatchCommand, AnEmptyBatchIsAuditedAndFramedAndAnswersNothing) {
  sign_in_admin();
  auto answer =
      call("execute_batch_ssh", {{"request", {{"ips", json::array()}, {"username", "ops"}, {"command", "uptime"}}}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, json::array());
  std::vector<std::string> lines;
  for (const auto& e : events()) lines.push_back(e.payload.get<std::string>());
  EXPECT_EQ(lines, (std::vector<std::string>{"开始批量执行 SSH 命令...\n", "批量执行完成！共处理 0 台设备\n"}));
  const auto entries = audit("batch.execute");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(json::parse(entries[0].detail_json), (json{{"target_count", 0}}));
}

TEST_F(BatchCommand, WithoutCredentialsEveryAddressFailsAtTheExecutor) {
  test::SshdServer server;
  KALVENOR_REQUIRE_SERVER(server);
  Relay relay({"127.0.3.1", "127.0.3.2"}, server.port());
  ASSERT_TRUE(relay.failure().empty()) << relay.failure();
  sign_in_admin();
  auto answer =
      call("execute_batch_ssh",
           {{"request",
             {{"ips", {"127.0.3.1", "127.0.3.2"}}, {"username", server.account().username}, {"command", "uptime"}}}});
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(answer->size(), 2u);
  for (const auto& result : *answer) {
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["error"]["text"], "连接失败: No authentication method provided");
    EXPECT_EQ(result["error"]["causes"]["reason"]["kind"], "sshNoAuthentication");
  }
}

}  // namespace
}  // namespace kalvenor::ssh_executor
