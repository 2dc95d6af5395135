// ipam_writeback_execute for 200 approved prefixes (100 found by their key and updated, 100 created) against the
// NetBox fake holding 1,000 prefixes and 10,000 addresses, beside one plain inventory fetch. Prints the wall time
// and the number of requests the fake saw for each.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "bench_timing.hpp"
#include "ipam/writeback.hpp"
#include "peers/source_http/source_peer.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

using namespace kalvenor;

namespace {

constexpr int kPrefixes = 1000;
constexpr int kAddresses = 10000;
constexpr int kWritten = 200;
constexpr const char* kToken = "0123456789abcdef0123456789abcdef01234567";

std::string remote_prefix(int i) { return fmt::format("10.{}.{}.0/24", i / 250, i % 250); }

json netbox_records() {
  json prefixes = json::array();
  json addresses = json::array();
  for (int i = 0; i < kPrefixes; ++i) {
    prefixes.push_back({{"id", i + 1},
                        {"prefix", remote_prefix(i)},
                        {"description", fmt::format("block {}", i)},
                        {"status", {{"value", "active"}, {"label", "Active"}}}});
  }
  for (int i = 0; i < kAddresses; ++i) {
    const int block = i / 10;
    addresses.push_back({{"id", i + 1},
                         {"address", fmt::format("10.{}.{}.{}/24", block / 250, block % 250, i % 10 + 1)},
                         {"status", {{"value", "active"}, {"label", "Active"}}},
                         {"description", fmt::format("host {}", i)}});
  }
  return {
      {"vlan_groups", json::array()}, {"vlans", json::array()}, {"prefixes", prefixes}, {"ip_addresses", addresses}};
}

}  // namespace

int main() {
  auto peer = test::SourcePeer::start(test::SourcePeer::Kind::NetBox, {"--token", kToken});
  if (!peer) return bench::fail_with("bench_ipam_writeback", "the NetBox fake did not start");
  peer->set_data(netbox_records());
  test::TempDir dir;
  paths::set_data_dir_override(dir.path());

  ipam::IpamWritebackExecuteRequest request;
  request.target = ipam::IpamWritebackTarget::NetBox;
  request.object_type = ipam::IpamWritebackObjectType::Prefixes;
  request.allow_create_unmatched = true;
  request.config = ipam::IpamSourceConfig{};
  request.config->netbox = ipam::NetBoxIpamConfig{peer->base(), kToken, true, true};
  {
    auto db = ipam::IpamDatabase::open();
    if (!db) return bench::fail_with("bench_ipam_writeback", db.error().message);
    for (int i = 0; i < kWritten; ++i) {
      // Even ones exist remotely (updates), odd ones lie outside the remote blocks (creations).
      ipam::PrefixInput input;
      input.id = fmt::format("p{}", i);
      input.prefix_cidr = i % 2 == 0 ? remote_prefix(i) : fmt::format("172.16.{}.0/24", i);
      input.description = fmt::format("written back {}", i);
      auto saved = ipam::upsert_prefix(*db, input);
      if (!saved) return bench::fail_with("bench_ipam_writeback", saved.error().message);
      request.local_ids.push_back(*input.id);
    }
  }

  fmt::print("ipam_writeback_execute, NetBox fake: {} prefixes, {} addresses; {} prefixes written back\n", kPrefixes,
             kAddresses, kWritten);
  peer->clear_log();
  const double fetch = bench::seconds([&] {
    auto fetched = ipam::fetch_netbox_ipam(*request.config->netbox);
    if (!fetched) std::exit(bench::fail_with("bench_ipam_writeback", fetched.error().message));
  });
  fmt::print("  one inventory fetch      : {:7.2f} s   {:4} requests\n", fetch, peer->requests().size());

  peer->clear_log();
  ipam::IpamWritebackExecuteResponse response;
  const double took = bench::seconds([&] {
    auto answer = ipam::execute_writeback(request);
    if (!answer) std::exit(bench::fail_with("bench_ipam_writeback", answer.error().message));
    response = std::move(*answer);
  });
  fmt::print("  execution ({} items)    : {:7.2f} s   {:4} requests   created {} updated {} failed {}\n", kWritten,
             took, peer->requests().size(), response.created, response.updated, response.failed);
  paths::set_data_dir_override(std::nullopt);
  return response.failed == 0 ? 0 : 1;
}
