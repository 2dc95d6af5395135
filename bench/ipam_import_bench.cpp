// The IP page's spreadsheet import of 50,000 addresses through the real Dispatcher into a fresh ipam.db: the page's
// way (ipam_import_records, batches of 500 rows) beside a plain loop of the same 50,000 ipam_upsert_ip_address
// calls. Rounds alternate the two (the first argument, 3 by default); each line prints min / median / max wall
// time, and the import's median against the loop's (goal: <= 2x), with the load average before and after.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "commercial/commercial.hpp"
#include "ipam/commands.hpp"
#include "platform/dispatcher.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

using namespace kalvenor;

namespace {

constexpr int kRows = 50000;
constexpr int kBatch = 500;  // the page's batch

json row(int i) {
  return {{"address_cidr", fmt::format("10.{}.{}.{}/16", i / 65536 + 40, (i / 256) % 256, i % 256)},
          {"description", fmt::format("imported host {}", i)},
          {"status", "active"},
          {"review_status", "approved"}};
}

void check(const Answer& answer, const char* what) {
  if (!answer) std::exit(bench::fail_with("bench_ipam_import", fmt::format("{}: {}", what, answer.error().message)));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  commercial::set_current_session(
      commercial::build_session("bench", "bench", "bench", "role-admin", "admin", commercial::all_permissions()));
  auto table = std::make_shared<CommandTable>();
  ipam::register_ipam_commands(*table);
  Dispatcher dispatcher(table, nullptr, nullptr);

  fmt::print("{} addresses into a fresh ipam.db through the Dispatcher, {} rounds alternating (goal: <= 2x)\n", kRows,
             rounds);
  const std::string load_before = bench::load_average();
  std::vector<double> loop;
  std::vector<double> batches;
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      test::TempDir dir;
      paths::set_data_dir_override(dir.path());
      (side == 0 ? loop : batches).push_back(bench::seconds([&] {
        if (side == 0) {
          for (int i = 0; i < kRows; ++i)
            check(dispatcher.call("ipam_upsert_ip_address", {{"input", row(i)}}), "upsert");
          return;
        }
        for (int at = 0; at < kRows; at += kBatch) {
          json inputs = json::array();
          for (int i = at; i < std::min(kRows, at + kBatch); ++i) inputs.push_back(row(i));
          auto answer = dispatcher.call("ipam_import_records",
                                        {{"request", {{"kind", "ip_addresses"}, {"inputs", std::move(inputs)}}}});
          check(answer, "import");
          for (const auto& one : *answer) {
            if (!one["error"].is_null()) std::exit(bench::fail_with("bench_ipam_import", one["error"].dump()));
          }
        }
      }));
      auto count = dispatcher.call("ipam_get_overview");
      check(count, "overview");
      paths::set_data_dir_override(std::nullopt);
    }
  }
  const bench::Spread plain = bench::spread(loop);
  const bench::Spread page = bench::spread(batches);
  bench::print_spread("plain loop of ipam_upsert_ip_address", plain, " s");
  bench::print_spread("ipam_import_records, 500 a batch", page, " s",
                      fmt::format("  {:4.2f}x", page.median / plain.median));
  fmt::print("  load average before {}, after {}\n", load_before, bench::load_average());
  return 0;
}
