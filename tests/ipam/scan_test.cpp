// The prefix discovery scan, inside a network namespace of the test's own: every target is a 127.x address of
// the namespace's loopback, with nft rules for the hosts that drop or reject echo requests and SYNs.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <set>

#include "ipam/store_fixture.hpp"
#include "sshd_fixture.hpp"
#include "support/recording_event_sink.hpp"
#include "support/scan_peers.hpp"
#include "support/core_errors.hpp"

namespace kalvenor::ipam::test {
namespace {

using kalvenor::test::RecordedEvent;
using namespace std::chrono_literals;

[[maybe_unused]] const auto* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new kalvenor::test::PrivateNetwork);

// 127.0.1.0/28, one case per host:
//   .1 echo only                 .2 SSH                         .3 SSH and HTTPS (self-signed)
//   .4 HTTPS only                .5 echo rejected, a non-SSH greeting on 22, plain HTTP on 443
//   .6 SSH banner after 1.5 s, a TLS port that never answers     .7 22 closed without data, HTTPS answering 500
//   .8 echo and SYNs dropped     .9 echo, SSH and HTTPS          .10 to .14 nothing at all
std::string scan_rules() {
  return R"(table inet scan {
  chain input {
    type filter hook input priority 0;
    ip daddr { 127.0.1.1, 127.0.1.9 } icmp type echo-request accept
    ip daddr 127.0.1.5 icmp type echo-request reject with icmp type host-unreachable
    ip daddr 127.0.1.0/28 icmp type echo-request drop
    ip daddr 127.0.1.8 tcp flags & (syn | ack) == syn drop
  }
}
)";
}

std::string install_scan_rules() {
  static const std::string why = [] {
    const std::string path = fmt::format("/tmp/kalvenor-scan-rules-{}.nft", ::getpid());
    {
      std::ofstream file(path);
      file << scan_rules();
    }
    const bool loaded = kalvenor::test::run_in_namespace("nft -f " + path);
    std::remove(path.c_str());
    return loaded ? std::string() : std::string("nft cannot load the scan rules");
  }();
  return why;
}

class ScanTest : public IpamTest {
 protected:
  void SetUp() override {
    if (!kalvenor::test::private_network_missing().empty()) GTEST_SKIP() << kalvenor::test::private_network_missing();
    if (auto why = install_scan_rules(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(kalvenor::test::set_ping_group_range("0 2147483647"));
    dispatcher_ = std::make_unique<Dispatcher>(kalvenor::test::command_table(register_ipam_commands), sink_, nullptr);
  }

  std::vector<json> progress_events() const {
    std::vector<json> out;
    for (const auto& e : sink_->events()) {
      EXPECT_EQ(e.window, "*");
      if (e.name == "ipam-scan-progress") out.push_back(e.payload);
    }
    return out;
  }

  json scan(const json& request) { return ok("ipam_scan_prefix", {{"request", request}}); }

  std::shared_ptr<kalvenor::test::RecordingEventSink> sink_ = std::make_shared<kalvenor::test::RecordingEventSink>();
};

std::vector<std::string> strings(const json& list) { return list.get<std::vector<std::string>>(); }

TEST_F(ScanTest, APrefixWithEveryKindOfHostRecordsTheLiveOnesAndReportsEachStep) {
  kalvenor::test::TempDir certificates;
  const auto certificate = kalvenor::test::make_self_signed_certificate(certificates.path());
  ASSERT_FALSE(certificate.cert.empty()) << "openssl cannot make a certificate";
  kalvenor::test::SshdOptions ssh_options;
  ssh_options.listen_addresses = {"127.0.1.2", "127.0.1.3", "127.0.1.9"};
  ssh_options.port = 22;
  kalvenor::test::SshdServer sshd(ssh_options);
  if (!sshd.running()) GTEST_SKIP() << sshd.failure();
  kalvenor::test::OpensslWebServer web3("127.0.1.3", certificate), web4("127.0.1.4", certificate),
      web9("127.0.1.9", certificate);
  ASSERT_TRUE(web3.running() && web4.running() && web9.running()) << "openssl s_server did not start";
  using kalvenor::test::ScriptedService;
  ScriptedService greeting("127.0.1.5", 22, {.answer = "220 mail.example ESMTP\r\n"});
  ScriptedService plain_http("127.0.1.5", 443, {.answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  ScriptedService late_banner("127.0.1.6", 22,
                              {.delay = std::chrono::milliseconds(1500), .answer = "SSH-2.0-late\r\n"});
  ScriptedService mute_tls("127.0.1.6", 443, {.answer = {}, .silent = true});
  ScriptedService closes("127.0.1.7", 22, {});
  ScriptedService error_page(
      "127.0.1.7", 443,
      {.answer = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", .tls = &certificate});

  create_store();
  exec(R"(
    INSERT INTO prefixes (id, prefix_cidr, family, description, source_status, review_status, created_at, updated_at)
      VALUES ('p', '127.0.1.0/28', 4, 'from NetBox', 'synced', 'approved', 't0', 't0');
    INSERT INTO ip_addresses (id, address_cidr, host_ip, description, status, device_id, source_status,
        review_status, discovered_by, created_at, updated_at)
      VALUES ('r1', '127.0.1.1/32', '127.0.1.1',
              '机房A' || char(10) || '扫描探测: ICMP EchoReply' || char(10) || char(10) || '端口扫描: 开放 TCP 22（共 1 个）',
              'reserved', 'old-dev', 'synced', 'approved', 'netbox', 't0', 't0'),
             ('r8', '127.0.1.8/32', '127.0.1.8', 'silent', 'alive', NULL, 'local', 'approved', NULL, 't0', 't0'),
             ('r9', '127.0.1.9/24', '127.0.1.9', NULL, 'dhcp', NULL, 'synced', 'approved', 'netbox', 't0', 't0');
    -- The same address in a VPN instance is another host: a scan from here reaches the global table only.
    INSERT INTO ip_addresses (id, address_cidr, host_ip, description, status, source_status, review_status,
        discovered_by, created_at, updated_at, vrf)
      VALUES ('v2', '127.0.1.2/32', '127.0.1.2', 'in VPN-A', 'active', 'local', 'approved', 'manual', 't0', 't0',
              'VPN-A');
  )");
  const json links = json::array({{{"id", "dev-old"}, {"ip", "127.0.1.2"}},
                                  {{"id", "dev-2"}, {"ip", " 127.0.1.2\t"}},
                                  {{"id", "nobody"}, {"ip", "  "}},
                                  {{"id", "dev-9"}, {"ip", "127.0.1.9"}},
                                  {{"id", "dev-x"}, {"ip", "127.0.1.3/32"}}});
  const json answer = scan({{"prefix_cidr", "127.0.1.5/28"}, {"device_links", links}});
  const std::string job = answer.value("job_id", "");
  EXPECT_EQ(answer, (json{{"success", true},
                          {"job_id", job},
                          {"discovered", 4},
                          {"updated", 2},
                          {"failed", 0},
                          {"message",
                           {{"text", "扫描完成：新增 4 条，更新 2 条，失败 0 条"},
                            {"kind", "ipam.scanDone"},
                            {"params", {{"added", "4"}, {"updated", "2"}, {"failed", "0"}}}}}}));

  std::vector<std::string> rows;
  auto db = raw();
  auto stmt = db.query(
      "SELECT host_ip, address_cidr, ifnull(description, '-'), ifnull(status, '-'), ifnull(device_id, '-'), "
      "source_status, review_status, ifnull(discovered_by, '-'), updated_at = 't0' FROM ip_addresses "
      "ORDER BY length(host_ip), host_ip, vrf");
  ASSERT_TRUE(stmt);
  while (stmt->step().value_or(false)) {
    std::string row;
    for (int i = 0; i < 9; ++i) row += (i ? " | " : "") + stmt->text(i);
    rows.push_back(row);
  }
  EXPECT_EQ(rows,
            (std::vector<std::string>{
                "127.0.1.1 | 127.0.1.1/32 | 机房A\n端口扫描: 开放 TCP 22（共 1 个）\n扫描探测: ICMP EchoReply | "
                "reserved | old-dev | scanned | pending | scanner | 0",
                "127.0.1.2 | 127.0.1.2/32 | 扫描探测: 开放 TCP 22 | alive | dev-2 | scanned | pending | scanner | 0",
                "127.0.1.2 | 127.0.1.2/32 | in VPN-A | active | - | local | approved | manual | 1",
                "127.0.1.3 | 127.0.1.3/32 | 扫描探测: 开放 TCP 22,443 | alive | - | scanned | pending | scanner | 0",
                "127.0.1.4 | 127.0.1.4/32 | 扫描探测: 开放 TCP 443 | alive | - | scanned | pending | scanner | 0",
                "127.0.1.7 | 127.0.1.7/32 | 扫描探测: 开放 TCP 443 | alive | - | scanned | pending | scanner | 0",
                "127.0.1.8 | 127.0.1.8/32 | silent | alive | - | local | approved | - | 1",
                "127.0.1.9 | 127.0.1.9/24 | 扫描探测: ICMP EchoReply，开放 TCP 22,443 | dhcp | dev-9 | scanned | "
                "pending | scanner | 0",
            }));
  EXPECT_EQ(text("SELECT description || ' ' || source_status || ' ' || review_status || ' ' || (last_seen_at IS NOT "
                 "NULL) FROM prefixes"),
            "from NetBox scanned approved 1");
  EXPECT_EQ(text("SELECT id || ' ' || prefix_cidr || ' ' || status || ' ' || discovered_count || updated_count || "
                 "failed_count || ' ' || message FROM scan_jobs"),
            job + " 127.0.1.0/28 completed 420 扫描完成：新增 4 条，更新 2 条，失败 0 条");

  // n + 2 events: before any result, one per finished probe, and one after storing.
  const auto events = progress_events();
  ASSERT_EQ(events.size(), 16u);
  const std::vector<std::string> targets = {"127.0.1.1",  "127.0.1.2",  "127.0.1.3",  "127.0.1.4", "127.0.1.5",
                                            "127.0.1.6",  "127.0.1.7",  "127.0.1.8",  "127.0.1.9", "127.0.1.10",
                                            "127.0.1.11", "127.0.1.12", "127.0.1.13", "127.0.1.14"};
  EXPECT_EQ(events.front(), (json{{"job_id", job},
                                  {"prefix_cidr", "127.0.1.0/28"},
                                  {"scanned", 0},
                                  {"total", 14},
                                  {"alive", 0},
                                  {"failed", 0},
                                  {"concurrency", 20},
                                  {"in_flight", 14},
                                  {"active_ips", std::vector<std::string>(targets.begin(), targets.begin() + 6)},
                                  {"current_ip", nullptr}}));
  std::set<std::string> finished;
  std::vector<std::string> running = targets;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    const auto& e = events[i];
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["job_id"], job);
    EXPECT_EQ(e["prefix_cidr"], "127.0.1.0/28");
    EXPECT_EQ(e["scanned"], i);
    const std::string current = e["current_ip"];
    EXPECT_TRUE(finished.insert(current).second);
    std::erase(running, current);
    EXPECT_EQ(e["in_flight"], running.size());
    EXPECT_EQ(strings(e["active_ips"]),
              std::vector<std::string>(running.begin(), running.begin() + std::min<std::size_t>(6, running.size())));
    EXPECT_GE(e["alive"], events[i - 1]["alive"]);
  }
  EXPECT_EQ(finished.size(), targets.size());
  EXPECT_EQ(events.back(), (json{{"job_id", job},
                                 {"prefix_cidr", "127.0.1.0/28"},
                                 {"scanned", 14},
                                 {"total", 14},
                                 {"alive", 6},
                                 {"failed", 0},
                                 {"concurrency", 20},
                                 {"in_flight", 0},
                                 {"active_ips", json::array()},
                                 {"current_ip", nullptr}}));
}

// Hosts of 127.0.2.0/24 answer the echo, and nothing listens there: each probe is done in milliseconds.
TEST_F(ScanTest, ConcurrencyBoundsTheProbesInFlightAndStartsTheNextAsEachFinishes) {
  struct Case {
    std::optional<json> concurrency;  // none: the key is left out
    std::uint64_t effective;
  };
  const std::vector<Case> cases = {{std::nullopt, 20}, {nullptr, 20}, {0, 1}, {3, 3}, {50, 50}, {51, 50}, {500, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.concurrency.value_or("absent").dump());
    json request = {{"prefix_cidr", "127.0.2.0/29"}};
    if (c.concurrency) request["concurrency"] = *c.concurrency;
    const auto before = progress_events().size();
    const bool first = &c == &cases.front();
    EXPECT_EQ(scan(request)["message"],
              (json{{"text",
                     first ? "扫描完成：新增 6 条，更新 0 条，失败 0 条" : "扫描完成：新增 0 条，更新 6 条，失败 0 条"},
                    {"kind", "ipam.scanDone"},
                    {"params", {{"added", first ? "6" : "0"}, {"updated", first ? "0" : "6"}, {"failed", "0"}}}}));
    const auto all = progress_events();
    const std::vector<json> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(events.size(), 8u);
    for (const auto& e : events) {
      EXPECT_EQ(e["concurrency"], c.effective);
      EXPECT_LE(e["in_flight"], c.effective);
    }
    EXPECT_EQ(events[0]["in_flight"], std::min<std::uint64_t>(6, c.effective));
    if (c.effective == 1) {
      // One at a time: each finish starts the next, in address order.
      for (std::size_t i = 1; i <= 6; ++i) {
        EXPECT_EQ(events[i]["current_ip"], fmt::format("127.0.2.{}", i));
        EXPECT_EQ(events[i]["in_flight"], i < 6 ? 1 : 0);
        if (i < 6) {
          EXPECT_EQ(strings(events[i]["active_ips"]), std::vector<std::string>{fmt::format("127.0.2.{}", i + 1)});
        }
      }
    }
  }
  // Only the echo answered: six new hosts on the first run, refreshed on the others; a new prefix row.
  EXPECT_EQ(text("SELECT count(*) || ' ' || min(description) || ' ' || max(description) FROM ip_addresses"),
            "6 扫描探测: ICMP EchoReply 扫描探测: ICMP EchoReply");
  EXPECT_EQ(text("SELECT prefix_cidr || ' ' || description || ' ' || source_status || ' ' || review_status FROM "
                 "prefixes"),
            "127.0.2.0/29 扫描导入地址段 scanned approved");
  EXPECT_EQ(text("SELECT count(*) FROM scan_jobs"), std::to_string(cases.size()));
}

// A host's echo, SSH and HTTPS probes run side by side: a host takes its slowest probe, not the sum of all three
// (the bounds are loose; they only tell one from the other).
TEST_F(ScanTest, AHostTakesItsSlowestProbeNotTheSumOfThem) {
  using kalvenor::test::ScriptedService;
  ScriptedService late_banner("127.0.1.6", 22,
                              {.delay = std::chrono::milliseconds(1500), .answer = "SSH-2.0-late\r\n"});
  ScriptedService mute_tls("127.0.1.6", 443, {.answer = {}, .silent = true});
  struct Case {
    std::string host;
    std::chrono::milliseconds in_series;  // what the three probes one after another would take
    std::chrono::milliseconds within;
  };
  const std::vector<Case> cases = {
      {"127.0.1.8", 3000ms, 1900ms},  // echo and SYNs dropped: three 1 s limits
      {"127.0.1.6", 4000ms, 2900ms},  // echo dropped 1 s, banner late 1 s after the connect, TLS mute 2 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(scan({{"prefix_cidr", c.host + "/32"}})["discovered"], 0);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LT(elapsed, c.within) << "in series the probes would take " << c.in_series.count() << " ms";
  }
}

TEST_F(ScanTest, ALocalPrefixStaysLocalAndAFailedWriteSendsNoLastEventAndNoJob) {
  add_prefix("p", "127.0.2.9/32", "local");
  exec(
      "UPDATE prefixes SET description = 'mine' WHERE id = 'p';"
      "CREATE TRIGGER refuse BEFORE INSERT ON ip_addresses BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  EXPECT_EQ(error("ipam_scan_prefix", {{"request", {{"prefix_cidr", "127.0.2.9/32"}}}}), "数据不满足数据库的约束");
  EXPECT_EQ(text("SELECT description || ' ' || source_status || ' ' || (last_seen_at IS NOT NULL) FROM prefixes"),
            "mine local 1");
  EXPECT_EQ(progress_events().size(), 2u);  // n + 1
  EXPECT_EQ(progress_events().back()["current_ip"], "127.0.2.9");
  EXPECT_EQ(text("SELECT count(*) FROM scan_jobs"), "0");
}

// Each of a scan's two commits (its prefix before probing; the live hosts and the run after) holds its audit entry:
// an entry that cannot be written fails the scan with nothing of that commit stored.
TEST_F(ScanTest, AScanWhoseAuditEntryCannotBeWrittenStoresNothingOfIt) {
  const json request = {{"request", {{"prefix_cidr", "127.0.2.9/32"}}}};
  create_store();
  under_audit_faults([&](const std::string& how) {
    const std::string before = whole_store();
    EXPECT_FALSE(call("ipam_scan_prefix", request)) << how;
    EXPECT_EQ(whole_store(), before) << how;
  });
  EXPECT_TRUE(progress_events().empty());

  // Only the run's entry refused: the prefix is kept with its own entry, no host and no run.
  exec(
      "CREATE TRIGGER refuse_run BEFORE INSERT ON audit_outbox WHEN NEW.action = 'ipam.prefix_scanned' BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(call("ipam_scan_prefix", request));
  EXPECT_EQ(text("SELECT (SELECT group_concat(prefix_cidr) FROM prefixes) || ' ' || (SELECT count(*) FROM "
                 "ip_addresses) || (SELECT count(*) FROM scan_jobs) || ' ' || (SELECT group_concat(action) FROM "
                 "audit_outbox)"),
            "127.0.2.9/32 00 ipam.scanned_prefix_recorded");

  exec("DROP TRIGGER refuse_run");
  const json answer = scan(request["request"]);
  ASSERT_TRUE(commercial::list_audit_logs(std::nullopt));
  EXPECT_EQ(audit_of("ipam.scanned_prefix_recorded").size(), 2u);
  const auto runs = audit_of("ipam.prefix_scanned");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].detail, (json{{"added", answer["discovered"]},
                                  {"failed", answer["failed"]},
                                  {"job_id", answer["job_id"]},
                                  {"prefix", "127.0.2.9/32"},
                                  {"updated", answer["updated"]}}));
  EXPECT_EQ(text("SELECT count(*) FROM scan_jobs"), "1");
}

TEST_F(ScanTest, RefusalsComeBeforeAnythingIsWrittenOrProbed) {
  const auto bad_text = normalize_cidr("10.0.0.1");
  ASSERT_FALSE(bad_text);
  struct Case {
    json request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"prefix_cidr", "2001:db8::/64"}}, "暂不支持 IPv6 范围计算"},
      {{{"prefix_cidr", "10.0.0.0/19"}}, "扫描范围过大（8192 个地址），当前限制最多 4096 个地址"},
      {{{"prefix_cidr", "0.0.0.0/0"}}, "扫描范围过大（4294967296 个地址），当前限制最多 4096 个地址"},
      {{{"prefix_cidr", "10.0.0.1"}}, bad_text.error().message},
  };
  for (const auto& c : cases) EXPECT_EQ(error("ipam_scan_prefix", {{"request", c.request}}), c.error);
  for (const json& request : {json{{"concurrency", 3}}, json{{"prefix_cidr", nullptr}},
                              json{{"prefix_cidr", "10.0.0.0/24"}, {"device_links", nullptr}},
                              json{{"prefix_cidr", "10.0.0.0/24"}, {"concurrency", -1}}}) {
    EXPECT_TRUE(::kalvenor::test::names_argument(error("ipam_scan_prefix", {{"request", request}}), "request"))
        << request.dump();
  }
  sign_in_as_viewer();
  EXPECT_EQ(error("ipam_scan_prefix", {{"request", {{"prefix_cidr", "127.0.2.0/30"}}}}), "当前用户缺少权限: ipam.sync");
  sign_in_as_admin();
  EXPECT_EQ(text("SELECT (SELECT count(*) FROM prefixes) || (SELECT count(*) FROM scan_jobs)"), "00");
  EXPECT_TRUE(progress_events().empty());
}

// More probes than descriptors: sockets refused for want of one are tried again, not taken as a silent host.
TEST_F(ScanTest, ProbesShortOfDescriptorsWaitInsteadOfMissingHosts) {
  kalvenor::test::SshdOptions ssh_options;
  ssh_options.listen_addresses.clear();
  for (int i = 1; i <= 6; ++i) ssh_options.listen_addresses.push_back(fmt::format("127.0.3.{}", i));
  ssh_options.port = 22;
  kalvenor::test::SshdServer sshd(ssh_options);
  if (!sshd.running()) GTEST_SKIP() << sshd.failure();
  create_store();
  (void)ok("ipam_get_overview");  // the store's connection is open before the limit is lowered

  std::size_t open = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (::readdir(fds)) ++open;
    ::closedir(fds);
  }
  open -= 3;  // ".", ".." and the listing's own descriptor
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = open + 2;  // room for about two of the six probes' sockets at a time
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto answer = call("ipam_scan_prefix", {{"request", {{"prefix_cidr", "127.0.3.0/29"}}}});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["discovered"], 6);
  EXPECT_EQ(text("SELECT group_concat(description, '|') FROM ip_addresses"),
            "扫描探测: ICMP EchoReply，开放 TCP 22|扫描探测: ICMP EchoReply，开放 TCP 22|"
            "扫描探测: ICMP EchoReply，开放 TCP 22|扫描探测: ICMP EchoReply，开放 TCP 22|"
            "扫描探测: ICMP EchoReply，开放 TCP 22|扫描探测: ICMP EchoReply，开放 TCP 22");
}

TEST(ScanTargets, HostAddressesOfEveryPrefixLength) {
  struct Case {
    std::string prefix;
    std::size_t count;
    std::string first, last;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/20", 4094, "10.0.0.1", "10.0.15.254"}, {"192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254"},
      {"10.0.0.4/30", 2, "10.0.0.5", "10.0.0.6"},       {"10.0.0.4/31", 2, "10.0.0.4", "10.0.0.5"},
      {"10.0.0.5/32", 1, "10.0.0.5", "10.0.0.5"},       {"255.255.255.254/31", 2, "255.255.255.254", "255.255.255.255"},
  };
  for (const auto& c : cases) {
    auto targets = enumerate_scan_targets(c.prefix);
    ASSERT_TRUE(targets) << c.prefix;
    ASSERT_EQ(targets->size(), c.count) << c.prefix;
    EXPECT_EQ(targets->front(), c.first);
    EXPECT_EQ(targets->back(), c.last);
  }
  EXPECT_FALSE(enumerate_scan_targets("2001:db8::/64"));
}

TEST(ScannerDescription, OnlyTheLastScanLineIsKeptAndThePortScanLineStays) {
  struct Case {
    std::optional<std::string> current;
    AliveHostScan host;
    std::string merged;
  };
  const std::vector<Case> cases = {
      {"机房A\n扫描探测: ICMP EchoReply\n\n端口扫描: 开放 TCP 22（共 1 个）",
       {"h", true, {22, 443}},
       "机房A\n端口扫描: 开放 TCP 22（共 1 个）\n扫描探测: ICMP EchoReply，开放 TCP 22,443"},
      {std::nullopt, {"h", false, {443}}, "扫描探测: 开放 TCP 443"},
      {"", {"h", true, {}}, "扫描探测: ICMP EchoReply"},
      {" a\r\n  扫描探测: old\r\n\t\nb ", {"h", false, {22}}, "a\nb \n扫描探测: 开放 TCP 22"},
      {"扫描探测：full-width colon stays",
       {"h", true, {}},
       "扫描探测：full-width colon stays\n扫描探测: ICMP EchoReply"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_scanner_description(c.current, c.host), c.merged) << c.current.value_or("(none)");
  }
}

}  // namespace
}  // namespace kalvenor::ipam::test
