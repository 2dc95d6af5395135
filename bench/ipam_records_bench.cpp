// The address and range lists of the IP address store on 1,000 prefixes (three nested levels and one IPv6),
// 20,000 addresses and 2,000 ranges, through the real Dispatcher, beside reading the same rows once and beside
// a containing-prefix search that bounds every prefix again for each record.
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "bench_timing.hpp"
#include "commercial/commercial.hpp"
#include "ipam/commands.hpp"
#include "ipam/ipam.hpp"
#include "platform/dispatcher.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

using namespace kalvenor;

namespace {

constexpr int kPrefixes = 1000;
constexpr int kAddresses = 20000;
constexpr int kRanges = 2000;

template <class T>
T must(Result<T> result, const char* what) {
  if (!result) std::exit(bench::fail_with("bench_ipam_records", fmt::format("{}: {}", what, result.error().message)));
  return std::move(*result);
}

void must(Result<void> result, const char* what) {
  if (!result) std::exit(bench::fail_with("bench_ipam_records", fmt::format("{}: {}", what, result.error().message)));
}

void fill(ipam::IpamDatabase& db) {
  auto tx = must(sqlite::Transaction::begin(db.raw()), "begin");
  auto add_prefix = [&](const std::string& cidr) {
    (void)must(db.execute("INSERT INTO prefixes (id, prefix_cidr, family, source_status, review_status, created_at, "
                          "updated_at) VALUES (?1, ?2, 4, 'local', 'approved', 't', 't')",
                          ipam::new_id(), cidr),
               "insert prefix");
  };
  // 10.0.0.0/8, 39 /16 blocks inside it, 959 /24 blocks inside those and one IPv6 prefix.
  int count = 0;
  add_prefix("10.0.0.0/8");
  add_prefix("2001:db8::/32");
  count += 2;
  for (int b = 0; b < 39; ++b, ++count) add_prefix(fmt::format("10.{}.0.0/16", b));
  for (int i = 0; count < kPrefixes; ++i, ++count) add_prefix(fmt::format("10.{}.{}.0/24", i % 39, i / 39));
  for (int i = 0; i < kAddresses; ++i) {
    // Most addresses fall inside a /24, some only inside a /16, a few outside everything.
    std::string host = i % 50 == 0 ? fmt::format("192.168.{}.{}", (i / 250) % 256, i % 250 + 1)
                                   : fmt::format("10.{}.{}.{}", i % 39, (i / 39) % 40, (i / 1560) % 254 + 1);
    (void)must(db.execute("INSERT OR IGNORE INTO ip_addresses (id, address_cidr, host_ip, source_status, "
                          "review_status, created_at, updated_at) VALUES (?1, ?2, ?3, 'local', 'approved', 't', 't')",
                          ipam::new_id(), host + "/32", host),
               "insert address");
  }
  for (int i = 0; i < kRanges; ++i) {
    std::string start = fmt::format("10.{}.{}.{}", i % 39, (i / 39) % 40, 10 + i % 100);
    std::string end = fmt::format("10.{}.{}.{}", i % 39, (i / 39) % 40, 120 + i % 100);
    (void)must(db.execute("INSERT OR IGNORE INTO ip_ranges (id, start_ip, end_ip, source_status, review_status, "
                          "created_at, updated_at) VALUES (?1, ?2, ?3, 'local', 'approved', 't', 't')",
                          ipam::new_id(), start, end),
               "insert range");
  }
  must(tx.commit(), "commit");
}

void print(const char* name, double ms) { fmt::print("{:<62} median {:9.2f} ms\n", name, ms); }

}  // namespace

int main() {
  test::TempDir dir;
  paths::set_data_dir_override(dir.path());
  commercial::set_current_session(
      commercial::build_session("bench", "bench", "bench", "role-admin", "admin", commercial::all_permissions()));
  auto table = std::make_shared<CommandTable>();
  ipam::register_ipam_commands(*table);
  Dispatcher dispatcher(table, nullptr, nullptr);

  std::uint64_t addresses = 0, ranges = 0;
  {
    auto db = must(ipam::IpamDatabase::open(), "open");
    fill(db);
    addresses = must(db.count_table("ip_addresses"), "count");
    ranges = must(db.count_table("ip_ranges"), "count");
  }
  fmt::print("ipam.db with {} prefixes, {} addresses and {} ranges\n\n", kPrefixes, addresses, ranges);

  auto listing = [&](const char* command, std::uint64_t rows) {
    return bench::median_ms(10, [&] {
      auto answer = dispatcher.call(command);
      if (!answer || answer->size() != rows) {
        std::exit(bench::fail_with("bench_ipam_records",
                                   fmt::format("{}: {}", command, answer ? "wrong size" : answer.error().message)));
      }
    });
  };
  auto read_once = [&](const char* table_name) {
    return bench::median_ms(10, [&] {
      auto db = must(ipam::IpamDatabase::open(), "open");
      auto prefixes = must(ipam::load_prefix_rows(db), "prefix rows");
      auto rows = must(db.query(fmt::format("SELECT * FROM {}", table_name)), "rows");
      std::size_t n = 0;
      while (must(ipam::IpamDatabase::next(rows), "step")) n += rows.text(1).size();
      if (prefixes.size() != kPrefixes || n == 0) std::exit(1);
    });
  };

  print("reference: read the prefix rows and the address rows once", read_once("ip_addresses"));
  print("list_ip_addresses (store read and prefixes, no JSON)", bench::median_ms(10, [&] {
          auto db = must(ipam::IpamDatabase::open(), "open");
          if (must(ipam::list_ip_addresses(db), "list").size() != addresses) std::exit(1);
        }));
  print("ipam_list_ip_addresses (dispatcher, JSON answer)", listing("ipam_list_ip_addresses", addresses));
  print("reference: read the prefix rows and the range rows once", read_once("ip_ranges"));
  print("ipam_list_ip_ranges (dispatcher, JSON answer)", listing("ipam_list_ip_ranges", ranges));

  // What bounding each prefix once saves: the same search bounding every prefix again per range.
  std::vector<ipam::PrefixRecord> prefixes;
  std::vector<std::string> starts;
  {
    auto db = must(ipam::IpamDatabase::open(), "open");
    prefixes = must(ipam::load_prefix_rows(db), "prefix rows");
    auto rows = must(db.query("SELECT start_ip FROM ip_ranges"), "starts");
    while (must(ipam::IpamDatabase::next(rows), "step")) starts.push_back(rows.text(0));
  }
  std::size_t found = 0;
  print("containing prefix of every range start, prefixes bounded once", bench::median_ms(5, [&] {
          ipam::ContainingPrefixes index(prefixes);
          found = 0;
          for (const auto& start : starts) found += index.find(start).has_value();
        }));
  print("the same, every prefix bounded again per range", bench::median_ms(3, [&] {
          found = 0;
          for (const auto& start : starts) found += ipam::find_containing_prefix(start, prefixes).has_value();
        }));
  fmt::print("\n{} of {} range starts lie in a stored prefix\n", found, starts.size());
  commercial::clear_current_session();
  return 0;
}
