// The ICMP echo client and the TCP connect, on the runtime's loop, inside a network namespace of the test's
// own (tests/support/reachability_rules.hpp lists what each address does).
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/icmp.hpp"
#include "platform/in_flight_slots.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp_connect.hpp"
#include "support/reachability_rules.hpp"

namespace kalvenor::net {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const auto* const kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

class Reachability : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::private_network_missing().empty()) GTEST_SKIP() << test::private_network_missing();
    if (auto why = test::install_reachability_rules(); !why.empty()) GTEST_SKIP() << why;
  }
};

EchoResult echo(const std::string& address, std::chrono::nanoseconds timeout, std::uint16_t sequence = 7) {
  std::promise<EchoResult> promise;
  auto future = promise.get_future();
  async_icmp_echo(Runtime::instance().io(), boost::asio::ip::make_address(address), 0x4b1d, sequence, timeout,
                  [&promise](EchoResult result) { promise.set_value(std::move(result)); });
  return future.get();
}

ConnectResult connect(const std::string& target, std::chrono::nanoseconds deadline) {
  std::promise<ConnectResult> promise;
  auto future = promise.get_future();
  async_tcp_connect(Runtime::instance().io(), target, deadline,
                    [&promise](ConnectResult result) { promise.set_value(std::move(result)); });
  return future.get();
}

struct SocketKindCase {
  const char* ping_group_range;
  IcmpSocketKind kind;
};

class EchoBySocketKind : public Reachability, public ::testing::WithParamInterface<SocketKindCase> {};

// The same answers whichever socket the system grants: the raw socket also sees its own requests on loopback
// and every other ICMP packet, and must still match only the reply to its request.
TEST_P(EchoBySocketKind, RepliesSilenceAndErrorsAreToldApart) {
  ASSERT_TRUE(test::set_ping_group_range(GetParam().ping_group_range));
  for (const bool ipv6 : {false, true}) {
    const auto socket = icmp_socket_kind(ipv6);
    ASSERT_TRUE(socket.available) << socket.error;
    EXPECT_EQ(socket.kind, GetParam().kind);
  }

  struct Case {
    const char* address;
    EchoOutcome outcome;
  };
  for (const Case& c :
       {Case{test::kAnswering, EchoOutcome::Reply}, Case{"::1", EchoOutcome::Reply},
        Case{test::kEchoSilent, EchoOutcome::TimedOut}, Case{test::kEchoRejected, EchoOutcome::NotEcho}}) {
    SCOPED_TRACE(c.address);
    const auto result = echo(c.address, 400ms);
    EXPECT_EQ(result.outcome, c.outcome) << result.error;
    if (c.outcome == EchoOutcome::Reply) {
      EXPECT_GT(result.round_trip.count(), 0);
      EXPECT_LT(result.round_trip, 400ms);
    } else {
      EXPECT_FALSE(result.error.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sockets, EchoBySocketKind,
                         ::testing::Values(SocketKindCase{"0 2147483647", IcmpSocketKind::Datagram},
                                           SocketKindCase{"1 0", IcmpSocketKind::Raw}),
                         [](const auto& info) {
                           return info.param.kind == IcmpSocketKind::Datagram ? "Datagram" : "Raw";
                         });

// Many echoes to one address at once, each with its own sequence: every one gets its own reply.
TEST_F(Reachability, ConcurrentEchoesEachMatchTheirOwnReply) {
  ASSERT_TRUE(test::set_ping_group_range("1 0"));  // raw: every socket sees every reply
  std::vector<std::future<EchoResult>> results;
  for (std::uint16_t i = 0; i < 20; ++i) {
    results.push_back(std::async(std::launch::async, [i] { return echo(test::kAnswering, 1s, i); }));
  }
  for (auto& result : results) EXPECT_EQ(result.get().outcome, EchoOutcome::Reply);
}

// The sockets the process holds now.
std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored).string().starts_with("socket:")) ++count;
  }
  return count;
}

// The bound on echoes under way, live, with a short longest wait: echoes to a silent host hold every place, one
// more waits for a place holding no socket and gives up at that wait with its own outcome, and the places the
// silent echoes held pass on once they end (a second round finds the count of places as it was).
TEST_F(Reachability, AnEchoFindingNoPlaceGivesUpAtTheLongestWaitHoldingNoSocket) {
  ASSERT_TRUE(test::set_ping_group_range("0 2147483647"));
  constexpr std::size_t kPlaces = 3;
  constexpr auto kLongestWait = 300ms;
  constexpr auto kSilentWait = 1500ms;
  InFlightSlots slots(kPlaces, kLongestWait);
  const auto address = [](const char* text) { return boost::asio::ip::make_address(text); };
  const auto start_echo = [&](const char* target, std::chrono::nanoseconds timeout, std::uint16_t sequence) {
    auto promise = std::make_shared<std::promise<EchoResult>>();
    auto future = promise->get_future();
    async_icmp_echo(
        Runtime::instance().io(), address(target), 0x4b1d, sequence, timeout,
        [promise](EchoResult result) { promise->set_value(std::move(result)); }, slots);
    return future;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = open_sockets();
    std::vector<std::future<EchoResult>> silent;
    for (std::size_t i = 0; i < kPlaces; ++i) {
      silent.push_back(start_echo(test::kEchoSilent, kSilentWait, static_cast<std::uint16_t>(i)));
    }
    const auto asked = std::chrono::steady_clock::now();
    auto waiting = start_echo(test::kAnswering, 5s, 99);
    // Waiting, it holds no socket: only the silent echoes do.
    std::this_thread::sleep_for(kLongestWait / 2);
    EXPECT_EQ(open_sockets(), before + kPlaces);
    // A longer wait set meanwhile is for those asking later: this one gives up at, and names, the wait it was given.
    slots.reconfigure(kPlaces, 10s);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    const auto gave_up_after = std::chrono::steady_clock::now() - asked;
    const EchoResult given_up = waiting.get();
    EXPECT_EQ(given_up.outcome, EchoOutcome::NoPlace) << given_up.error;
    EXPECT_EQ(given_up.error, "no free place among the echoes under way within 300 ms; nothing was sent");
    EXPECT_GE(gave_up_after, kLongestWait);
    EXPECT_LT(gave_up_after, kSilentWait);
    for (auto& echo : silent) EXPECT_EQ(echo.get().outcome, EchoOutcome::TimedOut);
    // Once the silent echoes have ended, their places are free again.
    auto after = start_echo(test::kAnswering, 5s, 100);
    EXPECT_EQ(after.get().outcome, EchoOutcome::Reply);
    EXPECT_EQ(open_sockets(), before);
    slots.reconfigure(kPlaces, kLongestWait);
  }
}

// An unprivileged user where ping_group_range leaves it out gets neither socket: the refusal's text comes
// back as a failed echo and nothing hangs.
TEST_F(Reachability, BothSocketsRefusedGiveTheRefusalText) {
  ASSERT_TRUE(test::set_ping_group_range("1 0"));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    const gid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
      ::_exit(3);
    }
    boost::asio::io_context io;
    EchoResult result;
    async_icmp_echo(io, boost::asio::ip::make_address("127.0.0.1"), 1, 1, 1s,
                    [&result](EchoResult r) { result = std::move(r); });
    io.run_for(3s);
    const std::string line = fmt::format("{}|{}", static_cast<int>(result.outcome), result.error);
    [[maybe_unused]] auto written = ::write(pipe_fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child could not drop privileges";
  EXPECT_EQ(text.substr(0, 2), fmt::format("{}|", static_cast<int>(EchoOutcome::NoSocket)));
  EXPECT_NE(text.find("ICMP socket refused: datagram: "), std::string::npos) << text;
  EXPECT_NE(text.find("raw: Operation not permitted"), std::string::npos) << text;
}

TEST_F(Reachability, ConnectOutcomesAndAddresses) {
  test::CountingListener v4(test::kAnswering);
  test::CountingListener v6("::1");
  const auto closed = test::closed_port(test::kAnswering);
  struct Case {
    std::string target;
    std::chrono::nanoseconds deadline;
    ConnectOutcome outcome;
    std::string peer;           // for a connection
    std::string lookup_kind{};  // for a name not looked up
  };
  const std::vector<Case> cases = {
      {fmt::format("127.0.0.1:{}", v4.port()), 2s, ConnectOutcome::Connected, "127.0.0.1"},
      {fmt::format("::1:{}", v6.port()), 2s, ConnectOutcome::Connected, "::1"},  // split at the last colon
      {fmt::format("[::1]:{}", v6.port()), 2s, ConnectOutcome::Connected, "::1"},
      {fmt::format("localhost:{}", v4.port()), 2s, ConnectOutcome::Connected, "127.0.0.1"},  // resolver, in order
      {fmt::format("127.0.0.1:{}", closed), 2s, ConnectOutcome::Refused, ""},
      {fmt::format("{}:{}", test::kSilent, v4.port()), 300ms, ConnectOutcome::TimedOut, ""},
      {"no-such-host.invalid:22", 2s, ConnectOutcome::Failed, "", "hostLookupFailed"},
      {"127.0.0.1", 2s, ConnectOutcome::Failed, ""},
      {"127.0.0.1:65536", 2s, ConnectOutcome::Failed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto started = std::chrono::steady_clock::now();
    const auto result = connect(c.target, c.deadline);
    EXPECT_EQ(result.outcome, c.outcome) << result.error;
    EXPECT_EQ(result.lookup_kind, c.lookup_kind) << result.error;
    if (c.outcome == ConnectOutcome::Connected) {
      ASSERT_TRUE(result.peer && result.local);
      EXPECT_EQ(result.peer->address().to_string(), c.peer);
      EXPECT_EQ(result.local->address().to_string(), c.peer);
    } else {
      EXPECT_FALSE(result.error.empty());
      EXPECT_FALSE(result.socket);
    }
    if (c.outcome == ConnectOutcome::TimedOut) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, c.deadline);
    }
  }
}

}  // namespace
}  // namespace kalvenor::net
