// ipam.db: opening, the schema and its column upgrades, the generic record operations, bindings to external
// objects and the run records.
#include <fmt/format.h>

#include <cctype>
#include <system_error>

#include "commercial/commercial.hpp"
#include "ipam/ipam.hpp"
#include "platform/error_kinds.hpp"
#include "platform/json_text.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/paths.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace kalvenor::ipam {

namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS vlan_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  slug TEXT,
  description TEXT,
  source_status TEXT NOT NULL,
  review_status TEXT NOT NULL,
  last_seen_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
-- A group the source sent without a name has none (an empty name), and a source may have several: only names
-- are unique. The index keeps the name earlier releases gave their index over every name, so their own
-- "IF NOT EXISTS" finds it and leaves it; a file of theirs has its index dropped first as it opens.
CREATE UNIQUE INDEX IF NOT EXISTS idx_vlan_groups_name ON vlan_groups(name) WHERE name <> '';
CREATE TABLE IF NOT EXISTS vlans (
  id TEXT PRIMARY KEY,
  vlan_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  vlan_group_id TEXT,
  description TEXT,
  user_note TEXT,
  source_status TEXT NOT NULL,
  review_status TEXT NOT NULL,
  last_seen_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_vlans_group ON vlans(vlan_group_id);
-- A VLAN is keyed by number, name and group: the same number and name may be in several groups (NetBox site
-- groups, phpIPAM L2 domains), once without a group. Files of earlier releases keyed it by number and name, under
-- the name the key of ungrouped VLANs keeps, as the group names index does.
DROP INDEX IF EXISTS idx_vlans_ungrouped;
CREATE UNIQUE INDEX IF NOT EXISTS idx_vlans_grouped ON vlans(vlan_id, name, vlan_group_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_vlans_vid_name ON vlans(vlan_id, name) WHERE vlan_group_id IS NULL;
CREATE TABLE IF NOT EXISTS ip_ranges (
  id TEXT PRIMARY KEY,
  start_ip TEXT NOT NULL,
  end_ip TEXT NOT NULL,
  description TEXT,
  source_status TEXT NOT NULL,
  review_status TEXT NOT NULL,
  last_seen_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_ip_ranges_bounds ON ip_ranges(start_ip, end_ip);
CREATE TABLE IF NOT EXISTS external_refs (
  id TEXT PRIMARY KEY,
  source_name TEXT NOT NULL,
  external_type TEXT NOT NULL,
  external_id TEXT NOT NULL,
  local_type TEXT NOT NULL,
  local_id TEXT NOT NULL,
  fingerprint TEXT,
  raw_payload TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_external_refs_unique ON external_refs(source_name, external_type, external_id);
CREATE INDEX IF NOT EXISTS idx_external_refs_local ON external_refs(local_type, local_id);
CREATE TABLE IF NOT EXISTS scan_jobs (
  id TEXT PRIMARY KEY,
  prefix_cidr TEXT NOT NULL,
  status TEXT NOT NULL,
  discovered_count INTEGER NOT NULL DEFAULT 0,
  updated_count INTEGER NOT NULL DEFAULT 0,
  failed_count INTEGER NOT NULL DEFAULT 0,
  message TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS terminal_trace_jobs (
  id TEXT PRIMARY KEY,
  query_ip TEXT NOT NULL,
  status TEXT NOT NULL,
  progress_current INTEGER NOT NULL DEFAULT 0,
  progress_total INTEGER NOT NULL DEFAULT 0,
  progress_message TEXT,
  result_json TEXT,
  error_message TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_terminal_trace_jobs_created ON terminal_trace_jobs(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_terminal_trace_jobs_query_ip ON terminal_trace_jobs(query_ip);
CREATE TABLE IF NOT EXISTS sync_runs (
  id TEXT PRIMARY KEY,
  source_name TEXT NOT NULL,
  status TEXT NOT NULL,
  added_count INTEGER NOT NULL DEFAULT 0,
  updated_count INTEGER NOT NULL DEFAULT 0,
  conflict_count INTEGER NOT NULL DEFAULT 0,
  failed_count INTEGER NOT NULL DEFAULT 0,
  message TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sync_runs_created ON sync_runs(created_at DESC);
-- When each source's last merge committed: every record bound to it that the merge did not mark deleted was seen
-- then. One row a run, so a re-sync that changes nothing writes no record (see last_seen_column).
CREATE TABLE IF NOT EXISTS sync_sightings (
  source_name TEXT PRIMARY KEY,
  seen_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_outbox (
  entry_key TEXT PRIMARY KEY,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT NOT NULL,
  detail_json TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
)sql";

// An address is kept once per VRF ('' is the global table): the same address may live in several VPN instances.
constexpr std::string_view kAddressTable = R"sql((
  id TEXT PRIMARY KEY,
  address_cidr TEXT NOT NULL,
  host_ip TEXT NOT NULL,
  is_static_binding INTEGER NOT NULL DEFAULT 0,
  mac_address TEXT,
  learned_interface TEXT,
  collector_device_id TEXT,
  description TEXT,
  user_note TEXT,
  status TEXT,
  device_id TEXT,
  source_status TEXT NOT NULL,
  review_status TEXT NOT NULL,
  discovered_by TEXT,
  last_seen_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  vrf TEXT NOT NULL DEFAULT '',
  mask_unknown INTEGER NOT NULL DEFAULT 0,
  UNIQUE (address_cidr, vrf)
))sql";

constexpr std::string_view kAddressIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_ip_addresses_host ON ip_addresses(host_ip);
CREATE INDEX IF NOT EXISTS idx_ip_addresses_device ON ip_addresses(device_id);
)sql";

// A prefix is kept once per VRF too: the same range may be a subnet of several VPN instances.
constexpr std::string_view kPrefixTable = R"sql((
  id TEXT PRIMARY KEY,
  prefix_cidr TEXT NOT NULL,
  family INTEGER NOT NULL,
  description TEXT,
  user_note TEXT,
  source_status TEXT NOT NULL,
  review_status TEXT NOT NULL,
  last_seen_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  vrf TEXT NOT NULL DEFAULT '',
  UNIQUE (prefix_cidr, vrf)
))sql";

// Earlier releases stored a group sent without a name under a made-up one ("VLAN 组 <id>" for a phpIPAM L2
// domain, "未命名 VLAN 组" for NetBox), which the bases of its binding and of its VLANs' bindings hold too. Each is
// put back to no name, so the next sync of an unchanged server finds nothing changed: only where the group's
// stored copy shows the server sent no name; a record renamed here since keeps its name. The view lives on this
// connection only, and the updates run only when a made-up name is found, so a current file takes no write lock.
constexpr std::string_view kUnnamedGroupView = R"sql(
CREATE TEMP VIEW IF NOT EXISTS unnamed_group_bindings AS
  SELECT source_name, local_id,
         CASE source_name WHEN 'phpipam' THEN 'VLAN 组 ' || external_id ELSE '未命名 VLAN 组' END AS made_up,
         CASE WHEN json_valid(fingerprint) THEN json_extract(fingerprint, '$.name') END AS base_name
  FROM external_refs
  WHERE external_type = 'vlan_group' AND source_name IN ('phpipam', 'netbox')
    AND CASE WHEN json_valid(raw_payload) THEN IFNULL(json_type(raw_payload, '$.name'), 'null') = 'null' ELSE 0 END
)sql";
constexpr std::string_view kUnnamedGroupFound = R"sql(
SELECT EXISTS (SELECT 1 FROM unnamed_group_bindings u
               WHERE u.base_name = u.made_up
                  OR EXISTS (SELECT 1 FROM vlan_groups g WHERE g.id = u.local_id AND g.name = u.made_up))
)sql";
constexpr std::string_view kUnnamedGroupsNamedNot = R"sql(
UPDATE external_refs SET fingerprint = json_set(fingerprint, '$.vlan_group_name', '')
  WHERE external_type = 'vlan'
    AND CASE WHEN json_valid(fingerprint) THEN EXISTS (
          SELECT 1 FROM unnamed_group_bindings u
          WHERE u.source_name = external_refs.source_name
            AND u.local_id = json_extract(external_refs.fingerprint, '$.vlan_group_id')
            AND u.made_up = json_extract(external_refs.fingerprint, '$.vlan_group_name')) ELSE 0 END;
UPDATE external_refs SET fingerprint = json_set(fingerprint, '$.name', '')
  WHERE external_type = 'vlan_group'
    AND EXISTS (SELECT 1 FROM unnamed_group_bindings u
                WHERE u.source_name = external_refs.source_name AND u.local_id = external_refs.local_id
                  AND u.base_name = u.made_up);
UPDATE vlan_groups SET name = ''
  WHERE EXISTS (SELECT 1 FROM unnamed_group_bindings u WHERE u.local_id = vlan_groups.id
                                                         AND u.made_up = vlan_groups.name);
)sql";

Result<void> unname_made_up_groups(sqlite::Database& db) {
  if (auto view = db.exec_script(kUnnamedGroupView); !view) return std::unexpected(sqlite::plain_error(view.error()));
  bool any = false;
  {
    auto found = db.prepare(kUnnamedGroupFound);
    if (!found) return std::unexpected(sqlite::plain_error(found.error()));
    auto row = found->step();
    if (!row) return std::unexpected(sqlite::plain_error(row.error()));
    any = *row && found->int64(0) != 0;
  }
  if (any) {
    if (auto done = db.exec_script(kUnnamedGroupsNamedNot); !done) {
      return std::unexpected(sqlite::plain_error(done.error()));
    }
  }
  if (auto dropped = db.exec_script("DROP VIEW temp.unnamed_group_bindings"); !dropped) {
    return std::unexpected(sqlite::plain_error(dropped.error()));
  }
  return {};
}

// Earlier releases create their unique indexes by name with IF NOT EXISTS on every open. The indexes over part of
// the rows keep those names, so such a release finds them and leaves them, where its own index over every row
// would fail on the rows this release lets apart (groups without a name, one VLAN in several groups).
constexpr std::string_view kIndexesOverPartOfTheRows[] = {"idx_vlan_groups_name", "idx_vlans_vid_name"};

// A file of an earlier release has such an index over every row: it is dropped before the schema makes the one
// over part of the rows under the same name. Runs inside the opening's transaction, so the file keeps a unique
// index either way; a current file is only read.
Result<void> drop_indexes_over_every_row(sqlite::Database& db) {
  for (const auto index : kIndexesOverPartOfTheRows) {
    bool over_every_row = false;
    {
      auto found = db.prepare(
          "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1 AND instr(upper(sql), ' WHERE ') = 0");
      if (!found) return std::unexpected(sqlite::plain_error(found.error()));
      auto row = found->bind(1, index).step();
      if (!row) return std::unexpected(sqlite::plain_error(row.error()));
      over_every_row = *row;
    }
    if (!over_every_row) continue;
    if (auto dropped = db.exec_script(fmt::format("DROP INDEX {}", index)); !dropped) {
      return std::unexpected(sqlite::plain_error(dropped.error()));
    }
  }
  return {};
}

// A table keyed by its VRF: its declaration, its indexes and the columns a file of an earlier release holds once
// its optional columns are added.
struct VrfKeyedTable {
  std::string_view name, declaration, indexes, earlier_columns;
};

constexpr VrfKeyedTable kVrfKeyedTables[] = {
    {"prefixes", kPrefixTable, "",
     "id, prefix_cidr, family, description, user_note, source_status, review_status, last_seen_at, created_at, "
     "updated_at"},
    {"ip_addresses", kAddressTable, kAddressIndexes,
     "id, address_cidr, host_ip, is_static_binding, mac_address, learned_interface, collector_device_id, "
     "description, user_note, status, device_id, source_status, review_status, discovered_by, last_seen_at, "
     "created_at, updated_at"},
};

struct OptionalColumn {
  std::string_view table, column, declaration;
};

// Columns that files of earlier releases lack, added in this order.
constexpr OptionalColumn kOptionalColumns[] = {
    {"ip_addresses", "mac_address", "TEXT"},
    {"ip_addresses", "learned_interface", "TEXT"},
    {"ip_addresses", "collector_device_id", "TEXT"},
    {"vlans", "user_note", "TEXT"},
    {"prefixes", "user_note", "TEXT"},
    {"ip_addresses", "user_note", "TEXT"},
    {"ip_addresses", "is_static_binding", "INTEGER NOT NULL DEFAULT 0"},
    {"ip_addresses", "mask_unknown", "INTEGER NOT NULL DEFAULT 0"},
};

// A file of an earlier release keys a prefix or an address by its text alone, declared on the column, which no
// statement can drop: the table is rebuilt with the VRF in its key, every record in the global table. Runs inside
// the opening's transaction, so the file is upgraded whole or not at all.
Result<void> key_by_vrf(sqlite::Database& db, const VrfKeyedTable& table) {
  auto keyed = db.has_column(table.name, "vrf");
  if (!keyed) return std::unexpected(keyed.error());
  if (*keyed) return {};
  const std::string rebuild = fmt::format(
      "CREATE TABLE {0}_keyed {1};"
      "INSERT INTO {0}_keyed ({2}, vrf) SELECT {2}, '' FROM {0};"
      "DROP TABLE {0};"
      "ALTER TABLE {0}_keyed RENAME TO {0};{3}",
      table.name, table.declaration, table.earlier_columns, table.indexes);
  if (auto done = db.exec_script(rebuild); !done) return std::unexpected(sqlite::plain_error(done.error()));
  return {};
}

}  // namespace

Result<IpamDatabase> IpamDatabase::open() {
  auto dir = paths::data_dir();
  if (!dir) return fail(error_kind("ipam.dataDirFailed"));
  return open_file(*dir / kDatabaseFileName);
}

Result<IpamDatabase> IpamDatabase::open_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(error_kind("ipam.dataDirFailed"));
  auto lease = sqlite::lend_connection(file, set_up);
  if (!lease) return std::unexpected(sqlite::plain_error(lease.error()));
  return IpamDatabase(std::move(*lease));
}

Result<void> IpamDatabase::copy_log_back(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  // Nor is a file removed since the check made anew.
  auto lease = sqlite::lend_connection(file, set_up, sqlite::IfMissing::Fail);
  if (!lease) return std::unexpected(sqlite::plain_error(lease.error()));
  if (auto done = sqlite::checkpoint_log(lease->db()); !done) return std::unexpected(sqlite::plain_error(done.error()));
  return {};
}

Result<void> IpamDatabase::set_up(sqlite::Database& db) {
  IpamDatabase store(db);
  audit_outbox_may_hold() = true;
  // One transaction: a file of an earlier release is upgraded whole (its columns and keys) or not at all. Deferred,
  // so that opening a current file takes no write lock while another connection writes.
  auto upgrade = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::Deferred);
  if (!upgrade) return std::unexpected(sqlite::plain_error(upgrade.error()));
  if (auto dropped = drop_indexes_over_every_row(db); !dropped) return dropped;
  if (auto batch = db.exec_script(kSchema); !batch) return std::unexpected(sqlite::plain_error(batch.error()));
  for (const auto& table : kVrfKeyedTables) {
    const std::string created =
        fmt::format("CREATE TABLE IF NOT EXISTS {} {};{}", table.name, table.declaration, table.indexes);
    if (auto batch = db.exec_script(created); !batch) return std::unexpected(sqlite::plain_error(batch.error()));
  }
  for (const auto& column : kOptionalColumns) {
    if (auto added = store.ensure_optional_column(column.table, column.column, column.declaration); !added) {
      return added;
    }
  }
  for (const auto& table : kVrfKeyedTables) {
    if (auto keyed = key_by_vrf(db, table); !keyed) return keyed;
  }
  if (auto unnamed = unname_made_up_groups(db); !unnamed) return unnamed;
  if (auto done = upgrade->commit(); !done) return std::unexpected(sqlite::plain_error(done.error()));
  return {};
}

IpamDatabase& IpamDatabase::operator=(IpamDatabase&& other) noexcept {
  statements_.clear();  // before the connection they were prepared on goes back
  lease_ = std::move(other.lease_);
  db_ = other.db_;
  statements_ = std::move(other.statements_);
  return *this;
}

Result<sqlite::Statement*> IpamDatabase::cached(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return &it->second;
  auto stmt = db_->prepare(sql);
  if (!stmt) return std::unexpected(sqlite::plain_error(stmt.error()));
  return &statements_.emplace(std::string(sql), std::move(*stmt)).first->second;
}

Result<bool> IpamDatabase::next(sqlite::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return std::unexpected(sqlite::plain_error(row.error()));
  return row;
}

Result<void> IpamDatabase::ensure_optional_column(std::string_view table, std::string_view column,
                                                  std::string_view declaration) {
  auto added = db_->add_column_if_missing(table, column, declaration);
  if (!added) return std::unexpected(sqlite::plain_error(added.error()));
  return {};
}

Result<bool> IpamDatabase::exists(std::string_view table, std::string_view id) {
  auto row = read_row_cached(
      fmt::format("SELECT 1 FROM {} WHERE id = ?1", table), [](const sqlite::Statement&) { return true; }, id);
  if (!row) return std::unexpected(row.error());
  return row->has_value();
}

Result<bool> IpamDatabase::exists_given(std::string_view table, const std::optional<std::string>& id) {
  if (!id) return false;
  return exists(table, std::string_view(*id));
}

namespace {

// Where the stored spellings of a block are: every one starts with the leading whole octets or groups of its
// network up to the first zero group (which a standard IPv6 text may fold into "::"), each with the separator after
// it, so never the last octet or group; `from`/`to` bound that start in the key's index (hex digits lower case as
// normalize_cidr writes them, or upper case as older files may hold them), `length` is the text from the slash on.
struct BlockSpellings {
  std::string from, to, upper_from, upper_to, length;
};

BlockSpellings block_spellings(std::string_view block) {
  const auto slash = block.find('/');
  const auto length = block.substr(slash + 1);
  auto address = parse_ip(block.substr(0, slash));
  std::string lead;
  if (address && address->family == 4) {
    const unsigned whole = static_cast<unsigned>(std::stoul(std::string(length))) / 8;
    for (unsigned i = 0; i < whole && i < 3; ++i) lead += fmt::format("{}.", (address->v4 >> (24 - 8 * i)) & 0xFF);
  } else if (address) {
    const unsigned whole = static_cast<unsigned>(std::stoul(std::string(length))) / 16;
    for (unsigned i = 0; i < whole && i < 7; ++i) {
      const unsigned group = address->v6[2 * i] << 8 | address->v6[2 * i + 1];
      if (group == 0) break;
      lead += fmt::format("{:x}:", group);
    }
  }
  // The texts after the lead: the separator ending it raised by one ('.' to '/', ':' to ';'); all texts without one.
  const auto past = [](std::string text) {
    if (text.empty()) return std::string("\x7f");
    ++text.back();
    return text;
  };
  std::string upper = lead;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {lead, past(lead), upper, past(upper), fmt::format("/{}", length)};
}

}  // namespace

Error prefix_block_taken(const HeldPrefix& held, std::string_view vrf) {
  return make_error(error_kind("ipam.prefixBlockHeld"),
                    {{"held", held.prefix_cidr}, {"vrf", vrf.empty() ? std::string("全局") : std::string(vrf)}});
}

Result<std::optional<HeldPrefix>> IpamDatabase::prefix_holding_block(std::string_view cidr, std::string_view vrf,
                                                                     std::string_view except_id) {
  auto block = prefix_block(cidr);
  if (!block) return std::unexpected(block.error());
  // The few rows of the block's start and length, found through the key's index, are read in full. No LIKE here:
  // SQLite prepares a statement again whenever a LIKE pattern's parameter is bound anew.
  const auto spellings = block_spellings(*block);
  auto rows = read_rows_cached(
      "SELECT id, prefix_cidr FROM prefixes WHERE ((prefix_cidr >= ?5 AND prefix_cidr < ?6) OR (prefix_cidr >= ?7 "
      "AND prefix_cidr < ?8)) AND vrf = ?1 AND substr(prefix_cidr, instr(prefix_cidr, '/')) = ?2 AND id IS NOT ?3 "
      "ORDER BY prefix_cidr = ?4 DESC, "
      "created_at, id",
      [](const sqlite::Statement& s) {
        return HeldPrefix{s.text(0), s.text(1)};
      },
      vrf, spellings.length, except_id, cidr, spellings.from, spellings.to, spellings.upper_from, spellings.upper_to);
  if (!rows) return std::unexpected(rows.error());
  for (auto& row : *rows) {
    auto held = prefix_block(row.prefix_cidr);
    if (held && *held == *block) return std::optional(std::move(row));
  }
  return std::optional<HeldPrefix>();
}

Result<std::uint64_t> IpamDatabase::count_table(std::string_view table) {
  auto stmt = query(fmt::format("SELECT COUNT(*) FROM {}", table));
  if (!stmt) return std::unexpected(stmt.error());
  auto row = next(*stmt);
  if (!row) return std::unexpected(row.error());
  return static_cast<std::uint64_t>(*row ? stmt->int64(0) : 0);
}

Result<void> IpamDatabase::delete_record(std::string_view table, std::string_view local_type, std::string_view id,
                                         const ErrorKind& missing) {
  auto tx = own_transaction(*this);
  if (!tx) return std::unexpected(tx.error());
  if (auto row = matched_some(execute(fmt::format("DELETE FROM {} WHERE id = ?1", table), id), missing,
                              {{"id", std::string(id)}});
      !row) {
    return row;
  }
  if (auto refs = execute("DELETE FROM external_refs WHERE local_type = ?1 AND local_id = ?2", local_type, id); !refs) {
    return std::unexpected(refs.error());
  }
  if (*tx) {
    if (auto done = (*tx)->commit(); !done) return std::unexpected(sqlite::plain_error(done.error()));
  }
  return {};
}

Result<std::vector<ExternalRefRecord>> IpamDatabase::get_external_refs(std::string_view local_type,
                                                                       std::string_view local_id) {
  auto stmt = query(
      "SELECT id, source_name, external_type, external_id, fingerprint, raw_payload, updated_at FROM external_refs "
      "WHERE local_type = ?1 AND local_id = ?2 ORDER BY source_name ASC, external_type ASC",
      local_type, local_id);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<ExternalRefRecord> refs;
  while (true) {
    auto row = next(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) return refs;
    refs.push_back(ExternalRefRecord{stmt->text(0), stmt->text(1), stmt->text(2), stmt->text(3), stmt->optional_text(4),
                                     parse_stored_json(stmt->optional_text(5)), stmt->text(6)});
  }
}

Result<void> IpamDatabase::upsert_external_ref(std::string_view source_name, std::string_view external_type,
                                               std::string_view external_id, std::string_view local_type,
                                               std::string_view local_id, const std::optional<std::string>& fingerprint,
                                               const json& raw_payload) {
  return upsert_external_ref(source_name, external_type, external_id, local_type, local_id, fingerprint, raw_payload,
                             store_time());
}

std::string IpamDatabase::external_ref_upsert(std::string_view fingerprint) {
  // One statement on the unique (source, type, remote id) index: a binding already there keeps its id and
  // creation time.
  return fmt::format(
      "INSERT INTO external_refs (id, source_name, external_type, external_id, local_type, local_id, fingerprint, "
      "raw_payload, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ({}), ?8, ?9, ?9) "
      "ON CONFLICT (source_name, external_type, external_id) DO UPDATE SET local_type = excluded.local_type, "
      "local_id = excluded.local_id, fingerprint = excluded.fingerprint, raw_payload = excluded.raw_payload, "
      "updated_at = excluded.updated_at",
      fingerprint);
}

Result<void> IpamDatabase::upsert_external_ref(std::string_view source_name, std::string_view external_type,
                                               std::string_view external_id, std::string_view local_type,
                                               std::string_view local_id, const std::optional<std::string>& fingerprint,
                                               const json& raw_payload, std::string_view now) {
  static const std::string statement = external_ref_upsert("?7");
  return upsert_external_ref_by(statement, source_name, external_type, external_id, local_type, local_id, fingerprint,
                                stored_payload_text(raw_payload), now);
}

Result<void> IpamDatabase::upsert_external_ref_by(std::string_view statement, std::string_view source_name,
                                                  std::string_view external_type, std::string_view external_id,
                                                  std::string_view local_type, std::string_view local_id,
                                                  const std::optional<std::string>& fingerprint,
                                                  std::string_view payload, std::string_view now) {
  auto written = execute_cached(statement, new_id(), source_name, external_type, external_id, local_type, local_id,
                                fingerprint, payload, now);
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<void> IpamDatabase::refresh_external_ref(std::string_view source_name, std::string_view external_type,
                                                std::string_view external_id, std::string_view payload,
                                                std::string_view now) {
  auto written = execute_cached(
      "UPDATE external_refs SET raw_payload = ?4, updated_at = ?5 "
      "WHERE source_name = ?1 AND external_type = ?2 AND external_id = ?3 AND raw_payload IS NOT ?4",
      source_name, external_type, external_id, payload, now);
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<std::optional<std::string>> IpamDatabase::find_local_id_by_external_ref(std::string_view source_name,
                                                                               std::string_view external_type,
                                                                               std::string_view external_id) {
  return read_row_cached(
      "SELECT local_id FROM external_refs WHERE source_name = ?1 AND external_type = ?2 AND external_id = ?3",
      [](const sqlite::Statement& s) { return s.text(0); }, source_name, external_type, external_id);
}

Result<void> IpamDatabase::record_sync_run(std::string_view source_name, std::string_view status, std::int64_t added,
                                           std::int64_t updated, std::int64_t conflicts, std::int64_t failed,
                                           std::string_view message) {
  auto inserted = execute(
      "INSERT INTO sync_runs (id, source_name, status, added_count, updated_count, conflict_count, failed_count, "
      "message, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      new_id(), source_name, status, added, updated, conflicts, failed, message, store_time());
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

Result<void> IpamDatabase::record_scan_job(std::string_view prefix_cidr, const IpamScanResponse& response) {
  auto inserted = execute(
      "INSERT INTO scan_jobs (id, prefix_cidr, status, discovered_count, updated_count, failed_count, message, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
      response.job_id, prefix_cidr, response.success ? "completed" : "failed", response.discovered, response.updated,
      response.failed, response.message.message, store_time());
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

std::string stored_payload_text(const json& raw_payload) { return json_text(raw_payload); }

// A stored text is outside input like any other.
json parse_stored_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto value = parse_json(*text);
  return value ? std::move(*value) : json(nullptr);
}

std::vector<ExternalRefRecord> refs_or_none(IpamDatabase& db, std::string_view local_type, std::string_view local_id) {
  auto refs = db.get_external_refs(local_type, local_id);
  return refs ? std::move(*refs) : std::vector<ExternalRefRecord>{};
}

std::string new_id() { return uuid_v4(); }

Result<std::optional<sqlite::Transaction>> own_transaction(IpamDatabase& db, sqlite::Transaction::Mode mode) {
  if (sqlite3_get_autocommit(db.raw().handle()) == 0) return std::optional<sqlite::Transaction>();
  auto begun = sqlite::Transaction::begin(db.raw(), mode);
  if (!begun) return std::unexpected(sqlite::plain_error(begun.error()));
  return std::optional(std::move(*begun));
}

Result<void> commit_with_audit(IpamDatabase& db, sqlite::Transaction& transaction, std::string_view action,
                               const json& detail) {
  if (auto written = db.write_audit_entry(action, detail); !written) return written;
  if (auto committed = transaction.commit(); !committed) return std::unexpected(sqlite::plain_error(committed.error()));
  audit_outbox_may_hold() = true;
  return {};
}

Result<void> IpamDatabase::write_audit_entry(std::string_view action, const json& detail) {
  if (sqlite3_get_autocommit(db_->handle()) != 0) return internal_failure("an audit entry outside its change");
  const auto entry = commercial::prepare_audit("system", action, "ipam", detail);
  auto written = execute(
      "INSERT INTO audit_outbox (entry_key, actor, action, target, detail_json, created_at) VALUES (?, ?, ?, ?, ?, ?)",
      entry.key, entry.actor, entry.action, entry.target, entry.detail_json, entry.created_at);
  if (!written) return std::unexpected(sqlite::plain_error(written.error()));
  return {};
}

std::atomic<bool>& audit_outbox_may_hold() {
  static std::atomic<bool> may_hold{true};
  return may_hold;
}

std::string format_store_time(std::chrono::system_clock::time_point t) {
  const auto second = std::chrono::floor<std::chrono::seconds>(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - second).count();
  const int digits = ns == 0 ? 0 : ns % 1'000'000 == 0 ? 3 : ns % 1'000 == 0 ? 6 : 9;
  // An import stamps thousands of records within one second, so the second's text is kept, not made each time.
  thread_local std::optional<std::pair<decltype(second), std::string>> last;
  if (!last || last->first != second) last.emplace(second, timeutil::rfc3339_utc(second, 0, false));
  constexpr std::string_view kOffset = "+00:00";
  const std::string& whole = last->second;
  std::string text = whole.substr(0, whole.size() - kOffset.size());
  if (digits > 0) {
    char fraction[10] = {'.'};
    for (int i = 9; i > 0; --i, ns /= 10) fraction[i] = static_cast<char>('0' + ns % 10);
    text.append(fraction, static_cast<std::size_t>(digits) + 1);
  }
  return text.append(kOffset);
}

std::string store_time() { return format_store_time(timeutil::now()); }

std::string last_seen_column(std::string_view table, std::string_view local_type) {
  // Store times of one form order as text; '' stands for none, as max() of several values would give NULL. A sync
  // sees only the bindings that existed when it ran: one made later (by a write-back) was not seen by it.
  return fmt::format(
      "CASE WHEN {0}.source_status = 'remote_deleted' THEN {0}.last_seen_at ELSE NULLIF(max(IFNULL({0}.last_seen_at, "
      "''), IFNULL((SELECT max(s.seen_at) FROM external_refs e JOIN sync_sightings s ON s.source_name = "
      "e.source_name AND s.seen_at >= e.created_at WHERE e.local_type = '{1}' AND e.local_id = {0}.id), '')), '') END",
      table, local_type);
}

void to_json(json& j, const ExternalRefRecord& r) {
  j = json{{"id", r.id},
           {"source_name", r.source_name},
           {"external_type", r.external_type},
           {"external_id", r.external_id},
           {"fingerprint", r.fingerprint},
           {"raw_payload", r.raw_payload},
           {"updated_at", r.updated_at}};
}

void to_json(json& j, const IpamScanResponse& r) {
  j = json{{"success", r.success}, {"job_id", r.job_id}, {"discovered", r.discovered},
           {"updated", r.updated}, {"failed", r.failed}, {"message", kinded_line(r.message)}};
}

}  // namespace kalvenor::ipam
