// An installation that has no user while its other stores hold data lost its user store (a removed or emptied
// commercial.db): it is no new installation, and the first-run set-up would make whoever opens it next its
// administrator. Such an installation refuses the set-up and says how to get the user store back.
#include <fmt/format.h>

#include "commercial/internal.hpp"
#include "platform/paths.hpp"
#include "platform/sqlite.hpp"

namespace kalvenor::commercial::detail {

namespace {

namespace fs = std::filesystem;

// The records people make in the other SQLite stores; a store opened once holds its empty tables and its seeds,
// which count for nothing.
struct StoreRecords {
  const char* file;
  std::vector<const char*> tables;
};

const std::vector<StoreRecords>& data_stores() {
  static const std::vector<StoreRecords> stores = {
      {"ipam.db", {"prefixes", "ip_addresses", "vlans", "ip_ranges"}},
      {"memory.db", {"conversations", "facts", "agent_runs", "workbench_v2_threads"}},
      {"knowledge.db", {"knowledge_documents"}},
  };
  return stores;
}

// A store that is there but cannot be read (locked, damaged) counts as holding data: only a store seen empty lets
// a stranger make the first administrator.
bool holds_records(const fs::path& file, const std::vector<const char*>& tables) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) == 0) return false;
  auto db = sqlite::Database::open(file);
  if (!db) return true;
  for (const char* table : tables) {
    // A store of an earlier layout may lack a table; a store that cannot even say so could not be read.
    auto present = db->query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE", table);
    if (!present) return true;
    auto listed = present->step();
    if (!listed) return true;
    if (!*listed) continue;
    // Table names are the fixed list above, never outside input.
    auto row = db->query(fmt::format("SELECT EXISTS(SELECT 1 FROM {})", table));
    if (!row) return true;
    auto found = row->step();
    if (!found) return true;
    if (*found && row->int64(0) != 0) return true;
  }
  return false;
}

bool holds_devices(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) == 0) return false;
  auto content = read_json_file(file);
  if (!content) return true;
  const json* list = device_list_of(*content);
  return list && !list->empty();
}

}  // namespace

Result<void> refuse_first_run_over_data() {
  auto dir = paths::data_dir();
  if (!dir) return std::unexpected(dir.error());
  bool holds_data = holds_devices(*dir / "devices.json");
  for (const auto& store : data_stores()) {
    holds_data = holds_data || holds_records(*dir / store.file, store.tables);
  }
  if (!holds_data) return {};
  return fail(error_kind("userStoreLost"), {{"dir", dir->string()}});
}

}  // namespace kalvenor::commercial::detail
