// The cost of an acknowledged commit in each SQLite store: one write through the store's own command (or, for the
// knowledge store, its document upsert), timed with the store connection's synchronous=FULL (the stores' setting:
// the log is synced at every commit) and with synchronous=NORMAL (synced only at checkpoints), on the same store
// file, rounds of each side taken in turn. Run it on the disk whose cost matters:
//
//   bench_store_commit [data directory on that disk] [writes per round]
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/command_registry.hpp"
#include "bench_timing.hpp"
#include "commercial/commercial.hpp"
#include "ipam/ipam.hpp"
#include "knowledge_base/store.hpp"
#include "memory_database/memory_database.hpp"
#include "platform/dispatcher.hpp"
#include "platform/paths.hpp"
#include "platform/sqlite.hpp"
#include "support/knowledge_writes.hpp"

namespace {

using namespace kalvenor;
namespace fs = std::filesystem;

struct Store {
  std::string name;
  // Sets `pragma` on the store's one kept connection: the pool is emptied first, so the writes reuse it.
  std::function<void(const std::string& pragma)> set_sync;
  std::function<void(int i)> write;
};

void must(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "failed: {}\n", what);
    std::exit(1);
  }
}

template <class Open, class Run>
std::function<void(const std::string&)> sync_setter(Open open, Run run) {
  return [=](const std::string& pragma) {
    sqlite::release_store_connections();
    auto store = open();
    must(store.has_value(), "open store");
    must(run(*store, pragma), pragma);
  };
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("store-commit-{}", ::getpid());
  const int writes = argc > 2 ? std::stoi(argv[2]) : 50;
  constexpr int kRounds = 6;
  fs::create_directories(dir);
  paths::set_data_dir_override(dir);
  commercial::set_current_session(commercial::build_session("user-bench", "bench", "bench", commercial::kAdminRoleId,
                                                            "admin", commercial::all_permissions()));
  Dispatcher dispatcher(build_command_table(), nullptr, nullptr);
  auto call = [&](const std::string& name, const json& args) {
    auto answer = dispatcher.call(name, args);
    must(answer.has_value(), name + ": " + (answer ? "" : answer.error().message));
  };
  int serial = 0;
  const std::vector<Store> stores = {
      {"commercial.db (audit entry)",
       sync_setter([] { return commercial::CommercialDatabase::open(); },
                   [](auto& s, const std::string& pragma) { return s.db().exec_script(pragma).has_value(); }),
       [&](int i) {
         call("commercial_record_audit",
              {{"action", "device.one_click_task_completed"}, {"target", "devices"}, {"detail", {{"n", i}}}});
       }},
      {"ipam.db (prefix)",
       sync_setter([] { return ipam::IpamDatabase::open(); },
                   [](auto& s, const std::string& pragma) { return s.raw().exec_script(pragma).has_value(); }),
       [&](int i) {
         call("ipam_upsert_prefix", {{"input",
                                      {{"id", fmt::format("p{}", i)},
                                       {"prefix_cidr", fmt::format("10.{}.{}.0/24", i / 256 % 256, i % 256)}}}});
       }},
      {"memory.db (fact)",
       sync_setter([] { return memory_database::MemoryDatabase::open(); },
                   [](auto& s, const std::string& pragma) { return s.raw().exec_script(pragma).has_value(); }),
       [&](int i) {
         call("memory_upsert_fact",
              {{"factKey", fmt::format("k{}", i)}, {"factValue", "v"}, {"source", "b"}, {"confidence", 1.0}});
       }},
      {"knowledge.db (document)",
       sync_setter([] { return knowledge_base::KnowledgeDatabase::open(); },
                   [](auto& s, const std::string& pragma) { return s.execute(pragma).has_value(); }),
       [&](int i) { must(test::put_knowledge_document(i).has_value(), "upsert document"); }},
  };

  fmt::print("store commit cost, {} writes per round, {} rounds per setting, data in {} (load {})\n", writes, kRounds,
             dir.string(), bench::load_average());
  for (const auto& store : stores) {
    std::map<std::string, std::vector<double>> samples;
    for (int round = 0; round < kRounds; ++round) {
      for (const std::string setting : {"NORMAL", "FULL"}) {
        store.set_sync("PRAGMA synchronous = " + setting);
        for (int i = 0; i < writes; ++i) {
          const int n = serial++;
          samples[setting].push_back(bench::median_ms(1, [&] { store.write(n); }));
        }
      }
    }
    const auto normal = bench::spread(samples["NORMAL"]);
    const auto full = bench::spread(samples["FULL"]);
    fmt::print("{}\n", store.name);
    bench::print_spread("synchronous=NORMAL", normal, " ms");
    bench::print_spread("synchronous=FULL", full, " ms",
                        fmt::format("  (+{:.2f} ms per commit)", full.median - normal.median));
  }
  sqlite::release_store_connections();
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
