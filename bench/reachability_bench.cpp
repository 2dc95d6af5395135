// probe_devices_batch against its bound, and an ICMP sweep beside Debian's fping. Run as root: the program
// moves into a network namespace of its own, where 10.77.0.0/22 (1,024 addresses) is routed to the loopback
// and nft rules silence whichever of those addresses a round wants silent.
//
//   build/bench/bench_reachability
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "device_probe/device_probe.hpp"
#include "support/private_network.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAddresses = 1024;

std::vector<std::string> sweep_addresses() {
  std::vector<std::string> out;
  for (int i = 0; i < kAddresses; ++i) out.push_back(fmt::format("10.77.{}.{}", i / 256, i % 256));
  return out;
}

// Silences echo requests and SYNs to the addresses the rule's set names.
bool silence(const std::string& set_elements) {
  const std::string path = fmt::format("/tmp/kalvenor-reach-bench-{}.nft", ::getpid());
  {
    std::ofstream file(path);
    file << "flush ruleset\ntable inet bench {\n  set silent { type ipv4_addr; flags interval; elements = { "
         << set_elements << " } }\n  chain input {\n    type filter hook input priority 0;\n"
         << "    ip daddr @silent icmp type echo-request drop\n"
         << "    ip daddr @silent tcp flags & (syn | ack) == syn drop\n  }\n}\n";
  }
  const bool ok = kalvenor::test::run_in_namespace("nft -f " + path);
  std::remove(path.c_str());
  return ok;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  kalvenor::test::PrivateNetwork network;
  network.SetUp();
  if (!kalvenor::test::private_network_missing().empty()) {
    fmt::print(stderr, "bench_reachability needs root: {}\n", kalvenor::test::private_network_missing());
    return 1;
  }
  if (!kalvenor::test::run_in_namespace("ip route add local 10.77.0.0/22 dev lo") ||
      !kalvenor::test::set_ping_group_range("0 2147483647")) {
    fmt::print(stderr, "cannot route the sweep addresses to the loopback\n");
    return 1;
  }
  const auto addresses = sweep_addresses();

  // Round 1: all silent, no ports: each probe waits out its one-second echo.
  if (!silence("10.77.0.0/22")) {
    fmt::print(stderr, "nft cannot load the bench rules\n");
    return 1;
  }
  std::freopen("/dev/null", "w", stderr);  // the probe's own lines would drown the figures
  auto start = Clock::now();
  auto results = kalvenor::device_probe::probe_devices_batch(addresses, {}, 1, 10);
  const double silent_seconds = seconds_since(start);
  const double bound = 1.0 * std::ceil(kAddresses / 10.0);
  fmt::print("probe_devices_batch, {} silent addresses, concurrency 10, timeoutSecs 1, no ports:\n", kAddresses);
  fmt::print("  {:.2f} s against the bound 1 s x ceil({}/10) = {:.0f} s ({:.3f} of the bound), {} results\n",
             silent_seconds, kAddresses, bound, silent_seconds / bound, results.size());

  // Round 2: every odd address silent, the even ones answer the echo.
  std::string odd;
  for (int i = 1; i < kAddresses; i += 2) odd += (odd.empty() ? "" : ", ") + addresses[static_cast<std::size_t>(i)];
  silence(odd);
  start = Clock::now();
  results = kalvenor::device_probe::probe_devices_batch(addresses, {}, 1, 10);
  const double ours = seconds_since(start);
  int online = 0;
  for (const auto& r : results) online += r.status == "online";
  fmt::print("half-answering sweep, {} addresses, timeout 1 s:\n", kAddresses);
  fmt::print("  probe_devices_batch (concurrency 10): {:.2f} s, {} online\n", ours, online);

  const std::string list = fmt::format("/tmp/kalvenor-reach-bench-{}.list", ::getpid());
  {
    std::ofstream file(list);
    for (const auto& a : addresses) file << a << '\n';
  }
  // fping: one request per address, 1 s wait, no retry, its default pacing between sends.
  const bool have_fping = kalvenor::test::run_in_namespace("command -v fping");
  start = Clock::now();
  if (have_fping) {
    [[maybe_unused]] const int status = std::system(fmt::format("fping -q -r 0 -t 1000 -f {} >/dev/null 2>&1", list).c_str());
  }
  const double theirs = seconds_since(start);
  std::remove(list.c_str());
  if (have_fping) {
    fmt::print("  fping -r 0 -t 1000 (its default pacing):  {:.2f} s\n", theirs);
  } else {
    fmt::print("  fping not found: install Debian's fping (scripts/setup) for the reference\n");
  }
  return 0;
}
