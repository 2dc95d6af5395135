// ipam_sync_sources importing NetBox prefixes and addresses (one prefix to ten addresses; 1,000, 10,000 and 50,000
// addresses) from the NetBox fake (pages of 1,000) into a fresh ipam.db, then again (every record bound, nothing
// changed), beside an independent plain client reading the same pages: bench/ipam_sources_reference.py (Python's
// urllib and json, nothing of ours). The objects have the size and shape of NetBox 4.6 answers (about 900 bytes an
// address, status, role, scope, assigned interface and device), grown from the recorded bodies in the corpus. The
// fake serves each page's body as it wrote it the first time, and every size is read once untimed first, so the
// server is never the slow side. Rounds alternate which side goes first (the first argument, 5 by default; any
// further arguments are the sizes to run, all three by default); each
// line prints min / median / max wall time, the median's ratio to the reference (goals: fresh <= 2x, unchanged
// <= 1.5x) and the load average before and after; the unchanged run also says how many stored remote copies and
// bases it rewrote (goal: none) and how many rows it wrote in all (goal: its run record, audit entry and sighting). The
// copy of a large import's log back into ipam.db runs after the answer, on a task of its own; each round waits for it
// outside the wall timings. CPU time (user and system, every thread) is printed beside: ours from the sync's start
// until that copy and every other task it left have ended, the reference's as the script measures its own reading;
// under load the CPU figures move less than the wall ones. Peak memory is printed for each run (this process's, counted
// again from each sync's start, with what was in use then; the reference's own).
//
// `bench_ipam_sources phpipam [rounds] [sizes...]` runs the same against the phpIPAM fake: subnets and addresses
// shaped as phpIPAM 1.8's controllers answer them (about 400 bytes an address; every fifth subnet in a VRF), each
// controller answering its whole table in one body (the fake writes it again for each request, for both sides
// alike), the reference reading the five controllers a sync reads.
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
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

constexpr int kSizes[] = {1000, 10000, 50000};  // addresses; a tenth as many prefixes
constexpr const char* kToken = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kServer = "https://netbox.example.net";

// User and system time this process has spent so far, every thread, in seconds.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

json status_active() { return {{"value", "active"}, {"label", "Active"}}; }

// A NetBox 4.6 prefix as the API answers it.
json prefix(int i) {
  const std::string cidr = fmt::format("10.{}.{}.0/24", i / 250, i % 250);
  return {{"id", i + 1},
          {"url", fmt::format("{}/api/ipam/prefixes/{}/", kServer, i + 1)},
          {"display_url", fmt::format("{}/ipam/prefixes/{}/", kServer, i + 1)},
          {"display", cidr},
          {"family", {{"value", 4}, {"label", "IPv4"}}},
          {"prefix", cidr},
          {"vrf", nullptr},
          {"scope_type", "dcim.site"},
          {"scope_id", 1},
          {"scope",
           {{"id", 1},
            {"url", fmt::format("{}/api/dcim/sites/1/", kServer)},
            {"display", "TEST1"},
            {"name", "TEST1"},
            {"slug", "test1"},
            {"description", ""}}},
          {"tenant", nullptr},
          {"vlan", nullptr},
          {"status", status_active()},
          {"role",
           {{"id", 1},
            {"url", fmt::format("{}/api/ipam/roles/1/", kServer)},
            {"display", "Lab Network"},
            {"name", "Lab Network"},
            {"slug", "lab-network"},
            {"description", ""}}},
          {"is_pool", false},
          {"mark_utilized", false},
          {"description", fmt::format("block {}", i)},
          {"comments", ""},
          {"tags", json::array()},
          {"custom_fields", json::object()},
          {"created", "2025-11-04T09:12:33.418201Z"},
          {"last_updated", "2025-11-04T09:12:33.418216Z"},
          {"children", 0},
          {"_depth", 0}};
}

// A NetBox 4.6 address assigned to a device interface, as the API answers it.
json address(int i) {
  const int block = i / 10;
  const std::string cidr = fmt::format("10.{}.{}.{}/24", block / 250, block % 250, i % 10 + 1);
  const int device = i / 4 + 1;
  return {{"id", i + 1},
          {"url", fmt::format("{}/api/ipam/ip-addresses/{}/", kServer, i + 1)},
          {"display_url", fmt::format("{}/ipam/ip-addresses/{}/", kServer, i + 1)},
          {"display", cidr},
          {"family", {{"value", 4}, {"label", "IPv4"}}},
          {"address", cidr},
          {"vrf", nullptr},
          {"tenant", nullptr},
          {"status", status_active()},
          {"role", nullptr},
          {"assigned_object_type", "dcim.interface"},
          {"assigned_object_id", i + 1},
          {"assigned_object",
           {{"id", i + 1},
            {"url", fmt::format("{}/api/dcim/interfaces/{}/", kServer, i + 1)},
            {"display", fmt::format("GigabitEthernet0/{}", i % 4)},
            {"device",
             {{"id", device},
              {"url", fmt::format("{}/api/dcim/devices/{}/", kServer, device)},
              {"display", fmt::format("test1-edge{}", device)},
              {"name", fmt::format("test1-edge{}", device)},
              {"description", ""}}},
            {"name", fmt::format("GigabitEthernet0/{}", i % 4)},
            {"description", ""},
            {"cable", nullptr},
            {"_occupied", false}}},
          {"nat_inside", nullptr},
          {"nat_outside", json::array()},
          {"dns_name", fmt::format("h{}.example", i)},
          {"description", fmt::format("host {}", i)},
          {"comments", ""},
          {"tags", json::array()},
          {"custom_fields", json::object()},
          {"created", "2025-11-04T09:12:33.418201Z"},
          {"last_updated", "2025-11-04T09:12:33.418216Z"}};
}

json netbox_records(int addresses_wanted) {
  json prefixes = json::array();
  json addresses = json::array();
  for (int i = 0; i < addresses_wanted / 10; ++i) prefixes.push_back(prefix(i));
  for (int i = 0; i < addresses_wanted; ++i) addresses.push_back(address(i));
  return {
      {"vlan_groups", json::array()}, {"vlans", json::array()}, {"prefixes", prefixes}, {"ip_addresses", addresses}};
}

// A phpIPAM 1.8 subnet as its controller answers it (every value a text or null, as the server's rows give them).
json phpipam_subnet(int i) {
  return {{"id", std::to_string(i + 10)},
          {"subnet", fmt::format("10.{}.{}.0", i / 250, i % 250)},
          {"mask", "24"},
          {"sectionId", "1"},
          {"description", fmt::format("block {}", i)},
          {"linked_subnet", nullptr},
          {"firewallAddressObject", nullptr},
          {"vrfId", i % 5 == 0 ? "1" : "0"},
          {"masterSubnetId", "0"},
          {"allowRequests", "0"},
          {"vlanId", nullptr},
          {"showName", "1"},
          {"device", "0"},
          {"permissions", "{\"3\":\"1\",\"2\":\"2\"}"},
          {"pingSubnet", "0"},
          {"discoverSubnet", "0"},
          {"resolveDNS", "0"},
          {"DNSrecursive", "0"},
          {"DNSrecords", "0"},
          {"nameserverId", "0"},
          {"scanAgent", "1"},
          {"customer_id", nullptr},
          {"isFolder", "0"},
          {"isFull", "0"},
          {"isPool", "0"},
          {"state", "2"},
          {"threshold", "0"},
          {"location", nullptr},
          {"editDate", "2025-11-04 09:12:33"},
          {"lastScan", nullptr},
          {"lastDiscovery", nullptr}};
}

// A phpIPAM 1.8 address as the addresses controller answers it.
json phpipam_address(int i) {
  const int block = i / 10;
  return {{"id", std::to_string(i + 100)},
          {"subnetId", std::to_string(block + 10)},
          {"ip", fmt::format("10.{}.{}.{}", block / 250, block % 250, i % 10 + 1)},
          {"is_gateway", i % 10 == 0 ? "1" : "0"},
          {"description", fmt::format("host {}", i)},
          {"hostname", fmt::format("h{}.example", i)},
          {"mac", fmt::format("00:50:56:{:02x}:{:02x}:{:02x}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff)},
          {"owner", "network team"},
          {"tag", "2"},
          {"deviceId", "0"},
          {"location", nullptr},
          {"port", fmt::format("GigabitEthernet0/{}", i % 4)},
          {"note", ""},
          {"lastSeen", "2025-11-04 09:12:33"},
          {"excludePing", "0"},
          {"PTRignore", "0"},
          {"PTR", "0"},
          {"firewallAddressObject", nullptr},
          {"editDate", "2025-11-04 09:12:33"},
          {"customer_id", nullptr}};
}

json phpipam_records(int addresses_wanted) {
  json subnets = json::array();
  json addresses = json::array();
  for (int i = 0; i < addresses_wanted / 10; ++i) subnets.push_back(phpipam_subnet(i));
  for (int i = 0; i < addresses_wanted; ++i) addresses.push_back(phpipam_address(i));
  return {{"l2domains", json::array({{{"id", "1"}, {"name", "default"}, {"description", "Default L2 domain"}}})},
          {"vlans", json::array({{{"vlanId", "3"}, {"domainId", "1"}, {"name", "Users"}, {"number", "120"}}})},
          {"vrfs", json::array({{{"vrfId", "1"}, {"name", "tenant"}, {"rd", "65000:1"}, {"sections", "1"}}})},
          {"subnets", std::move(subnets)},
          {"addresses", std::move(addresses)}};
}

// The objects one set of records holds.
long object_count(const json& records) {
  long count = 0;
  for (const auto& [name, list] : records.items()) count += static_cast<long>(list.size());
  return count;
}

// The reference client's own wall and CPU time for one read of every answer (it times itself, without Python's
// start), and its peak memory.
struct Took {
  double wall = 0;
  double cpu = 0;
  double peak_mib = 0;
};

Took reference_seconds(const std::string& base, long expected, bool phpipam) {
  const std::string command = fmt::format("python3 '{}/ipam_sources_reference.py' '{}' '{}'{}", KALVENOR_BENCH_DIR,
                                          base, kToken, phpipam ? " phpipam" : "");
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) std::exit(bench::fail_with("bench_ipam_sources", "python3 did not start"));
  std::array<char, 160> line{};
  Took took;
  long objects = 0;
  if (!fgets(line.data(), line.size(), pipe.get()) ||
      std::sscanf(line.data(), "%lf %ld %lf %lf", &took.wall, &objects, &took.cpu, &took.peak_mib) != 4 ||
      objects != expected) {
    std::exit(bench::fail_with("bench_ipam_sources", "the reference client did not read every object"));
  }
  return took;
}

// A figure of /proc/self/status ("VmRSS:", "VmHWM:"), in MiB.
double status_mib(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name)) return std::atof(line.c_str() + name.size()) / 1024.0;
  }
  return 0;
}

// Hands freed memory back (the records built for the fake), then starts this process's peak memory count again
// (the kernel's "VmHWM", which clear_refs 5 resets). Answers the memory in use then, in MiB.
double restart_peak_memory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_mib("VmRSS:");
}

// This process's peak memory since restart_peak_memory, in MiB.
double peak_memory_mib() { return status_mib("VmHWM:"); }

// The bindings and records the run stamped at or after `since`.
long rewritten(ipam::IpamDatabase& db, const std::string& since) {
  auto count = db.read_row(
      "SELECT (SELECT count(*) FROM external_refs WHERE updated_at >= ?1) +"
      " (SELECT count(*) FROM prefixes WHERE updated_at >= ?1) + (SELECT count(*) FROM ip_addresses WHERE updated_at "
      ">= ?1)",
      [](const sqlite::Statement& s) { return s.int64(0); }, since);
  if (!count || !*count) std::exit(bench::fail_with("bench_ipam_sources", "counting the rewritten rows"));
  return static_cast<long>(**count);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool phpipam = !args.empty() && args.front() == "phpipam";
  if (phpipam) args.erase(args.begin());
  const int rounds = !args.empty() ? std::max(1, std::atoi(args[0].c_str())) : 5;
  std::vector<int> sizes(std::begin(kSizes), std::end(kSizes));
  if (args.size() > 1) {
    sizes.clear();
    for (std::size_t i = 1; i < args.size(); ++i) sizes.push_back(std::max(10, std::atoi(args[i].c_str())));
  }
  const auto kind = phpipam ? test::SourcePeer::Kind::PhpIpam : test::SourcePeer::Kind::NetBox;
  auto peer = test::SourcePeer::start(
      kind, phpipam ? std::vector<std::string>{"--app-code", kToken} : std::vector<std::string>{"--token", kToken});
  if (!peer) return bench::fail_with("bench_ipam_sources", "the fake did not start");

  ipam::IpamSyncRequest request;
  if (phpipam) {
    request.sources = std::vector<std::string>{"phpipam"};
    ipam::PhpIpamConfig config;
    config.url = peer->base();
    config.app_id = "kalv";
    config.token = kToken;
    config.enabled = true;
    config.verify_tls = false;
    request.config.phpipam = config;
  } else {
    request.sources = std::vector<std::string>{"netbox"};
    request.config.netbox = ipam::NetBoxIpamConfig{peer->base(), kToken, true, true};
  }
  const std::string reference_base = phpipam ? peer->base() + "/api/kalv" : peer->base();

  fmt::print(
      "ipam_sync_sources from the {} fake, {}, {} rounds alternating which side goes first "
      "(goals: fresh <= 2x, unchanged <= 1.5x the reference, and nothing rewritten)\n",
      phpipam ? "phpIPAM" : "NetBox", phpipam ? "each controller answering whole" : "pages of 1,000", rounds);
  for (const int size : sizes) {
    long objects = 0;
    {
      // Built, handed to the fake and dropped before any timing, so that this process's memory is the sync's.
      const json records = phpipam ? phpipam_records(size) : netbox_records(size);
      peer->set_data(records);
      objects = object_count(records);
      const json& first = phpipam ? records["addresses"][0] : records["ip_addresses"][0];
      fmt::print("{} objects, {} addresses ({} bytes an address):\n", objects, size, first.dump().size());
    }
    // Untimed: the fake writes each answer once, and serves it as written from then on.
    (void)reference_seconds(reference_base, objects, phpipam);
    const std::string load_before = bench::load_average();
    // Wall and CPU seconds and peak memory: the reference, the fresh import, the unchanged one.
    std::vector<double> wall[3];
    std::vector<double> cpu[3];
    std::vector<double> peak[3];
    const auto reference_round = [&] {
      const Took took = reference_seconds(reference_base, objects, phpipam);
      wall[0].push_back(took.wall);
      cpu[0].push_back(took.cpu);
      peak[0].push_back(took.peak_mib);
    };
    ipam::IpamSyncResponse responses[2];
    long rewrote = 0;
    long wrote = 0;       // rows the unchanged run inserted, updated or deleted, every table
    double at_start = 0;  // this process's memory in use as a sync starts, at most
    for (int round = 0; round < rounds; ++round) {
      const bool reference_first = round % 2 == 0;
      if (reference_first) reference_round();
      test::TempDir dir;
      paths::set_data_dir_override(dir.path());
      for (int run = 0; run < 2; ++run) {
        const std::string since = ipam::store_time();
        at_start = std::max(at_start, restart_peak_memory());
        const double cpu_before = cpu_seconds();
        wall[run + 1].push_back(bench::seconds([&] {
          auto db = ipam::IpamDatabase::open();
          if (!db) std::exit(bench::fail_with("bench_ipam_sources", db.error().message));
          const auto total_changes = [&] {
            auto changes =
                db->read_row("SELECT total_changes()", [](const sqlite::Statement& s) { return s.int64(0); });
            if (!changes || !*changes) std::exit(bench::fail_with("bench_ipam_sources", "counting the changed rows"));
            return static_cast<long>(**changes);
          };
          const long changes_before = total_changes();
          auto answer = ipam::sync_sources(*db, request);
          if (!answer) std::exit(bench::fail_with("bench_ipam_sources", answer.error().message));
          responses[run] = *answer;
          if (run == 1) wrote = std::max(wrote, total_changes() - changes_before);
        }));
        Runtime::instance().wait_idle();
        cpu[run + 1].push_back(cpu_seconds() - cpu_before);
        peak[run + 1].push_back(peak_memory_mib());
        if (run == 1) {
          auto db = ipam::IpamDatabase::open();
          if (!db) std::exit(bench::fail_with("bench_ipam_sources", db.error().message));
          rewrote = std::max(rewrote, rewritten(*db, since));
        }
      }
      paths::set_data_dir_override(std::nullopt);
      if (!reference_first) reference_round();
    }
    const bench::Spread base = bench::spread(wall[0]);
    const bench::Spread base_cpu = bench::spread(cpu[0]);
    const char* reference_name = phpipam ? "reference (Python urllib)" : "reference (Python urllib pager)";
    bench::print_spread(reference_name, base, " s", {}, 27);
    bench::print_spread("  its CPU time", base_cpu, " s", {}, 27);
    bench::print_spread("  its peak memory", bench::spread(peak[0]), " MiB", {}, 27);
    const char* names[] = {"fresh ipam.db (inserts)", "again (nothing changed)"};
    for (int run = 0; run < 2; ++run) {
      const bench::Spread f = bench::spread(wall[run + 1]);
      const bench::Spread c = bench::spread(cpu[run + 1]);
      const auto& response = responses[run];
      bench::print_spread(names[run], f, " s",
                          fmt::format("  {:4.2f}x   added {} updated {} failed {}", f.median / base.median,
                                      response.added, response.updated, response.failed),
                          27);
      bench::print_spread("  its CPU time", c, " s", fmt::format("  {:4.2f}x", c.median / base_cpu.median), 27);
      bench::print_spread("  its peak memory", bench::spread(peak[run + 1]), " MiB", {}, 27);
    }
    fmt::print("  our peak memory counts {:.1f} MiB in use before the sync at most\n", at_start);
    fmt::print(
        "  unchanged run rewrote {} rows at most and wrote {} rows in all (its run record, audit entry and sighting "
        "are 3); load average before {}, after {}\n",
        rewrote, wrote, load_before, bench::load_average());
  }
  return 0;
}
