// IP address store figures on 1,000 prefixes (three nested levels) and 50,000 recorded addresses: the prefix list
// with its utilisation through the real Dispatcher, and the containing prefix of every address, each beside the
// time of reading the same rows once.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "commercial/commercial.hpp"
#include "ipam/commands.hpp"
#include "ipam/ipam.hpp"
#include "platform/dispatcher.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

using namespace kalvenor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPrefixes = 1000;
constexpr int kAddresses = 50000;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class T>
T must(Result<T> result, const char* what) {
  if (!result) {
    fmt::print(stderr, "{} failed: {}\n", what, result.error().message);
    std::exit(1);
  }
  return std::move(*result);
}

void must(Result<void> result, const char* what) {
  if (!result) {
    fmt::print(stderr, "{} failed: {}\n", what, result.error().message);
    std::exit(1);
  }
}

// Times `rounds` runs and prints the median and the slowest.
template <class F>
double report(const char* name, int rounds, F run) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    run();
    times.push_back(millis_since(start));
  }
  std::sort(times.begin(), times.end());
  fmt::print("{:<52} median {:9.2f} ms   max {:9.2f} ms   ({} rounds)\n", name, times[times.size() / 2], times.back(),
             rounds);
  return times[times.size() / 2];
}

void fill(ipam::IpamDatabase& db) {
  auto tx = must(sqlite::Transaction::begin(db.raw()), "begin");
  auto add_prefix = [&](const std::string& cidr) {
    must(db.execute("INSERT INTO prefixes (id, prefix_cidr, family, source_status, review_status, created_at, "
                    "updated_at) VALUES (?1, ?2, 4, 'local', 'approved', 't', 't')",
                    ipam::new_id(), cidr),
         "insert prefix");
  };
  // 10.0.0.0/8, 39 /16 blocks inside it and 960 /24 blocks inside those.
  int count = 0;
  add_prefix("10.0.0.0/8");
  ++count;
  for (int b = 0; b < 39; ++b, ++count) add_prefix(fmt::format("10.{}.0.0/16", b));
  for (int i = 0; count < kPrefixes; ++i, ++count) add_prefix(fmt::format("10.{}.{}.0/24", i % 39, i / 39));
  for (int i = 0; i < kAddresses; ++i) {
    // Most addresses fall inside a /24, some only inside a /16, a few outside everything.
    std::string host = i % 50 == 0 ? fmt::format("192.168.{}.{}", (i / 250) % 256, i % 250 + 1)
                                   : fmt::format("10.{}.{}.{}", i % 39, (i / 39) % 40, (i / 1560) % 254 + 1);
    must(db.execute("INSERT OR IGNORE INTO ip_addresses (id, address_cidr, host_ip, source_status, review_status, "
                    "created_at, updated_at) VALUES (?1, ?2, ?3, 'local', 'approved', 't', 't')",
                    ipam::new_id(), host + "/24", host),
         "insert address");
  }
  must(tx.commit(), "commit");
}

}  // namespace

int main() {
  test::TempDir dir;
  paths::set_data_dir_override(dir.path());
  commercial::set_current_session(
      commercial::build_session("bench", "bench", "bench", "role-admin", "admin", commercial::all_permissions()));
  auto table = std::make_shared<CommandTable>();
  ipam::register_ipam_commands(*table);
  Dispatcher dispatcher(table, nullptr, nullptr);

  std::uint64_t addresses = 0;
  {
    auto db = must(ipam::IpamDatabase::open(), "open");
    fill(db);
    addresses = must(db.count_table("ip_addresses"), "count");
  }
  fmt::print("ipam.db with {} prefixes and {} addresses\n\n", kPrefixes, addresses);

  report("reference: read the prefix rows and host_ip once", 20, [] {
    auto db = must(ipam::IpamDatabase::open(), "open");
    auto rows = must(ipam::load_prefix_rows(db), "prefix rows");
    auto hosts = must(db.query("SELECT host_ip FROM ip_addresses ORDER BY host_ip ASC"), "hosts");
    std::size_t n = 0;
    while (must(ipam::IpamDatabase::next(hosts), "step")) n += hosts.text(0).size();
    if (rows.size() != kPrefixes || n == 0) std::exit(1);
  });
  report("ipam_list_prefixes (dispatcher, JSON answer)", 10, [&] {
    auto answer = dispatcher.call("ipam_list_prefixes");
    if (!answer || answer->size() != kPrefixes) {
      fmt::print(stderr, "list failed: {}\n", answer ? "wrong size" : answer.error().message);
      std::exit(1);
    }
  });

  std::vector<std::string> hosts;
  std::vector<ipam::PrefixRecord> prefixes;
  {
    auto db = must(ipam::IpamDatabase::open(), "open");
    prefixes = must(ipam::load_prefix_rows(db), "prefix rows");
    auto rows = must(db.query("SELECT host_ip FROM ip_addresses"), "hosts");
    while (must(ipam::IpamDatabase::next(rows), "step")) hosts.push_back(rows.text(0));
  }
  std::size_t found = 0;
  report("find_containing_prefix for every address", 3, [&] {
    found = 0;
    for (const auto& host : hosts) found += ipam::find_containing_prefix(host, prefixes).has_value();
  });
  fmt::print("\n{} of {} addresses lie in a stored prefix\n", found, hosts.size());
  commercial::clear_current_session();
  return 0;
}
