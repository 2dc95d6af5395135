// sync_netbox over 10,000 devices and 5,000 cables from the NetBox fake, beside a plain client that fetches the
// same pages in turn (same links, same headers) and only parses them as JSON. Prints both times and the ratio.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "bench_timing.hpp"
#include "netbox_sync/netbox_sync.hpp"
#include "peers/source_http/source_peer.hpp"
#include "platform/http_client.hpp"

using namespace kalvenor;

namespace {

constexpr int kDevices = 10000;
constexpr int kCables = 5000;
constexpr const char* kToken = "0123456789abcdef0123456789abcdef01234567";

json netbox_records() {
  json devices = json::array();
  json cables = json::array();
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(
        {{"id", i + 1},
         {"url", fmt::format("http://netbox/api/dcim/devices/{}/", i + 1)},
         {"display", fmt::format("sw-{}", i)},
         {"name", fmt::format("sw-{}", i)},
         {"device_type",
          {{"id", 3}, {"model", "CE6850"}, {"manufacturer", {{"id", 1}, {"name", "Huawei"}, {"slug", "huawei"}}}}},
         {"role", {{"id", 2}, {"name", "Access Switch"}, {"slug", "access"}}},
         {"site", {{"id", 1}, {"name", "DC1"}, {"slug", "dc1"}}},
         {"rack", {{"id", 9}, {"name", "R01"}}},
         {"position", 12},
         {"status", {{"value", "active"}, {"label", "Active"}}},
         {"primary_ip",
          {{"id", i + 1},
           {"family", 4},
           {"address", fmt::format("10.{}.{}.{}/24", i / 62500, i / 250 % 250, i % 250 + 1)}}},
         {"tags", json::array({{{"id", 1}, {"name", "core"}, {"slug", "core"}, {"color", "ff0000"}}})},
         {"custom_fields", {{"owner", "netops"}}},
         {"comments", ""}});
  }
  for (int i = 0; i < kCables; ++i) {
    const auto end = [&](int device, const char* port) {
      return json::array({{{"object_type", "dcim.interface"},
                           {"object", {{"name", port}, {"device", {{"name", fmt::format("sw-{}", device)}}}}}}});
    };
    cables.push_back({{"id", i + 1},
                      {"a_terminations", end(i * 2, "GE1/0/1")},
                      {"b_terminations", end(i * 2 + 1, "GE1/0/2")},
                      {"status", {{"value", "connected"}, {"label", "Connected"}}}});
  }
  return {{"devices", devices}, {"cables", cables}};
}

// Fetches every page of one collection by offset; answers the number of results.
std::size_t plain_pages(const std::string& first, int limit) {
  std::size_t total = 0;
  for (int offset = 0;; offset += limit) {
    http::Request request;
    request.method = "GET";
    request.url = fmt::format("{}&offset={}{}", first, offset,
                              first.find("devices") != std::string::npos ? "&exclude=config_context" : "");
    request.headers = {{"Authorization", std::string("Token ") + kToken}, {"Accept", "application/json"}};
    auto response = http::perform(request);
    if (!response || response->status != 200) std::exit(bench::fail_with("bench_netbox_sync", "plain fetch"));
    auto page = parse_json(response->body);
    if (!page) std::exit(bench::fail_with("bench_netbox_sync", "plain parse"));
    const auto n = (*page)["results"].size();
    total += n;
    if ((*page)["next"].is_null() || n == 0) return total;
  }
}

}  // namespace

int main() {
  auto peer = test::SourcePeer::start(test::SourcePeer::Kind::NetBox, {"--token", kToken});
  if (!peer) return bench::fail_with("bench_netbox_sync", "the NetBox fake did not start");
  peer->set_data(netbox_records());
  fmt::print("sync_netbox, NetBox fake: {} devices (pages of 100), {} cables (pages of 200)\n", kDevices, kCables);

  const double plain = bench::seconds([&] {
    const auto devices = plain_pages(peer->base() + "/api/dcim/devices/?limit=100", 100);
    const auto cables = plain_pages(peer->base() + "/api/dcim/cables/?limit=200", 200);
    if (devices != kDevices || cables != kCables) std::exit(bench::fail_with("bench_netbox_sync", "plain counts"));
  });
  const double sync = bench::seconds([&] {
    auto answer = netbox_sync::sync_netbox_devices(netbox_sync::NetBoxSyncRequest{peer->base(), kToken, true});
    if (!answer || answer->total != kDevices || answer->cables.size() != kCables) {
      std::exit(bench::fail_with("bench_netbox_sync", answer ? "counts" : answer.error().message));
    }
  });
  fmt::print("  plain client, pages only : {:7.2f} s\n", plain);
  fmt::print("  sync_netbox              : {:7.2f} s   ratio {:.2f}\n", sync, sync / plain);
  return 0;
}
