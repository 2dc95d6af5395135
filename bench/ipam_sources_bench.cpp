// ipam_sync_sources importing 10,000 addresses and 1,000 prefixes from the NetBox fake (pages of 1,000) into a
// fresh ipam.db, then again (every record bound, nothing changed), beside a plain client that only fetches the
// pages in the same run. Rounds of the three alternate (the first argument, 5 by default); each figure is the
// median wall time of its rounds, with its ratio to the plain client's (goal: <= 3x) and the process's peak RSS.
// The copy of a large import's log back into ipam.db runs after the answer, on a task of its own; each round waits
// for it outside the timings, so that it never slows the next figure.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "bench_timing.hpp"
#include "ipam/sources.hpp"
#include "peers/source_http/source_peer.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "support/temp_dir.hpp"

using namespace kalvenor;

namespace {

constexpr int kPrefixes = 1000;
constexpr int kAddresses = 10000;
constexpr const char* kToken = "0123456789abcdef0123456789abcdef01234567";

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

json netbox_records() {
  json prefixes = json::array();
  json addresses = json::array();
  for (int i = 0; i < kPrefixes; ++i) {
    prefixes.push_back({{"id", i + 1},
                        {"prefix", fmt::format("10.{}.{}.0/24", i / 250, i % 250)},
                        {"status", {{"value", "active"}, {"label", "Active"}}},
                        {"description", fmt::format("block {}", i)}});
  }
  for (int i = 0; i < kAddresses; ++i) {
    const int block = i / 10;
    addresses.push_back({{"id", i + 1},
                         {"address", fmt::format("10.{}.{}.{}/24", block / 250, block % 250, i % 10 + 1)},
                         {"status", {{"value", "active"}, {"label", "Active"}}},
                         {"description", fmt::format("host {}", i)},
                         {"dns_name", fmt::format("h{}.example", i)}});
  }
  return {{"vlan_groups", json::array()}, {"vlans", json::array()}, {"prefixes", prefixes}, {"ip_addresses", addresses}};
}

// The median of `values`.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Rounds of (plain client, fresh import, re-sync), so that a busy machine moves each figure's median little.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto peer = test::SourcePeer::start(test::SourcePeer::Kind::NetBox, {"--token", kToken});
  if (!peer) return bench::fail_with("bench_ipam_sources", "the NetBox fake did not start");
  peer->set_data(netbox_records());

  ipam::IpamSyncRequest request;
  request.sources = std::vector<std::string>{"netbox"};
  request.config.netbox = ipam::NetBoxIpamConfig{peer->base(), kToken, true, true};

  fmt::print("ipam_sync_sources, NetBox fake: {} prefixes, {} addresses, pages of 1,000, median of {} rounds "
             "(goal: <= 3x the plain client)\n",
             kPrefixes, kAddresses, rounds);
  std::vector<double> plain;
  std::vector<double> fresh;
  std::vector<double> again;
  ipam::IpamSyncResponse responses[2];
  double plain_rss = 0;
  for (int round = 0; round < rounds; ++round) {
    plain.push_back(bench::seconds([&] {
      auto fetched = ipam::fetch_netbox_ipam(*request.config.netbox);
      if (!fetched || fetched->ip_addresses.size() != kAddresses) {
        std::exit(bench::fail_with("bench_ipam_sources", "fetch"));
      }
    }));
    if (round == 0) plain_rss = peak_rss_mib();
    test::TempDir dir;
    paths::set_data_dir_override(dir.path());
    for (int run = 0; run < 2; ++run) {
      (run == 0 ? fresh : again).push_back(bench::seconds([&] {
        auto db = ipam::IpamDatabase::open();
        if (!db) std::exit(bench::fail_with("bench_ipam_sources", db.error().message));
        auto answer = ipam::sync_sources(*db, request);
        if (!answer) std::exit(bench::fail_with("bench_ipam_sources", answer.error().message));
        responses[run] = *answer;
      }));
      Runtime::instance().wait_idle();
    }
    paths::set_data_dir_override(std::nullopt);
  }
  const double reference = median(plain);
  fmt::print("  plain client, pages only : {:7.2f} s   peak RSS {:7.1f} MiB\n", reference, plain_rss);
  const std::pair<const char*, const std::vector<double>*> runs[] = {{"fresh ipam.db (inserts)", &fresh},
                                                                    {"again (bound updates)", &again}};
  for (int run = 0; run < 2; ++run) {
    const auto& [name, times] = runs[run];
    const double took = median(*times);
    const auto& response = responses[run];
    fmt::print("  {:<25}: {:7.2f} s   {:5.1f}x   peak RSS {:7.1f} MiB   added {} updated {} failed {}\n", name,
               took, took / reference, peak_rss_mib(), response.added, response.updated, response.failed);
  }
  return 0;
}
