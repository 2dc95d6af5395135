// The prefix scan and the port scan against their bounds, beside Debian's nmap. Run as root: the program moves
// into a network namespace of its own, where 10.78.0.0/24 is routed to the loopback:
//   .1 to .63 answer echo requests (.1 to .4 also run OpenSSH, .5 to .8 openssl s_server on 443), the rest drop
//   echo requests and SYNs.
//
//   build/bench/bench_ipam_scan
#include <fmt/format.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ipam/ipam.hpp"
#include "platform/paths.hpp"
#include "sshd_fixture.hpp"
#include "support/scan_peers.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kProbeBound = 5.0;  // 1 s echo, 1 s connect and 1 s read on 22, 2 s for HTTPS
constexpr const char* kPrefix = "10.78.0.0/24";
constexpr const char* kSilentHost = "10.78.0.200";
constexpr const char* kRefusingHost = "10.78.0.10";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool load_rules() {
  const std::string path = fmt::format("/tmp/kalvenor-scan-bench-{}.nft", ::getpid());
  {
    std::ofstream file(path);
    file << "table inet bench {\n  chain input {\n    type filter hook input priority 0;\n"
         << "    ip daddr 10.78.0.64-10.78.0.255 icmp type echo-request drop\n"
         << "    ip daddr 10.78.0.64-10.78.0.255 tcp flags & (syn | ack) == syn drop\n  }\n}\n";
  }
  const bool ok = kalvenor::test::run_in_namespace("nft -f " + path);
  std::remove(path.c_str());
  return ok;
}

// nmap's time for one run, capped: on the loopback it retransmits to hosts that drop SYNs for minutes.
constexpr int kNmapCap = 120;

std::string time_nmap(const std::string& arguments) {
  const auto start = Clock::now();
  const int status = std::system(
      fmt::format("timeout {} nmap -n {} >/dev/null 2>&1", kNmapCap, arguments).c_str());
  const double took = seconds_since(start);
  if (status == -1 || !WIFEXITED(status)) return "nmap did not run";
  if (WEXITSTATUS(status) == 124) return fmt::format("nmap not done within {} s", kNmapCap);
  if (WEXITSTATUS(status) != 0) return "nmap not available";
  return fmt::format("nmap {:.2f} s", took);
}

}  // namespace

int main() {
  kalvenor::test::PrivateNetwork network;
  network.SetUp();
  if (!kalvenor::test::private_network_missing().empty()) {
    fmt::print(stderr, "bench_ipam_scan needs root: {}\n", kalvenor::test::private_network_missing());
    return 1;
  }
  if (!kalvenor::test::run_in_namespace(fmt::format("ip route add local {} dev lo", kPrefix)) ||
      !kalvenor::test::set_ping_group_range("0 2147483647") || !load_rules()) {
    fmt::print(stderr, "cannot set up the bench network\n");
    return 1;
  }
  kalvenor::test::TempDir dir;
  kalvenor::paths::set_data_dir_override(dir.path());
  kalvenor::test::SshdOptions ssh_options;
  ssh_options.listen_addresses = {"10.78.0.1", "10.78.0.2", "10.78.0.3", "10.78.0.4"};
  ssh_options.port = 22;
  kalvenor::test::SshdServer sshd(ssh_options);
  const auto certificate = kalvenor::test::make_self_signed_certificate(dir.path());
  std::vector<std::unique_ptr<kalvenor::test::OpensslWebServer>> web;
  for (int i = 5; i <= 8; ++i) {
    web.push_back(std::make_unique<kalvenor::test::OpensslWebServer>(fmt::format("10.78.0.{}", i), certificate));
  }
  if (!sshd.running() || certificate.cert.empty() || !web.front()->running()) {
    fmt::print(stderr, "the SSH or HTTPS hosts did not start: {}\n", sshd.failure());
    return 1;
  }

  fmt::print("prefix scan of {}: 63 hosts answer echo (4 with SSH, 4 with HTTPS), 191 drop echo and SYNs\n", kPrefix);
  for (std::uint64_t concurrency : {20, 50}) {
    const auto start = Clock::now();
    auto answer = kalvenor::ipam::scan_prefix({kPrefix, concurrency, {}}, [](const auto&) {});
    const double took = seconds_since(start);
    const double bound = kProbeBound * static_cast<double>((254 + concurrency - 1) / concurrency);
    fmt::print("  concurrency {}: {:.2f} s against the bound 5 s x ceil(254/{}) = {:.0f} s ({:.3f} of the bound), {}\n",
               concurrency, took, concurrency, bound, took / bound,
               answer ? answer->message : "failed: " + answer.error().message);
    std::fflush(stdout);
  }
  fmt::print("  beside: nmap -sn: {}; nmap -p 22,443: {}\n", time_nmap(fmt::format("-sn {}", kPrefix)),
             time_nmap(fmt::format("-p 22,443 {}", kPrefix)));
  std::fflush(stdout);

  const double sweep_bound = 65535.0 / 512.0 * 0.2;
  auto start = Clock::now();
  auto open = kalvenor::ipam::scan_all_tcp_ports(kSilentHost);
  double took = seconds_since(start);
  fmt::print("port scan of {} (SYNs dropped): {:.2f} s against the bound 65535/512 x 200 ms = {:.1f} s ({:.3f} of "
             "the bound), {} open\n",
             kSilentHost, took, sweep_bound, took / sweep_bound, open.size());
  std::fflush(stdout);
  start = Clock::now();
  open = kalvenor::ipam::scan_all_tcp_ports(kRefusingHost);
  took = seconds_since(start);
  fmt::print("port scan of {} (every port refused): {:.2f} s, {} open; nmap -p- {}\n", kRefusingHost, took,
             open.size(), time_nmap(fmt::format("-p- {}", kRefusingHost)));
  kalvenor::paths::set_data_dir_override(std::nullopt);
  return 0;
}
