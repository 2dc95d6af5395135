// probe_device_status's probe beside a plain one that shares nothing of ours (bench/reachability_reference.py:
// Debian's fping for the echo and Python socket connects for the ports, all at once), round by round in turns, on
// the hosts that cost the most time: one that drops everything and one that answers only on its last port. The
// physical bound of both is one time-out. Then a batch of silent hosts against its bound, one time-out per
// `concurrency` hosts. Run as root: the program moves into a network namespace of its own, where 10.77.0.0/22 is
// routed to the loopback and nft rules silence the hosts below.
//
//   build/bench/bench_reachability [rounds]
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "device_probe/device_probe.hpp"
#include "support/private_network.hpp"

namespace {

namespace bench = kalvenor::bench;
namespace probe = kalvenor::device_probe;

constexpr const char* kProgram = "bench_reachability";
constexpr const char* kSilentHost = "10.77.0.2";    // drops echo requests and SYNs
constexpr const char* kFilteredHost = "10.77.0.3";  // drops echo requests and SYNs but to one open port
constexpr std::uint64_t kTimeoutSecs = 1;
constexpr int kBatchHosts = 100;  // 10.77.1.0 to 10.77.1.99, all silent
constexpr std::uint64_t kBatchConcurrency = 10;

bool load_rules(std::uint16_t open_port) {
  const std::string path = fmt::format("/tmp/kalvenor-reach-bench-{}.nft", ::getpid());
  {
    std::ofstream file(path);
    file << "flush ruleset\ntable inet bench {\n  chain input {\n    type filter hook input priority 0;\n"
         << "    ip daddr { 10.77.0.2, 10.77.0.3, 10.77.1.0/24 } icmp type echo-request drop\n"
         << "    ip daddr { 10.77.0.2, 10.77.1.0/24 } tcp flags & (syn | ack) == syn drop\n"
         << "    ip daddr 10.77.0.3 tcp dport != " << open_port << " tcp flags & (syn | ack) == syn drop\n"
         << "  }\n}\n";
  }
  const bool ok = kalvenor::test::run_in_namespace("nft -f " + path);
  std::remove(path.c_str());
  return ok;
}

// The reference's own time (without Python's start) and its answer: "echo", a port or "offline".
std::pair<double, std::string> reference(const std::string& host, const std::vector<std::uint16_t>& ports) {
  std::string command =
      fmt::format("python3 '{}/reachability_reference.py' {} {}", KALVENOR_BENCH_DIR, host, kTimeoutSecs);
  for (const auto port : ports) command += fmt::format(" {}", port);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::array<char, 128> line{};
  std::array<char, 32> answer{};
  double took = 0;
  if (!pipe || !fgets(line.data(), line.size(), pipe.get()) ||
      std::sscanf(line.data(), "%lf %31s", &took, answer.data()) != 2) {
    std::exit(bench::fail_with(kProgram, "the reference probe did not answer (python3 and fping installed?)"));
  }
  return {took, answer.data()};
}

std::string answer_of(const probe::DeviceProbeResult& result) {
  if (result.status != "online") return "offline";
  return result.reachable_port ? std::to_string(*result.reachable_port) : "echo";
}

void print_spread(const char* side, const std::vector<double>& times, double bound) {
  const auto s = bench::spread(times);
  fmt::print("    {:<40} min {:5.3f} s  median {:5.3f} s  max {:5.3f} s  ({:.2f}x the bound)\n", side, s.min, s.median,
             s.max, s.median / bound);
}

void compare(const std::string& title, const std::string& host, const std::vector<std::uint16_t>& ports, int rounds) {
  const double bound = static_cast<double>(kTimeoutSecs);
  fmt::print("  {} ({}, ports [{}]); bound {:.0f} s, goal <= 1.1x\n", title, host, fmt::join(ports, ", "), bound);
  const std::string load_before = bench::load_average();
  std::vector<double> ours, theirs;
  std::string our_answer, their_answer;
  for (int round = 0; round < rounds; ++round) {
    // Sides take turns going first, so neither always meets a cooler machine.
    for (int side = 0; side < 2; ++side) {
      if ((side + round) % 2 == 0) {
        probe::DeviceProbeResult result;
        ours.push_back(bench::seconds([&] { result = probe::probe_icmp_then_tcp(host, ports, kTimeoutSecs); }));
        our_answer = answer_of(result);
      } else {
        auto [took, answer] = reference(host, ports);
        theirs.push_back(took);
        their_answer = answer;
      }
    }
  }
  print_spread(fmt::format("probe_icmp_then_tcp (answer {})", our_answer).c_str(), ours, bound);
  print_spread(fmt::format("reference (answer {})", their_answer).c_str(), theirs, bound);
  fmt::print("    load average before {}, after {}\n", load_before, bench::load_average());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  kalvenor::test::PrivateNetwork network;
  network.SetUp();
  if (!kalvenor::test::private_network_missing().empty()) {
    return bench::fail_with(kProgram, "needs root: " + kalvenor::test::private_network_missing());
  }
  if (!kalvenor::test::run_in_namespace("ip route add local 10.77.0.0/22 dev lo") ||
      !kalvenor::test::set_ping_group_range("0 2147483647")) {
    return bench::fail_with(kProgram, "cannot route the bench addresses to the loopback");
  }
  kalvenor::test::CountingListener open(kFilteredHost);
  if (!load_rules(open.port())) return bench::fail_with(kProgram, "nft cannot load the bench rules");
  std::freopen("/dev/null", "w", stderr);  // the probe's own lines would drown the figures

  fmt::print("one probe, timeoutSecs {}, {} rounds alternating with the reference\n", kTimeoutSecs, rounds);
  compare("a host that drops everything, the default ports", kSilentHost, probe::kDefaultPorts, rounds);
  compare("a host that answers only on its last port", kFilteredHost, {22, 161, open.port()}, rounds);
  compare("a host that drops everything, the echo alone", kSilentHost, {}, rounds);

  std::vector<std::string> batch;
  for (int i = 0; i < kBatchHosts; ++i) batch.push_back(fmt::format("10.77.1.{}", i));
  const double bound = static_cast<double>(kTimeoutSecs) * std::ceil(kBatchHosts / double(kBatchConcurrency));
  const std::string load_before = bench::load_average();
  std::vector<double> times;
  for (int round = 0; round < std::min(rounds, 3); ++round) {
    times.push_back(bench::seconds(
        [&] { probe::probe_devices_batch(batch, probe::kDefaultPorts, kTimeoutSecs, kBatchConcurrency); }));
  }
  fmt::print(
      "  probe_devices_batch, {} silent hosts, the default ports, concurrency {}; bound {} s x ceil({}/{}) = "
      "{:.0f} s, goal <= 1.1x\n",
      kBatchHosts, kBatchConcurrency, kTimeoutSecs, kBatchHosts, kBatchConcurrency, bound);
  print_spread("probe_devices_batch", times, bound);
  fmt::print("    load average before {}, after {}\n", load_before, bench::load_average());
  return 0;
}
