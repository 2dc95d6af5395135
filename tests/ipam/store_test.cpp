// ipam.db itself: the exact schema, the upgrade of older files, the generic record operations, the bindings to
// external objects, the run records and the store time.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <stdexcept>

#include "ipam/ipam.hpp"
#include "ipam/store_fixture.hpp"

namespace kalvenor::ipam::test {
namespace {

// "name type notnull default pk" per column, in declaration order.
std::vector<std::string> columns_of(sqlite::Database& db, const std::string& table) {
  std::vector<std::string> out;
  auto rows = db.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)", table);
  while (rows && rows->step().value_or(false)) {
    out.push_back(rows->text(0) + " " + rows->text(1) + (rows->int64(2) ? " NOT NULL" : "") +
                  (rows->is_null(3) ? "" : " DEFAULT " + rows->text(3)) + (rows->int64(4) ? " PK" : ""));
  }
  return out;
}

// Named indexes: "name UNIQUE? (columns) WHERE?", the last for an index over part of the rows.
std::vector<std::string> named_indexes(sqlite::Database& db) {
  std::vector<std::string> out;
  auto rows = db.query(
      "SELECT m.name, il.\"unique\", (SELECT group_concat(name || CASE WHEN desc THEN ' DESC' ELSE '' END, ', ') "
      "FROM pragma_index_xinfo(m.name) WHERE key = 1), il.partial FROM sqlite_master m "
      "JOIN pragma_index_list(m.tbl_name) il ON il.name = m.name WHERE m.type = 'index' AND m.sql IS NOT NULL "
      "ORDER BY m.name");
  while (rows && rows->step().value_or(false)) {
    out.push_back(rows->text(0) + (rows->int64(1) ? " UNIQUE" : "") + " (" + rows->text(2) + ")" +
                  (rows->int64(3) ? " WHERE" : ""));
  }
  return out;
}

const std::map<std::string, std::vector<std::string>>& expected_tables() {
  static const std::map<std::string, std::vector<std::string>> tables = {
      {"vlan_groups",
       {"id TEXT PK", "name TEXT NOT NULL", "slug TEXT", "description TEXT", "source_status TEXT NOT NULL",
        "review_status TEXT NOT NULL", "last_seen_at TEXT", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"vlans",
       {"id TEXT PK", "vlan_id INTEGER NOT NULL", "name TEXT NOT NULL", "vlan_group_id TEXT", "description TEXT",
        "user_note TEXT", "source_status TEXT NOT NULL", "review_status TEXT NOT NULL", "last_seen_at TEXT",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"prefixes",
       {"id TEXT PK", "prefix_cidr TEXT NOT NULL", "family INTEGER NOT NULL", "description TEXT", "user_note TEXT",
        "source_status TEXT NOT NULL", "review_status TEXT NOT NULL", "last_seen_at TEXT", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "vrf TEXT NOT NULL DEFAULT ''"}},
      {"ip_addresses",
       {"id TEXT PK", "address_cidr TEXT NOT NULL", "host_ip TEXT NOT NULL",
        "is_static_binding INTEGER NOT NULL DEFAULT 0", "mac_address TEXT", "learned_interface TEXT",
        "collector_device_id TEXT", "description TEXT", "user_note TEXT", "status TEXT", "device_id TEXT",
        "source_status TEXT NOT NULL", "review_status TEXT NOT NULL", "discovered_by TEXT", "last_seen_at TEXT",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL", "vrf TEXT NOT NULL DEFAULT ''",
        "mask_unknown INTEGER NOT NULL DEFAULT 0"}},
      {"ip_ranges",
       {"id TEXT PK", "start_ip TEXT NOT NULL", "end_ip TEXT NOT NULL", "description TEXT",
        "source_status TEXT NOT NULL", "review_status TEXT NOT NULL", "last_seen_at TEXT", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL"}},
      {"external_refs",
       {"id TEXT PK", "source_name TEXT NOT NULL", "external_type TEXT NOT NULL", "external_id TEXT NOT NULL",
        "local_type TEXT NOT NULL", "local_id TEXT NOT NULL", "fingerprint TEXT", "raw_payload TEXT",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"scan_jobs",
       {"id TEXT PK", "prefix_cidr TEXT NOT NULL", "status TEXT NOT NULL",
        "discovered_count INTEGER NOT NULL DEFAULT 0", "updated_count INTEGER NOT NULL DEFAULT 0",
        "failed_count INTEGER NOT NULL DEFAULT 0", "message TEXT", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL"}},
      {"terminal_trace_jobs",
       {"id TEXT PK", "query_ip TEXT NOT NULL", "status TEXT NOT NULL", "progress_current INTEGER NOT NULL DEFAULT 0",
        "progress_total INTEGER NOT NULL DEFAULT 0", "progress_message TEXT", "result_json TEXT", "error_message TEXT",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL", "finished_at TEXT"}},
      {"sync_runs",
       {"id TEXT PK", "source_name TEXT NOT NULL", "status TEXT NOT NULL", "added_count INTEGER NOT NULL DEFAULT 0",
        "updated_count INTEGER NOT NULL DEFAULT 0", "conflict_count INTEGER NOT NULL DEFAULT 0",
        "failed_count INTEGER NOT NULL DEFAULT 0", "message TEXT", "created_at TEXT NOT NULL"}},
      {"sync_sightings", {"source_name TEXT PK", "seen_at TEXT NOT NULL"}},
      {"audit_outbox",
       {"entry_key TEXT PK", "actor TEXT NOT NULL", "action TEXT NOT NULL", "target TEXT NOT NULL",
        "detail_json TEXT NOT NULL", "created_at INTEGER NOT NULL"}},
  };
  return tables;
}

const std::vector<std::string> kExpectedIndexes = {
    "idx_external_refs_local (local_type, local_id)",
    "idx_external_refs_unique UNIQUE (source_name, external_type, external_id)",
    "idx_ip_addresses_device (device_id)",
    "idx_ip_addresses_host (host_ip)",
    "idx_ip_ranges_bounds UNIQUE (start_ip, end_ip)",
    "idx_sync_runs_created (created_at DESC)",
    "idx_terminal_trace_jobs_created (created_at DESC)",
    "idx_terminal_trace_jobs_query_ip (query_ip)",
    "idx_vlan_groups_name UNIQUE (name) WHERE",
    "idx_vlans_group (vlan_group_id)",
    "idx_vlans_grouped UNIQUE (vlan_id, name, vlan_group_id)",
    "idx_vlans_vid_name UNIQUE (vlan_id, name) WHERE",
};

std::vector<std::string> table_names(sqlite::Database& db) {
  std::vector<std::string> out;
  auto rows = db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  while (rows && rows->step().value_or(false)) out.push_back(rows->text(0));
  return out;
}

TEST_F(IpamTest, AFreshFileHoldsExactlyTheTablesColumnsAndIndexes) {
  // The data directory does not exist yet: opening creates it.
  auto nested = dir_.path() / "a" / "b";
  paths::set_data_dir_override(nested);
  ok("ipam_get_overview");
  ASSERT_TRUE(std::filesystem::exists(nested / "ipam.db"));
  struct stat info {};
  ASSERT_EQ(::stat((nested / "ipam.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  for (int opening = 0; opening < 2; ++opening) {
    auto db = std::move(*sqlite::Database::open(nested / "ipam.db"));
    std::vector<std::string> names;
    for (const auto& [table, columns] : expected_tables()) {
      names.push_back(table);
      EXPECT_EQ(columns_of(db, table), columns) << table;
    }
    EXPECT_EQ(table_names(db), names);
    EXPECT_EQ(named_indexes(db), kExpectedIndexes);
    // Set up again as after a restart: nothing changes.
    sqlite::release_store_connections();
    ok("ipam_get_overview");
  }
}

TEST_F(IpamTest, AnOlderFileGetsTheMissingColumnsAndItsRowsReadTheDefaults) {
  exec(R"sql(
    CREATE TABLE prefixes (id TEXT PRIMARY KEY, prefix_cidr TEXT NOT NULL UNIQUE, family INTEGER NOT NULL,
      description TEXT, source_status TEXT NOT NULL, review_status TEXT NOT NULL, last_seen_at TEXT,
      created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    CREATE TABLE ip_addresses (id TEXT PRIMARY KEY, address_cidr TEXT NOT NULL UNIQUE, host_ip TEXT NOT NULL,
      description TEXT, status TEXT, device_id TEXT, source_status TEXT NOT NULL, review_status TEXT NOT NULL,
      discovered_by TEXT, last_seen_at TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    CREATE TABLE vlans (id TEXT PRIMARY KEY, vlan_id INTEGER NOT NULL, name TEXT NOT NULL, vlan_group_id TEXT,
      description TEXT, source_status TEXT NOT NULL, review_status TEXT NOT NULL, last_seen_at TEXT,
      created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    CREATE UNIQUE INDEX idx_vlans_vid_name ON vlans(vlan_id, name);
    INSERT INTO vlans VALUES ('v1', 10, 'users', 'g1', NULL, 'synced', 'approved', NULL, 't', 't');
    INSERT INTO prefixes VALUES ('p1', '10.0.0.0/24', 4, 'old', 'synced', 'approved', NULL, 't', 't');
    INSERT INTO ip_addresses VALUES ('a1', '10.0.0.5/24', '10.0.0.5', NULL, NULL, NULL, 'synced', 'approved',
      'netbox', NULL, 't', 't');
  )sql");

  auto listed = ok("ipam_list_prefixes");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["user_note"], nullptr);
  EXPECT_EQ(listed[0]["ip_count"], 1);

  auto db = raw();
  // Added at the end of each table, in the order of the upgrade list; the prefix and address tables are rebuilt
  // whole.
  EXPECT_EQ(columns_of(db, "ip_addresses"), expected_tables().at("ip_addresses"));
  EXPECT_EQ(columns_of(db, "prefixes"), expected_tables().at("prefixes"));
  EXPECT_EQ(columns_of(db, "vlans").back(), "user_note TEXT");
  EXPECT_EQ(text("SELECT is_static_binding || mask_unknown FROM ip_addresses WHERE id = 'a1'"), "00");
  EXPECT_EQ(text("SELECT user_note FROM prefixes WHERE id = 'p1'"), "<null>");
  EXPECT_EQ(table_names(db).size(), 11u);
  // The VLAN key takes the group in: the same number and name fit in another group and once without one.
  EXPECT_EQ(named_indexes(db), kExpectedIndexes);
  ok("ipam_upsert_vlan", {{"input", {{"vlan_id", 10}, {"name", "users"}, {"vlan_group_id", "g2"}}}});
  ok("ipam_upsert_vlan", {{"input", {{"vlan_id", 10}, {"name", "users"}}}});
  EXPECT_EQ(error("ipam_upsert_vlan", {{"input", {{"vlan_id", 10}, {"name", "users"}}}}),
            "已有相同的记录（vlans.vlan_id, vlans.name）");
  EXPECT_EQ(text("SELECT count(*) FROM vlans"), "3");
  // The earlier release opening the file again finds its key of number and name by name and leaves it.
  ASSERT_TRUE(db.exec_script("CREATE UNIQUE INDEX IF NOT EXISTS idx_vlans_vid_name ON vlans(vlan_id, name)"));
  EXPECT_EQ(named_indexes(db), kExpectedIndexes);
  // A file that held the key of ungrouped VLANs under another name gets it under the kept one.
  exec(
      "DROP INDEX idx_vlans_vid_name;"
      "CREATE UNIQUE INDEX idx_vlans_ungrouped ON vlans(vlan_id, name) WHERE vlan_group_id IS NULL;");
  sqlite::release_store_connections();
  EXPECT_EQ(text("SELECT count(*) FROM vlans"), "3");
  ok("ipam_list_vlans");
  EXPECT_EQ(named_indexes(db), kExpectedIndexes);
}

// Earlier releases made every group name unique, under the index name this one keeps, and stored a group sent
// without a name under a made-up one. Opening such a file makes the index one over names only, so the made-up
// names can go and two groups are without a name; an earlier release opening the file again finds its index by
// name and leaves it, and a name given twice is still refused.
TEST_F(IpamTest, AnOlderGroupNamesIndexBecomesOneOverNamesOnly) {
  create_store();
  exec(R"sql(
    DROP INDEX idx_vlan_groups_name;
    CREATE UNIQUE INDEX idx_vlan_groups_name ON vlan_groups(name);
    INSERT INTO vlan_groups VALUES ('g5', 'VLAN 组 5', NULL, 'lab', 'synced', 'approved', NULL, 't', 't');
    INSERT INTO vlan_groups VALUES ('g6', 'VLAN 组 6', NULL, NULL, 'synced', 'approved', NULL, 't', 't');
    INSERT INTO vlan_groups VALUES ('g7', 'core', NULL, NULL, 'local', 'approved', NULL, 't', 't');
    INSERT INTO external_refs VALUES ('r5', 'phpipam', 'vlan_group', '5', 'vlan_group', 'g5',
      '{"name":"VLAN 组 5","slug":null,"description":"lab"}', '{"id":"5","description":"lab"}', 't', 't');
    INSERT INTO external_refs VALUES ('r6', 'phpipam', 'vlan_group', '6', 'vlan_group', 'g6',
      '{"name":"VLAN 组 6","slug":null,"description":null}', '{"id":"6","name":null}', 't', 't');
  )sql");
  EXPECT_EQ(text("SELECT sql FROM sqlite_master WHERE name = 'idx_vlan_groups_name'"),
            "CREATE UNIQUE INDEX idx_vlan_groups_name ON vlan_groups(name)");
  sqlite::release_store_connections();

  EXPECT_EQ(listed("ipam_list_vlan_groups", {"id", "name"}), (std::vector<std::string>{"g5 ", "g6 ", "g7 core"}));
  auto db = raw();
  EXPECT_EQ(named_indexes(db), kExpectedIndexes);
  ASSERT_TRUE(db.exec_script("CREATE UNIQUE INDEX IF NOT EXISTS idx_vlan_groups_name ON vlan_groups(name)"));
  EXPECT_EQ(named_indexes(db), kExpectedIndexes);
  EXPECT_EQ(error("ipam_upsert_vlan_group", {{"input", {{"name", "core"}}}}), "已有相同的记录（vlan_groups.name）");
  // Opened again: nothing left to change.
  sqlite::release_store_connections();
  EXPECT_EQ(listed("ipam_list_vlan_groups", {"id", "name"}), (std::vector<std::string>{"g5 ", "g6 ", "g7 core"}));
  EXPECT_EQ(named_indexes(db), kExpectedIndexes);
}

// An address table of an earlier release, keyed by the address alone, with every column it may hold (one
// optional column already added, the others not yet).
constexpr const char* kEarlierAddressTable = R"sql(
  CREATE TABLE ip_addresses (id TEXT PRIMARY KEY, address_cidr TEXT NOT NULL UNIQUE, host_ip TEXT NOT NULL,
    description TEXT, status TEXT, device_id TEXT, source_status TEXT NOT NULL, review_status TEXT NOT NULL,
    discovered_by TEXT, last_seen_at TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, mac_address TEXT);
  CREATE INDEX idx_ip_addresses_host ON ip_addresses(host_ip);
  INSERT INTO ip_addresses VALUES ('a1', '10.0.0.5/24', '10.0.0.5', 'gateway', 'active', 'd1', 'synced', 'approved',
    'netbox', 't1', 't0', 't1', '00:11:22:33:44:55');
  INSERT INTO ip_addresses VALUES ('a2', '2001:db8::5/64', '2001:db8::5', NULL, NULL, NULL, 'local', 'pending',
    'manual', NULL, 't0', 't0', NULL);
  INSERT INTO external_refs VALUES ('r1', 'netbox', 'ip_address', '7', 'ip_address', 'a1', NULL, NULL, 't0', 't0');
)sql";

// A prefix table of an earlier release, keyed by the prefix alone, its optional column added.
constexpr const char* kEarlierPrefixTable = R"sql(
  CREATE TABLE prefixes (id TEXT PRIMARY KEY, prefix_cidr TEXT NOT NULL UNIQUE, family INTEGER NOT NULL,
    description TEXT, source_status TEXT NOT NULL, review_status TEXT NOT NULL, last_seen_at TEXT,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL, user_note TEXT);
  INSERT INTO prefixes VALUES ('p1', '10.0.0.0/24', 4, 'lan', 'synced', 'approved', 't1', 't0', 't1', 'rack 4');
  INSERT INTO prefixes VALUES ('p2', '2001:db8::/64', 6, NULL, 'local', 'pending', NULL, 't0', 't0', NULL);
  INSERT INTO external_refs VALUES ('r2', 'netbox', 'prefix', '8', 'prefix', 'p1', NULL, NULL, 't0', 't0');
)sql";

// The prefix and address tables are rebuilt with the VRF in their key, in one opening: every row is kept in the
// global table, field by field, with its binding, and the same prefix or address then fits in another VRF but not
// twice in one.
TEST_F(IpamTest, OlderPrefixAndAddressTablesAreKeyedByVrfWithEveryRowInTheGlobalTable) {
  create_store();
  exec(std::string("DROP TABLE ip_addresses; DROP TABLE prefixes;") + kEarlierAddressTable + kEarlierPrefixTable);
  sqlite::release_store_connections();

  EXPECT_EQ(
      listed("ipam_list_prefixes", {"id", "prefix_cidr", "family", "vrf", "description", "user_note", "source_status",
                                    "review_status", "last_seen_at", "created_at", "updated_at", "ip_count"}),
      (std::vector<std::string>{"p1 10.0.0.0/24 4  lan rack 4 synced approved t1 t0 t1 1",
                                "p2 2001:db8::/64 6  null null local pending null t0 t0 1"}));
  EXPECT_EQ(text("SELECT local_id FROM external_refs WHERE id = 'r2'"), "p1");
  ok("ipam_upsert_prefix", {{"input", {{"prefix_cidr", "10.0.0.0/24"}, {"vrf", " VPN-A "}}}});
  EXPECT_EQ(error("ipam_upsert_prefix", {{"input", {{"prefix_cidr", "10.0.0.0/24"}, {"vrf", "VPN-A"}}}}),
            "VRF VPN-A 中已有前缀 10.0.0.0/24 占用同一网段");
  EXPECT_EQ(error("ipam_upsert_prefix", {{"input", {{"prefix_cidr", "10.0.0.0/24"}}}}),
            "VRF 全局 中已有前缀 10.0.0.0/24 占用同一网段");
  ok("ipam_upsert_prefix", {{"input", {{"id", "p1"}, {"prefix_cidr", "10.0.0.0/24"}, {"description", "lan 2"}}}});
  EXPECT_EQ(text("SELECT group_concat(id || ' [' || vrf || '] ' || ifnull(description, '-'), ', ') FROM "
                 "(SELECT * FROM prefixes WHERE family = 4 ORDER BY vrf)"),
            std::string("p1 [] lan 2, ") + text("SELECT id FROM prefixes WHERE vrf = 'VPN-A'") + " [VPN-A] -");

  EXPECT_EQ(listed("ipam_list_ip_addresses", {"id", "address_cidr", "host_ip", "vrf", "description", "status",
                                              "device_id", "mac_address", "is_static_binding", "source_status",
                                              "review_status", "discovered_by", "created_at", "updated_at"}),
            (std::vector<std::string>{
                "a1 10.0.0.5/24 10.0.0.5  gateway active d1 00:11:22:33:44:55 false synced approved netbox t0 t1",
                "a2 2001:db8::5/64 2001:db8::5  null null null null false local pending manual t0 t0"}));
  auto db = raw();
  EXPECT_EQ(columns_of(db, "ip_addresses"), expected_tables().at("ip_addresses"));
  EXPECT_EQ(columns_of(db, "prefixes"), expected_tables().at("prefixes"));
  EXPECT_EQ(named_indexes(db), kExpectedIndexes);
  EXPECT_EQ(table_names(db).size(), 11u);
  EXPECT_EQ(text("SELECT local_id FROM external_refs WHERE id = 'r1'"), "a1");

  ok("ipam_upsert_ip_address", {{"input", {{"address_cidr", "10.0.0.5/24"}, {"vrf", " VPN-A "}}}});
  EXPECT_EQ(error("ipam_upsert_ip_address", {{"input", {{"address_cidr", "10.0.0.5/24"}, {"vrf", "VPN-A"}}}}),
            "已有相同的记录（ip_addresses.address_cidr, ip_addresses.vrf）");
  EXPECT_EQ(error("ipam_upsert_ip_address", {{"input", {{"address_cidr", "10.0.0.5/24"}}}}),
            "已有相同的记录（ip_addresses.address_cidr, ip_addresses.vrf）");
  // An update that names no VRF keeps the record's.
  ok("ipam_upsert_ip_address", {{"input", {{"id", "a1"}, {"address_cidr", "10.0.0.5/24"}, {"description", "gw"}}}});
  EXPECT_EQ(text("SELECT group_concat(id || ' [' || vrf || '] ' || ifnull(description, '-'), ', ') FROM "
                 "(SELECT * FROM ip_addresses WHERE host_ip = '10.0.0.5' ORDER BY vrf)"),
            std::string("a1 [] gw, ") + text("SELECT id FROM ip_addresses WHERE vrf = 'VPN-A'") + " [VPN-A] -");
}

// Prefixes of earlier releases as they were typed, synced and scanned: one IPv6 block spelt three ways in the global
// table and once in BLUE, an IPv4 block with its host bits beside its network, and a text that reads as no block.
constexpr const char* kSpeltPrefixes = R"sql(
  DELETE FROM prefixes; DELETE FROM ip_addresses; DELETE FROM external_refs;
  INSERT INTO prefixes VALUES ('p1', '2001:db8::1/64', 6, 'typed', 'note A', 'local', 'approved', 't4', 't2', 't2', '');
  INSERT INTO prefixes VALUES ('p2', '2001:DB8::/64', 6, NULL, 'note B', 'synced', 'approved', 't5', 't1', 't3', '');
  INSERT INTO prefixes VALUES ('p3', '2001:db8:0:0::/64', 6, 'scanned', 'note B', 'scanned', 'approved', NULL, 't3',
    't6', '');
  INSERT INTO prefixes VALUES ('p4', '2001:db8::1/64', 6, 'blue', NULL, 'local', 'approved', NULL, 't0', 't0', 'BLUE');
  INSERT INTO prefixes VALUES ('p5', '10.0.0.5/24', 4, 'old', 'typo', 'local', 'pending', NULL, 't0', 't0', '');
  INSERT INTO prefixes VALUES ('p6', '10.0.0.0/24', 4, 'lan', NULL, 'synced', 'approved', 't1', 't1', 't1', '');
  INSERT INTO prefixes VALUES ('p7', '2001:db8:1::/48', 6, NULL, NULL, 'local', 'approved', NULL, 't0', 't0', '');
  INSERT INTO prefixes VALUES ('p8', 'bad/99', 4, NULL, NULL, 'local', 'approved', NULL, 't0', 't0', '');
  INSERT INTO ip_addresses (id, address_cidr, host_ip, source_status, review_status, created_at, updated_at, vrf)
    VALUES ('a1', '2001:db8::5/64', '2001:db8::5', 'local', 'approved', 't0', 't0', ''),
           ('a2', '2001:db8::6/64', '2001:db8::6', 'local', 'approved', 't0', 't0', ''),
           ('a3', '2001:db8::5/64', '2001:db8::5', 'local', 'approved', 't0', 't0', 'BLUE'),
           ('a4', '10.0.0.5/24', '10.0.0.5', 'local', 'approved', 't0', 't0', '');
  INSERT INTO external_refs VALUES
    ('r1', 'netbox', 'prefix', '8', 'prefix', 'p2', '{"prefix":"2001:DB8::/64","description":null}', NULL, 't0', 't0'),
    ('r2', 'phpipam', 'prefix', '9', 'prefix', 'p1', '{"prefix":"2001:db8::1/64","description":"typed"}', NULL, 't0',
     't0'),
    ('r3', 'phpipam', 'prefix', '10', 'prefix', 'p5', 'not json', NULL, 't0', 't0'),
    ('r4', 'netbox', 'prefix', '11', 'prefix', 'p4', '{"prefix":"2001:db8::1/64","description":"blue"}', NULL, 't0',
     't0');
)sql";

// Opening such a file changes none of its rows: the spellings of one block stay the records they are, with their
// texts, addresses and bindings. A new spelling of a block is refused in its VRF naming the text it is held under
// (the exact text first, else the oldest), and taken in a VRF that does not hold it; a record of the block is still
// edited as before.
TEST_F(IpamTest, PrefixSpellingsOfOneBlockInAnOlderFileAreKeptAsTheyAre) {
  create_store();
  exec(kSpeltPrefixes);
  const char* kRows =
      "SELECT group_concat(id || ' ' || prefix_cidr || ' ' || vrf || ' ' || updated_at, ', ') FROM "
      "(SELECT * FROM prefixes ORDER BY id)";
  const char* kBindings =
      "SELECT group_concat(id || ' ' || local_id || ' ' || fingerprint, ' | ') FROM "
      "(SELECT * FROM external_refs ORDER BY id)";
  const std::string rows = text(kRows);
  const std::string bindings = text(kBindings);
  sqlite::release_store_connections();
  EXPECT_EQ(listed("ipam_list_prefixes", {"id", "prefix_cidr", "vrf", "ip_count"}),
            (std::vector<std::string>{"p6 10.0.0.0/24  1", "p5 10.0.0.5/24  1", "p2 2001:DB8::/64  2",
                                      "p3 2001:db8:0:0::/64  2", "p7 2001:db8:1::/48  0", "p1 2001:db8::1/64  2",
                                      "p4 2001:db8::1/64 BLUE 1", "p8 bad/99  0"}));
  EXPECT_EQ(text(kRows), rows);
  EXPECT_EQ(text(kBindings), bindings);
  EXPECT_EQ(text("SELECT count(*) FROM ip_addresses"), "4");

  const auto taken = [](const std::string& vrf, const std::string& held) {
    return "VRF " + vrf + " 中已有前缀 " + held + " 占用同一网段";
  };
  EXPECT_EQ(error("ipam_upsert_prefix", {{"input", {{"prefix_cidr", "2001:DB8::7/64"}, {"vrf", "BLUE"}}}}),
            taken("BLUE", "2001:db8::1/64"));
  EXPECT_EQ(error("ipam_upsert_prefix", {{"input", {{"prefix_cidr", "2001:db8::1/64"}}}}),
            taken("全局", "2001:db8::1/64"));
  EXPECT_EQ(error("ipam_upsert_prefix", {{"input", {{"prefix_cidr", "2001:db8::9/64"}}}}),
            taken("全局", "2001:DB8::/64"));
  EXPECT_EQ(error("ipam_upsert_prefix", {{"input", {{"prefix_cidr", "10.0.0.0/24"}}}}), taken("全局", "10.0.0.0/24"));
  EXPECT_EQ(error("ipam_upsert_prefix", {{"input", {{"id", "p7"}, {"prefix_cidr", "2001:db8::/64"}}}}),
            taken("全局", "2001:DB8::/64"));
  EXPECT_EQ(text(kRows), rows);
  // A scan of the block marks the record that holds it seen (the oldest spelling, as no row holds the exact text)
  // and adds none.
  {
    auto db = store();
    ASSERT_TRUE(ensure_scanned_prefix_exists(db, "2001:db8::/64"));
  }
  EXPECT_EQ(text("SELECT group_concat(id || ' ' || source_status, ', ') FROM (SELECT * FROM prefixes WHERE "
                 "updated_at NOT LIKE 't%' ORDER BY id)"),
            "p2 scanned");
  EXPECT_EQ(text("SELECT count(*) FROM prefixes"), "8");
  ok("ipam_upsert_prefix", {{"input", {{"id", "p3"}, {"prefix_cidr", "2001:db8:0:0::/64"}, {"description", "kept"}}}});
  EXPECT_EQ(text("SELECT prefix_cidr || ' ' || description FROM prefixes WHERE id = 'p3'"), "2001:db8::/64 kept");
  ok("ipam_upsert_prefix", {{"input", {{"prefix_cidr", "2001:db8::1/64"}, {"vrf", "RED"}}}});
  EXPECT_EQ(text("SELECT prefix_cidr FROM prefixes WHERE vrf = 'RED'"), "2001:db8::1/64");
  // A block of one address, every octet or group of it given, is found as well.
  for (const std::string host : {"10.9.8.7/32", "2001:db8:1:2:3:4:5:6/128"}) {
    ok("ipam_upsert_prefix", {{"input", {{"prefix_cidr", host}, {"vrf", "RED"}}}});
    EXPECT_EQ(error("ipam_upsert_prefix", {{"input", {{"prefix_cidr", " " + host}, {"vrf", "RED"}}}}),
              taken("RED", host));
  }
}

// An upgrade that fails half-way (the address table's rebuild, after the prefix table's) leaves the file as it
// was: the old keys, the old columns, every row of both tables.
TEST_F(IpamTest, AFailedUpgradeLeavesTheOlderFileWhole) {
  create_store();
  exec(std::string("DROP TABLE ip_addresses; DROP TABLE prefixes;") + kEarlierAddressTable + kEarlierPrefixTable +
       "CREATE TABLE ip_addresses_keyed (stale INTEGER);");
  sqlite::release_store_connections();
  // A schema SQLite cannot bring forward is a fault of the program: said by SQLite's code, its words in the log.
  EXPECT_EQ(error("ipam_list_ip_addresses"), "数据库内部错误（SQLite 错误 1）");
  auto db = raw();
  const auto columns = columns_of(db, "ip_addresses");
  EXPECT_EQ(columns.back(), "mac_address TEXT");
  EXPECT_EQ(columns.size(), 13u);
  EXPECT_EQ(columns_of(db, "prefixes").back(), "user_note TEXT");
  EXPECT_EQ(text("SELECT group_concat(id, ',') FROM ip_addresses"), "a1,a2");
  EXPECT_EQ(text("SELECT group_concat(id, ',') FROM prefixes"), "p1,p2");
}

TEST_F(IpamTest, ExistsCountsAndIdsAreTableBound) {
  auto db = store();
  ASSERT_TRUE(
      db.execute("INSERT INTO vlan_groups (id, name, source_status, review_status, created_at, updated_at) "
                 "VALUES ('g1', 'core', 'local', 'approved', 't', 't')"));
  EXPECT_TRUE(db.exists("vlan_groups", "g1").value());
  EXPECT_FALSE(db.exists("prefixes", "g1").value());
  EXPECT_FALSE(db.exists("vlan_groups", "g1' OR '1'='1").value());
  EXPECT_EQ(db.count_table("vlan_groups").value(), 1u);
  EXPECT_EQ(db.count_table("vlans").value(), 0u);
  EXPECT_TRUE(
      std::regex_match(new_id(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

// A cached statement starts every use afresh however the use before it ended (a row's reader that threw), and a
// value SQLite refuses to bind fails the use instead of running the statement with the values before it.
TEST_F(IpamTest, CachedStatementsStartEveryUseAfresh) {
  auto db = store();
  ASSERT_TRUE(
      db.execute("INSERT INTO vlan_groups (id, name, source_status, review_status, created_at, updated_at) VALUES "
                 "('g1', 'core', 'local', 'approved', 't', 't'), ('g2', 'edge', 'local', 'approved', 't', 't'), "
                 "('g3', 'lab', 'local', 'approved', 't', 't')"));
  const char* kNames = "SELECT name FROM vlan_groups WHERE id >= ?1 ORDER BY id";
  const auto name = [](const sqlite::Statement& s) { return s.text(0); };
  const auto refuse = [](const sqlite::Statement&) -> std::string { throw std::runtime_error("reader failed"); };

  EXPECT_THROW((void)db.read_rows_cached(kNames, refuse, "g1"), std::runtime_error);
  EXPECT_EQ(db.read_rows_cached(kNames, name, "g3").value(), std::vector<std::string>{"lab"});
  EXPECT_THROW((void)db.read_row_cached(kNames, refuse, "g1"), std::runtime_error);
  EXPECT_EQ(db.read_row_cached(kNames, name, "g3").value(), std::optional<std::string>("lab"));

  const char* kRename = "UPDATE vlan_groups SET name = ?1 WHERE id = ?2";
  EXPECT_FALSE(db.execute_cached(kRename, "renamed", "g1", "a third value"));
  EXPECT_FALSE(db.read_rows_cached(kNames, name, "g1", "a second value"));
  EXPECT_FALSE(db.read_row_cached(kNames, name, "g1", "a second value"));
  EXPECT_EQ(db.execute_cached(kRename, "core-1", "g1").value(), 1);
  EXPECT_EQ(db.read_rows_cached(kNames, name, "g1").value(), (std::vector<std::string>{"core-1", "edge", "lab"}));
}

// The look-up of a prefix's block, run for every prefix a batch writes, is prepared once per handle however many
// blocks it is asked about.
TEST_F(IpamTest, TheBlockLookUpIsPreparedOncePerHandle) {
  for (const std::string cidr : {"10.0.0.0/24", "10.1.0.0/16", "2001:db8::/48", "2001:db8::/64"}) {
    ok("ipam_upsert_prefix", {{"input", {{"prefix_cidr", cidr}}}});
  }
  auto db = store();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"10.0.0.7/24", "10.0.0.0/24"},         {"10.1.2.3/16", "10.1.0.0/16"},      {"10.0.0.0/16", ""},
      {"2001:db8:0:1::/48", "2001:db8::/48"}, {"2001:db8::5/64", "2001:db8::/64"}, {"2001:db8::/56", ""},
  };
  for (const auto& [cidr, held] : cases) {
    auto found = db.prefix_holding_block(cidr, "", "");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found ? (*found)->prefix_cidr : "", held) << cidr;
  }
  int reprepared = 0;
  sqlite3* handle = db.raw().handle();
  for (auto* stmt = sqlite3_next_stmt(handle, nullptr); stmt; stmt = sqlite3_next_stmt(handle, stmt)) {
    reprepared += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  }
  EXPECT_EQ(reprepared, 0);
}

TEST(StoreTime, UtcWithOffsetAndOnlyTheFractionDigitsNeeded) {
  const timeutil::TimePoint second(std::chrono::seconds(1772352930));
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {std::chrono::nanoseconds(0), "2026-03-01T08:15:30+00:00"},
      {std::chrono::milliseconds(120), "2026-03-01T08:15:30.120+00:00"},
      {std::chrono::microseconds(123456), "2026-03-01T08:15:30.123456+00:00"},
      {std::chrono::microseconds(1000), "2026-03-01T08:15:30.001+00:00"},
      {std::chrono::microseconds(1), "2026-03-01T08:15:30.000001+00:00"},
      {std::chrono::nanoseconds(7), "2026-03-01T08:15:30.000000007+00:00"},
  };
  for (const auto& [offset, expected] : cases) {
    EXPECT_EQ(format_store_time(second + std::chrono::duration_cast<timeutil::TimePoint::duration>(offset)), expected);
  }
  // Another second after one already written, and back.
  EXPECT_EQ(format_store_time(second + std::chrono::hours(24) + std::chrono::milliseconds(5)),
            "2026-03-02T08:15:30.005+00:00");
  EXPECT_EQ(format_store_time(second - std::chrono::seconds(1)), "2026-03-01T08:15:29+00:00");
}

// Bindings: ordered by source, then type; a known remote object keeps its row and may move.
TEST_F(IpamTest, BindingsAreOrderedRefreshedInPlaceAndMoved) {
  auto db = store();
  ASSERT_TRUE(db.upsert_external_ref("phpipam", "subnet", "7", "prefix", "p1", std::nullopt, json{{"id", 7}}));
  ASSERT_TRUE(db.upsert_external_ref("netbox", "prefix", "42", "prefix", "p1", "fp-1",
                                     json{{"b", 1}, {"a", json::array({1, 2})}}));
  ASSERT_TRUE(db.upsert_external_ref("netbox", "aggregate", "9", "prefix", "p1", std::nullopt, nullptr));
  ASSERT_TRUE(db.upsert_external_ref("netbox", "prefix", "43", "prefix", "p2", std::nullopt, json::object()));

  auto refs = db.get_external_refs("prefix", "p1").value();
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].source_name + "/" + refs[0].external_type, "netbox/aggregate");
  EXPECT_EQ(refs[1].source_name + "/" + refs[1].external_type, "netbox/prefix");
  EXPECT_EQ(refs[2].source_name + "/" + refs[2].external_type, "phpipam/subnet");
  EXPECT_EQ(refs[1].fingerprint, "fp-1");
  EXPECT_EQ(refs[1].raw_payload, (json{{"a", {1, 2}}, {"b", 1}}));
  EXPECT_EQ(refs[0].raw_payload, nullptr);
  EXPECT_EQ(refs[1].updated_at, "2026-03-01T08:15:30.123456+00:00");
  EXPECT_EQ(text("SELECT raw_payload FROM external_refs WHERE external_id = '42'"), R"({"a":[1,2],"b":1})");

  const std::string row_id = refs[1].id;
  advance(1000);
  ASSERT_TRUE(db.upsert_external_ref("netbox", "prefix", "42", "ip_address", "a9", std::nullopt, json{{"v", 2}}));
  EXPECT_EQ(db.find_local_id_by_external_ref("netbox", "prefix", "42").value(), "a9");
  EXPECT_EQ(db.get_external_refs("prefix", "p1").value().size(), 2u);
  auto moved = db.get_external_refs("ip_address", "a9").value();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].id, row_id);
  EXPECT_EQ(moved[0].fingerprint, std::nullopt);
  EXPECT_EQ(moved[0].raw_payload, (json{{"v", 2}}));
  EXPECT_EQ(moved[0].updated_at, "2026-03-01T08:15:31.123456+00:00");
  EXPECT_EQ(text("SELECT created_at FROM external_refs WHERE external_id = '42'"), "2026-03-01T08:15:30.123456+00:00");
  EXPECT_EQ(db.find_local_id_by_external_ref("netbox", "prefix", "404").value(), std::nullopt);
}

TEST_F(IpamTest, StoredPayloadsThatAreNotJsonOrTooDeepReadAsNull) {
  auto db = store();
  ASSERT_TRUE(db.upsert_external_ref("netbox", "prefix", "1", "prefix", "p1", std::nullopt, json{{"ok", true}}));
  ASSERT_TRUE(db.upsert_external_ref("netbox", "prefix", "2", "prefix", "p1", std::nullopt, json{{"ok", true}}));
  ASSERT_TRUE(db.upsert_external_ref("netbox", "prefix", "3", "prefix", "p1", std::nullopt, json{{"ok", true}}));
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  ASSERT_TRUE(db.execute("UPDATE external_refs SET raw_payload = '{not json' WHERE external_id = '1'"));
  ASSERT_TRUE(db.execute("UPDATE external_refs SET raw_payload = ?1 WHERE external_id = '2'", deep));
  auto refs = db.get_external_refs("prefix", "p1").value();
  ASSERT_EQ(refs.size(), 3u);
  std::map<std::string, json> by_id;
  for (const auto& r : refs) by_id[r.external_id] = r.raw_payload;
  EXPECT_EQ(by_id["1"], nullptr);
  EXPECT_EQ(by_id["2"], nullptr);
  EXPECT_EQ(by_id["3"], (json{{"ok", true}}));
}

TEST_F(IpamTest, DeleteRecordRemovesTheRowAndOnlyItsBindingsOrNothingAtAll) {
  ok("ipam_upsert_prefix", {{"input", {{"id", "p1"}, {"prefix_cidr", "10.0.0.0/24"}}}});
  {
    auto db = store();
    ASSERT_TRUE(db.upsert_external_ref("netbox", "prefix", "1", "prefix", "p1", std::nullopt, json::object()));
    ASSERT_TRUE(db.upsert_external_ref("phpipam", "subnet", "1", "prefix", "p1", std::nullopt, json::object()));
    ASSERT_TRUE(db.upsert_external_ref("netbox", "ip", "1", "ip_address", "p1", std::nullopt, json::object()));
  }
  // An id that is not stored is refused, touches no binding and leaves no audit entry.
  EXPECT_EQ(error("ipam_delete_prefix", {{"id", "missing"}}), "前缀 missing 不存在");
  EXPECT_EQ(text("SELECT COUNT(*) FROM external_refs"), "3");
  EXPECT_TRUE(audit_of("ipam.prefix_deleted").empty());

  // When the bindings cannot be removed, the record stays too.
  exec("CREATE TRIGGER keep_refs BEFORE DELETE ON external_refs BEGIN SELECT RAISE(ABORT, 'bindings locked'); END");
  EXPECT_EQ(error("ipam_delete_prefix", {{"id", "p1"}}), "数据不满足数据库的约束");
  EXPECT_EQ(text("SELECT COUNT(*) FROM prefixes"), "1");
  EXPECT_TRUE(audit_of("ipam.prefix_deleted").empty());
  exec("DROP TRIGGER keep_refs");

  EXPECT_EQ(ok("ipam_delete_prefix", {{"id", "p1"}}), nullptr);
  EXPECT_EQ(text("SELECT COUNT(*) FROM prefixes"), "0");
  auto db = store();
  EXPECT_EQ(db.find_local_id_by_external_ref("netbox", "prefix", "1").value(), std::nullopt);
  EXPECT_EQ(db.find_local_id_by_external_ref("phpipam", "subnet", "1").value(), std::nullopt);
  EXPECT_EQ(db.find_local_id_by_external_ref("netbox", "ip", "1").value(), "p1");
}

TEST_F(IpamTest, RunRecordsAreWrittenOnceEach) {
  auto db = store();
  ASSERT_TRUE(db.record_sync_run("netbox", "completed", 3, 2, 1, 0, ""));
  IpamScanResponse scan{true, "job-1", 3, 1, 0, "扫描完成：新增 3 条，更新 1 条，失败 0 条"};
  ASSERT_TRUE(db.record_scan_job("10.0.0.0/24", scan));
  EXPECT_EQ(text("SELECT source_name || ' ' || status || ' ' || added_count || updated_count || conflict_count || "
                 "failed_count || ' [' || message || '] ' || created_at FROM sync_runs"),
            "netbox completed 3210 [] 2026-03-01T08:15:30.123456+00:00");
  EXPECT_EQ(text("SELECT id || ' ' || prefix_cidr || ' ' || status || ' ' || discovered_count || updated_count || "
                 "failed_count || ' ' || message || ' ' || (created_at = updated_at) FROM scan_jobs"),
            "job-1 10.0.0.0/24 completed 310 扫描完成：新增 3 条，更新 1 条，失败 0 条 1");
  scan.success = false;
  EXPECT_EQ(db.record_scan_job("10.0.0.0/24", scan).error().message, "已有相同的记录（scan_jobs.id）");
  scan.job_id = "job-2";
  ASSERT_TRUE(db.record_scan_job("10.0.0.0/24", scan));
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = 'job-2'"), "failed");
}

}  // namespace
}  // namespace kalvenor::ipam::test
