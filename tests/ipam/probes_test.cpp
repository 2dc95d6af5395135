// The address ping and the port scan, inside a network namespace of the test's own (tests/support/
// reachability_rules.hpp lists what each address does; 127.0.0.7 and 127.0.0.8 answer like 127.0.0.1).
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <future>
#include <memory>
#include <set>
#include <thread>

#include "ipam/store_fixture.hpp"
#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "support/reachability_rules.hpp"
#include "support/core_errors.hpp"

namespace kalvenor::ipam::test {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const auto* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new kalvenor::test::PrivateNetwork);

class ProbeTest : public IpamTest {
 protected:
  void SetUp() override {
    if (!kalvenor::test::private_network_missing().empty()) GTEST_SKIP() << kalvenor::test::private_network_missing();
    if (auto why = kalvenor::test::install_reachability_rules(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(kalvenor::test::set_ping_group_range("0 2147483647"));
  }

  // Listeners on `address`; their ports, ascending.
  std::vector<std::uint16_t> listen_on(const std::string& address, int count) {
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < count; ++i) {
      listeners_.push_back(std::make_unique<kalvenor::test::CountingListener>(address));
      ports.push_back(listeners_.back()->port());
    }
    std::sort(ports.begin(), ports.end());
    return ports;
  }

  void store_address(const std::string& id, const std::string& host, const std::string& description) {
    create_store();
    auto db = store();
    ASSERT_TRUE(db.execute(
        "INSERT INTO ip_addresses (id, address_cidr, host_ip, description, status, source_status, review_status, "
        "discovered_by, last_seen_at, created_at, updated_at) VALUES (?1, ?2 || '/32', ?2, ?3, 'alive', 'scanned', "
        "'pending', 'scanner', 'seen', 'born', 'born')",
        id, host, description));
  }

  std::vector<std::unique_ptr<kalvenor::test::CountingListener>> listeners_;
};

// Who may only read the plan pings what the plan or the inventory holds; whoever may scan pings any address.
TEST_F(ProbeTest, AViewerPingsOnlyAddressesThePlanOrTheInventoryHolds) {
  store_address("a-1", "127.0.0.1", "planned");
  ASSERT_TRUE(files::write_file_atomic(dir_.path() / "devices.json",
                                       R"({"devices": {"devices": [{"id": "d-1", "name": "sw", "ip": "::1"}]}})"));
  struct Case {
    std::string address;
    bool viewer;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, true},   // in the plan
      {"::1", true, true},         // a device of the inventory
      {"127.0.0.2", true, false},  // neither
      {"127.0.0.2", false, true},  // the administrator may ping it
  };
  for (const auto& c : cases) {
    if (c.viewer) {
      sign_in_as_viewer();
    } else {
      sign_in_as_admin();
    }
    const auto answer = call("ipam_ping_address", {{"hostIp", c.address}});
    if (c.answered) {
      EXPECT_TRUE(answer) << c.address << ": " << answer.error().message;
    } else {
      ASSERT_FALSE(answer) << c.address;
      EXPECT_EQ(answer.error(), make_error(error_kind("ipam.pingOutsidePlan"), {{"address", c.address}}));
    }
  }
}

TEST_F(ProbeTest, APingAnswersReplyTimeoutOrNoEchoReply) {
  struct Case {
    std::string address;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "reply"}, {"::1", "reply"}, {"127.0.0.2", "timeout"}, {"127.0.0.3", "no_echo_reply"}};
  std::vector<std::future<Answer>> answers;
  for (const auto& c : cases) {
    answers.push_back(std::async(std::launch::async, [this, c] {
      return call("ipam_ping_address", {{"hostIp", c.address}});
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto answer = answers[i].get();
    ASSERT_TRUE(answer) << cases[i].address << ": " << answer.error().message;
    EXPECT_EQ((*answer)["status"], cases[i].status) << cases[i].address;
    if (cases[i].status == "reply") {
      EXPECT_TRUE((*answer)["latency_ms"].is_number_float()) << answer->dump();
      EXPECT_EQ(answer->size(), 2u);
    } else {
      EXPECT_EQ(answer->size(), 1u) << answer->dump();
    }
  }
  EXPECT_EQ(error("ipam_ping_address", {{"hostIp", "127.0.0.256"}}),
            ::kalvenor::test::unreadable_argument("hostIp", "ipam_ping_address").message);
  EXPECT_EQ(error("ipam_ping_address", {{"hostIp", " 127.0.0.1"}}),
            ::kalvenor::test::unreadable_argument("hostIp", "ipam_ping_address").message);
}

// A port scan's finding is stored with its audit entry in one commit, or not at all.
TEST_F(ProbeTest, APortScanWhoseAuditEntryCannotBeWrittenStoresNothing) {
  const auto ports = listen_on("127.0.0.7", 1);
  store_address("a", "127.0.0.7", "first");
  under_audit_faults([&](const std::string& how) {
    const std::string before = whole_store();
    EXPECT_FALSE(call("ipam_scan_ip_ports", {{"request", {{"id", "a"}}}})) << how;
    EXPECT_EQ(whole_store(), before) << how;
  });
  ok("ipam_scan_ip_ports", {{"request", {{"id", "a"}}}});
  EXPECT_EQ(text("SELECT description FROM ip_addresses"),
            fmt::format("first\n端口扫描: 开放 TCP {}（共 1 个）", ports[0]));
  ASSERT_TRUE(commercial::list_audit_logs(std::nullopt));
  const auto audits = audit_of("ipam.ports_scanned");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].detail, (json{{"address", "127.0.0.7"}, {"id", "a"}, {"open_ports", 1}}));
}

TEST_F(ProbeTest, APortScanFindsExactlyTheListenersAndReplacesOnlyItsOwnLine) {
  const auto ports = listen_on("127.0.0.7", 3);
  store_address("a", "127.0.0.7", "  first\r\n\n扫描探测: 存活\n  端口扫描: 开放 TCP 1（共 1 个）\n\t\nlast ");
  auto answer = ok("ipam_scan_ip_ports", {{"request", {{"id", "a"}}}});
  const std::string list = fmt::format("{}", fmt::join(ports, ","));
  EXPECT_EQ(answer, (json{{"success", true},
                          {"id", "a"},
                          {"host_ip", "127.0.0.7"},
                          {"open_ports", ports},
                          {"scanned_ports", 65535},
                          {"message",
                           {{"text", "端口扫描完成：发现 3 个开放 TCP 端口，结果已追加到 127.0.0.7 的描述信息中"},
                            {"kind", "ipam.portScanFound"},
                            {"params", {{"count", "3"}, {"address", "127.0.0.7"}}}}}}));
  EXPECT_EQ(text("SELECT description FROM ip_addresses WHERE id = 'a'"),
            "first\n扫描探测: 存活\nlast \n端口扫描: 开放 TCP " + list + "（共 3 个）");
  EXPECT_EQ(text("SELECT status || review_status || source_status || last_seen_at || created_at FROM ip_addresses"),
            "alivependingscannedseenborn");
  EXPECT_NE(text("SELECT updated_at FROM ip_addresses"), "born");

  store_address("b", "127.0.0.8", "");
  EXPECT_EQ(ok("ipam_scan_ip_ports", {{"request", {{"id", "b"}}}})["message"],
            (json{{"text", "端口扫描完成：未发现开放 TCP 端口，结果已追加到 127.0.0.8 的描述信息中"},
                  {"kind", "ipam.portScanNone"},
                  {"params", {{"address", "127.0.0.8"}}}}));
  EXPECT_EQ(text("SELECT description FROM ip_addresses WHERE id = 'b'"), "端口扫描: 未发现开放 TCP 端口");

  EXPECT_EQ(error("ipam_scan_ip_ports", {{"request", {{"id", "missing"}}}}), "未找到对应的 IP 记录");
  sign_in_as_viewer();
  EXPECT_EQ(error("ipam_scan_ip_ports", {{"request", {{"id", "a"}}}}), "当前用户缺少权限: ipam.sync");
}

TEST_F(ProbeTest, TwoScansUnderALowSoftDescriptorLimitStillFindEveryListener) {
  const auto seven = listen_on("127.0.0.7", 2);
  const auto eight = listen_on("127.0.0.8", 2);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 400;  // below the 2 x 512 connects the two scans keep open
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto first = std::async(std::launch::async, [] { return scan_all_tcp_ports("127.0.0.7"); });
  auto second = std::async(std::launch::async, [] { return scan_all_tcp_ports("127.0.0.8"); });
  const auto found_seven = first.get();
  const auto found_eight = second.get();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(found_seven, seven);
  EXPECT_EQ(found_eight, eight);
}

TEST_F(ProbeTest, AnEditMadeDuringASlowScanIsKept) {
  store_address("s", kalvenor::test::kSilent, "before");
  // Every connect to the silent address runs into its limit: 6 rounds of 200 ms.
  auto scan = std::async(std::launch::async, [] { return scan_ip_ports({"s"}, PortScanSettings{600, 100, 200ms}); });
  // The edit lands while the sweep's connects wait on the silent address: after the scan read the record, before
  // it writes its line.
  ASSERT_TRUE(kalvenor::test::wait_for_pending_connect(kalvenor::test::kSilent, 10s));
  exec("UPDATE ip_addresses SET description = 'edited meanwhile' WHERE id = 's'");
  auto answer = scan.get();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->open_ports, std::vector<std::uint16_t>{});
  EXPECT_EQ(text("SELECT description FROM ip_addresses WHERE id = 's'"),
            "edited meanwhile\n端口扫描: 未发现开放 TCP 端口");
}

TEST(PortScanDescription, OnlyTheLastPortScanLineIsKeptAndBlankLinesGo) {
  struct Case {
    std::optional<std::string> current;
    std::vector<std::uint16_t> ports;
    std::string merged;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, "端口扫描: 未发现开放 TCP 端口"},
      {"", {22}, "端口扫描: 开放 TCP 22（共 1 个）"},
      {"a\r\nb", {22, 80, 443}, "a\nb\n端口扫描: 开放 TCP 22,80,443（共 3 个）"},
      {"端口扫描: old\n x \n端口扫描: older", {}, "x \n端口扫描: 未发现开放 TCP 端口"},
      {"端口扫描:x\n扫描探测: alive", {7}, "扫描探测: alive\n端口扫描: 开放 TCP 7（共 1 个）"},
      {"端口扫描：full-width colon stays", {}, "端口扫描：full-width colon stays\n端口扫描: 未发现开放 TCP 端口"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_port_scan_description(c.current, c.ports), c.merged) << c.current.value_or("(none)");
  }
}

}  // namespace
}  // namespace kalvenor::ipam::test
