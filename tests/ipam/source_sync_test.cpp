// ipam_sync_sources end to end: the command against both fakes on a real ipam.db, which sources run and in
// which order, skips, sync runs, the audit entry and the permission.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "ipam/sources.hpp"
#include "ipam/store_fixture.hpp"
#include "peers/source_http/source_peer.hpp"
#include "platform/runtime.hpp"
#include "platform/sqlite.hpp"
#include "platform/sqlite_unwaited.hpp"
#include "support/captured_output.hpp"
#include "support/corpus.hpp"
#include "support/kinded_lines.hpp"

namespace kalvenor::ipam::test {
namespace {

using kalvenor::test::kinds;
using kalvenor::test::SourcePeer;
using kalvenor::test::texts;

class SourceSyncTest : public IpamTest {
 protected:
  static void SetUpTestSuite() {
    netbox_ = SourcePeer::start(SourcePeer::Kind::NetBox).release();
    phpipam_ = SourcePeer::start(SourcePeer::Kind::PhpIpam).release();
  }
  static void TearDownTestSuite() {
    delete netbox_;
    delete phpipam_;
    netbox_ = phpipam_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(netbox_, nullptr);
    ASSERT_NE(phpipam_, nullptr);
  }

  static json config(const std::string& netbox_scenario = "", const std::string& phpipam_scenario = "") {
    return {{"netbox",
             {{"url", netbox_->base(netbox_scenario)},
              {"token", "0123456789abcdef0123456789abcdef01234567"},
              {"enabled", true}}},
            {"phpipam",
             {{"url", phpipam_->base(phpipam_scenario)},
              {"app_id", "kalv"},
              {"token", ""},
              {"username", "ipam-reader"},
              {"password", "S3cret pass"},
              {"auth_mode", "user_token"},
              {"enabled", true}}}};
  }
  json sync(const json& request) { return ok("ipam_sync_sources", {{"request", request}}); }
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    auto db = raw();
    auto rows = db.query(
        "SELECT source_name, status, added_count, updated_count, conflict_count, failed_count, "
        "message FROM sync_runs ORDER BY rowid");
    while (rows && rows->step().value_or(false)) {
      out.push_back(fmt::format("{} {} {} {} {} {} {}", rows->text(0), rows->text(1), rows->int64(2), rows->int64(3),
                                rows->int64(4), rows->int64(5), rows->text(6)));
    }
    return out;
  }

  static inline SourcePeer* netbox_ = nullptr;
  static inline SourcePeer* phpipam_ = nullptr;
};

TEST_F(SourceSyncTest, ImportsBothSourcesNetBoxFirst) {
  auto answer = sync(
      {{"sources", {"phpipam", "NetBox"}},
       {"config", config()},
       {"device_links", json::array({{{"id", "dev-gw"}, {"ip", " 10.20.1.1 "}}, {{"id", "dev-x"}, {"ip", "  "}}})}});
  EXPECT_EQ(answer["success"], true);
  // NetBox 11; phpIPAM 9 (the folder is skipped). VLAN 120 "Users" is in NetBox's group Campus and in phpIPAM's
  // domain default: a record in each group, not one record pulled between them.
  EXPECT_EQ(answer["added"], 20);
  EXPECT_EQ(answer["updated"], 0);
  EXPECT_EQ(answer["failed"], 0);
  const auto messages = texts(answer["messages"]);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "NetBox IP 拉取 3 条");
  EXPECT_EQ(kinds(answer["messages"]), "ipam.netboxFetched | ipam.netboxDone | ipam.phpipamDone");
  EXPECT_EQ(answer["messages"][0]["params"], (json{{"count", "3"}}));
  EXPECT_EQ(runs(),
            (std::vector<std::string>{
                "netbox completed 11 0 0 0 NetBox IP 拉取 3 条 | NetBox 同步完成",
                "phpipam completed 9 0 0 0 phpIPAM 同步完成（范围同步依赖外部系统能力，v1.0.4 暂不自动导入范围）"}));
  EXPECT_EQ(text("SELECT device_id FROM ip_addresses WHERE host_ip = '10.20.1.1'"), "dev-gw");
  // Each source's merge and its audit entry are one commit.
  auto audit = audit_of("ipam.sources_synced");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].actor, "alice");
  EXPECT_EQ(audit[0].detail,
            (json{{"source", "netbox"}, {"added", 11}, {"updated", 0}, {"conflicts", 0}, {"failed", 0}}));
  EXPECT_EQ(audit[1].detail,
            (json{{"source", "phpipam"}, {"added", 9}, {"updated", 0}, {"conflicts", 0}, {"failed", 0}}));

  // Again with nothing changed on either side: everything is bound and nothing counts as updated. No record or
  // binding row is written (every column of them as it was, each row's place too); each source's one sighting row
  // tells that every record was seen, as every list reads it.
  const auto stored = [&] {
    std::vector<std::string> tables;
    for (const std::string table : {"vlan_groups", "vlans", "prefixes", "ip_addresses", "external_refs"}) {
      const std::string columns = text(
          "SELECT group_concat('quote(' || name || ')', ' || ''|'' || ') FROM "
          "pragma_table_info('" +
          table + "')");
      tables.push_back(text("SELECT group_concat(line, char(10)) FROM (SELECT rowid || '|' || " + columns +
                            " AS line FROM " + table + " ORDER BY rowid)"));
    }
    return tables;
  };
  const auto seen_in_lists = [&] {
    std::set<std::string> seen;
    for (const auto* list :
         {"ipam_list_vlan_groups", "ipam_list_vlans", "ipam_list_prefixes", "ipam_list_ip_addresses"}) {
      for (const auto& record : ok(list)) seen.insert(record["last_seen_at"].get<std::string>());
    }
    return seen;
  };
  const auto rows_before = stored();
  ASSERT_EQ(rows_before.size(), 5u);
  const std::string sighting_before = text("SELECT max(seen_at) FROM sync_sightings");
  EXPECT_EQ(seen_in_lists().count(sighting_before), 1u);
  advance(1000);
  answer = sync({{"config", config()}});
  EXPECT_EQ(answer["added"], 0);
  EXPECT_EQ(answer["updated"], 0);
  EXPECT_EQ(answer["conflicts"], 0);
  EXPECT_EQ(answer["failed"], 0);
  EXPECT_EQ(stored(), rows_before);
  EXPECT_EQ(text("SELECT group_concat(source_name || ' ' || (seen_at > '" + sighting_before +
                 "'), ', ') FROM (SELECT * FROM sync_sightings ORDER BY 1)"),
            "netbox 1, phpipam 1");
  // Every record is bound to a source that was read just now: each list says it was seen then.
  const auto seen = seen_in_lists();
  EXPECT_EQ(seen, (std::set<std::string>{text("SELECT seen_at FROM sync_sightings WHERE source_name = 'netbox'"),
                                         text("SELECT seen_at FROM sync_sightings WHERE source_name = 'phpipam'")}));
  const std::string bindings =
      "SELECT group_concat(updated_at || fingerprint || raw_payload) FROM (SELECT * FROM external_refs ORDER BY id)";
  const std::string changed =
      "SELECT group_concat(updated_at) FROM (SELECT updated_at FROM vlan_groups UNION ALL SELECT updated_at FROM vlans "
      "UNION ALL SELECT updated_at FROM prefixes UNION ALL SELECT updated_at FROM ip_addresses ORDER BY 1)";
  const std::string bindings_before = text(bindings);
  const std::string changed_before = text(changed);

  // The same objects written with their keys in another order and indented are the same objects: nothing is
  // written but the sighting.
  advance(1000);
  answer = sync({{"config", config("reshaped", "reshaped")}});
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["added"], 0);
  EXPECT_EQ(answer["updated"], 0);
  EXPECT_EQ(answer["conflicts"], 0);
  EXPECT_EQ(answer["failed"], 0);
  EXPECT_EQ(text(bindings), bindings_before);
  EXPECT_EQ(text(changed), changed_before);
}

// Page bodies recorded from a real NetBox server: integer status values, nested VRF and site objects, and the same
// address twice in the global table (10.15.22.2/31 and 169.254.1.1/31), which stays one record bound to both:
// the second of each is counted as skipped, and a run again updates nothing.
TEST_F(SourceSyncTest, ImportsRecordedNetBoxBodies) {
  KALVENOR_REQUIRE_CORPUS(KALVENOR_NETBOX_RECORDED);
  auto recorded = SourcePeer::start(SourcePeer::Kind::NetBox, {"--recorded", KALVENOR_NETBOX_RECORDED});
  ASSERT_NE(recorded, nullptr);
  json settings = config();
  settings["netbox"]["url"] = recorded->base();
  auto answer = sync({{"sources", {"netbox"}}, {"config", settings}});
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["failed"], 0);
  EXPECT_EQ(answer["skipped"], 2);
  EXPECT_EQ(answer["added"], 22);  // 1 group, 3 VLANs, 2 prefixes, 16 distinct addresses of 18
  EXPECT_EQ(text("SELECT count(*) FROM external_refs WHERE external_type = 'ip_address'"), "18");
  EXPECT_EQ(text("SELECT count(DISTINCT local_id) FROM external_refs WHERE external_id IN ('13', '17')"), "1");
  EXPECT_EQ(text("SELECT status || ' ' || source_status FROM ip_addresses WHERE address_cidr = '10.0.254.1/24'"),
            "1 synced");
  // Their containing prefix, read back through the list command.
  std::map<std::string, std::string> parents;
  for (const auto& ip : ok("ipam_list_ip_addresses", json::object())) {
    parents[ip["address_cidr"].get<std::string>()] =
        ip["prefix_cidr"].is_null() ? "-" : ip["prefix_cidr"].get<std::string>();
  }
  EXPECT_EQ(parents["10.0.255.1/32"], "10.0.255.0/24");
  EXPECT_EQ(parents["10.15.20.1/31"], "-");

  answer = sync({{"sources", {"netbox"}}, {"config", settings}});
  EXPECT_EQ(answer["added"], 0);
  EXPECT_EQ(answer["updated"], 0);
  EXPECT_EQ(answer["conflicts"], 0);
}

TEST_F(SourceSyncTest, SourceSetsAndSkips) {
  json netbox_off = config();
  netbox_off["netbox"]["enabled"] = false;
  json blank_token = config();
  blank_token["netbox"]["token"] = "   ";
  json app_code_without_token = config();
  app_code_without_token["phpipam"]["auth_mode"] = "ssl_app_code_token";
  struct Case {
    json request;
    std::vector<std::string> messages;
    std::string kinds;
    std::size_t runs;
  };
  const std::vector<Case> cases{
      {{{"sources", json::array()}, {"config", config()}}, {}, "", 0},
      {{{"sources", {" netbox", "other"}}, {"config", config()}}, {}, "", 0},
      {{{"sources", {"netbox"}}, {"config", {{"netbox", nullptr}}}},
       {"NetBox 已跳过：未启用或配置不完整"},
       "ipam.netboxSkipped",
       0},
      {{{"sources", {"phpipam"}}, {"config", app_code_without_token}},
       {"phpIPAM 已跳过：未启用或配置不完整"},
       "ipam.phpipamSkipped",
       0},
      {{{"sources", {"netbox"}}, {"config", netbox_off}},
       {"NetBox 已跳过：未启用或配置不完整"},
       "ipam.netboxSkipped",
       0},
  };
  for (const auto& c : cases) {
    auto answer = sync(c.request);
    EXPECT_EQ(answer["success"], true) << c.request.dump();
    EXPECT_EQ(texts(answer["messages"]), c.messages) << c.request.dump();
    EXPECT_EQ(kinds(answer["messages"]), c.kinds) << c.request.dump();
    EXPECT_EQ(runs().size(), c.runs) << c.request.dump();
  }
  // Every sync leaves its entry: one that ran no source, one with nothing counted.
  const auto audit = audit_of("ipam.sources_synced");
  ASSERT_EQ(audit.size(), cases.size());
  for (const auto& entry : audit) {
    EXPECT_EQ(entry.detail, (json{{"added", 0}, {"updated", 0}, {"conflicts", 0}, {"failed", 0}}));
  }

  // A blank NetBox token is tried (and refused by the server).
  auto answer = sync({{"sources", {"netbox"}}, {"config", blank_token}});
  EXPECT_EQ(answer["failed"], 1);
  EXPECT_TRUE(answer["messages"][0]["text"].get<std::string>().starts_with(
      "NetBox 同步失败: NetBox 返回错误状态: 403 Forbidden"));
  // The server's refusal is quoted with its own kind, for the page to word it in its language, and its answer's
  // preview and its Content-Type as the server's own words.
  EXPECT_EQ(kinds(answer["messages"]),
            "ipam.sourceFailed(reason: ipam.badStatus(preview: ipam.answerPreview)(type: ipam.contentType))");
  EXPECT_EQ(answer["messages"][0]["params"]["source"], "NetBox");
  EXPECT_EQ(answer["messages"][0]["causes"]["reason"]["params"]["status"], "403 Forbidden");
}

TEST_F(SourceSyncTest, AFailedNetBoxFetchStillRunsPhpIpam) {
  auto answer = sync({{"config", config("status-500")}});
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["failed"], 1);
  EXPECT_EQ(answer["added"], 9);
  const auto recorded = runs();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(recorded[0].starts_with("netbox failed 0 0 0 1 NetBox 同步失败: NetBox 返回错误状态: 500"))
      << recorded[0];
  EXPECT_TRUE(recorded[1].starts_with("phpipam completed 9 0 0 0")) << recorded[1];
  // No secret in any message or run.
  for (const auto& line : recorded) EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
  const auto audit = audit_of("ipam.sources_synced");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].detail,
            (json{{"source", "netbox"}, {"added", 0}, {"updated", 0}, {"conflicts", 0}, {"failed", 1}}));
  EXPECT_EQ(audit[1].detail,
            (json{{"source", "phpipam"}, {"added", 9}, {"updated", 0}, {"conflicts", 0}, {"failed", 0}}));
}

// A sync whose audit entry cannot be written fails and stores nothing, for either source, for a failed fetch's
// record and for a sync that ran no source; once the entry can be written the same sync stores everything with its
// entries.
TEST_F(SourceSyncTest, ASyncWhoseAuditEntryCannotBeWrittenStoresNothing) {
  create_store();
  exec("CREATE TRIGGER refuse_entry BEFORE INSERT ON audit_outbox BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string stored =
      "SELECT (SELECT count(*) FROM vlan_groups) + (SELECT count(*) FROM vlans) + (SELECT count(*) FROM prefixes) + "
      "(SELECT count(*) FROM ip_addresses) + (SELECT count(*) FROM external_refs) + (SELECT count(*) FROM sync_runs)";
  for (const json& request :
       {json{{"sources", {"netbox"}}, {"config", config()}}, json{{"sources", {"phpipam"}}, {"config", config()}},
        json{{"sources", {"netbox"}}, {"config", config("status-500")}},
        json{{"sources", json::array()}, {"config", config()}}}) {
    EXPECT_FALSE(call("ipam_sync_sources", {{"request", request}})) << request.dump();
    EXPECT_EQ(text(stored), "0") << request.dump();
  }
  exec("DROP TRIGGER refuse_entry");
  EXPECT_EQ(sync({{"config", config()}})["added"], 20);
  EXPECT_EQ(audit_of("ipam.sources_synced").size(), 2u);
}

// The pages are merged as they arrive; a fetch that fails after some were merged (here the address pages answer
// 500 once the other collections are merged) stores nothing of them and is recorded as a failed run.
TEST_F(SourceSyncTest, ANetBoxFetchFailingLateStoresNothing) {
  auto answer = sync({{"sources", {"netbox"}}, {"config", config("late-500")}});
  EXPECT_EQ(answer["failed"], 1);
  EXPECT_EQ(answer["added"], 0);
  const auto recorded = runs();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(
      recorded[0].starts_with("netbox failed 0 0 0 1 NetBox 同步失败: NetBox 返回错误状态: 500 Internal Server "
                              "Error，URL: " +
                              netbox_->base("late-500") + "/api/ipam/ip-addresses/"))
      << recorded[0];
  EXPECT_EQ(text("SELECT (SELECT count(*) FROM vlan_groups) + (SELECT count(*) FROM vlans) + "
                 "(SELECT count(*) FROM prefixes) + (SELECT count(*) FROM ip_addresses) + "
                 "(SELECT count(*) FROM external_refs)"),
            "0");
}

// A phpIPAM answer that fails (cut, not JSON, nested past the bound, an HTML error page, the server's refusal, a
// table answering another's empty-table error) fails the run with nothing stored, whichever controller it hits: the
// first one read, or ("late-") only the addresses, read last and one object at a time after every other table came.
TEST_F(SourceSyncTest, AFailedPhpIpamReadStoresNothing) {
  for (const char* scenario :
       {"cut", "non-json", "deep", "html-403", "envelope-refused", "swapped-empty", "late-cut", "late-non-json",
        "late-deep", "late-html-403", "late-envelope-refused", "late-false-after-data"}) {
    auto answer = sync({{"sources", {"phpipam"}}, {"config", config("", scenario)}});
    EXPECT_EQ(answer["success"], false) << scenario;
    EXPECT_EQ(answer["failed"], 1) << scenario;
    EXPECT_EQ(answer["added"], 0) << scenario;
    EXPECT_TRUE(runs().back().starts_with("phpipam failed 0 0 0 1 ")) << scenario << ": " << runs().back();
    // A failure quoting its URL names the addresses' (the server's own refusals quote only its message).
    if (std::string_view(scenario).starts_with("late-") && runs().back().find("URL") != std::string::npos) {
      EXPECT_NE(runs().back().find("/addresses/"), std::string::npos) << scenario << ": " << runs().back();
    }
    EXPECT_EQ(text("SELECT (SELECT count(*) FROM vlan_groups) + (SELECT count(*) FROM vlans) + "
                   "(SELECT count(*) FROM prefixes) + (SELECT count(*) FROM ip_addresses) + "
                   "(SELECT count(*) FROM external_refs)"),
              "0")
        << scenario;
  }
}

// An address made or deleted while the pages are read moves NetBox's count: what was received is merged, and the
// summary says so.
TEST_F(SourceSyncTest, ACountThatMovedWhilePagingIsMergedAndSaid) {
  auto answer = sync({{"sources", {"netbox"}}, {"config", config("count-off")}});
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["failed"], 0);
  EXPECT_EQ(answer["messages"].back()["kind"], "ipam.pagesMoved");
  EXPECT_EQ(answer["messages"].back()["params"],
            (json{{"collection", "ip-addresses"}, {"expected", "4"}, {"fetched", "3"}}));
  EXPECT_EQ(answer["messages"].back()["text"],
            "NetBox ip-addresses 在分页期间有变动：首页报告 4 条，实际拉取 3 "
            "条；已按实际拉取的对象合并，本次不据此判定远端删除");
  EXPECT_EQ(text("SELECT count(*) FROM ip_addresses"), "3");
}

// A large import answers without copying its write-ahead log back into ipam.db; a task of its own does that
// afterwards, and the connection, back in the pool, checkpoints by itself again.
TEST_F(SourceSyncTest, ALargeImportsLogIsCopiedBackAfterTheAnswer) {
  constexpr int kAddresses = 6000;  // well over the 1,000 log pages that call for a checkpoint
  const json addresses = kalvenor::test::netbox_addresses(kAddresses);
  auto peer = SourcePeer::start(SourcePeer::Kind::NetBox);
  ASSERT_NE(peer, nullptr);
  peer->set_data({{"vlan_groups", json::array()},
                  {"vlans", json::array()},
                  {"prefixes", json::array()},
                  {"ip_addresses", addresses}});
  json settings = config();
  settings["netbox"]["url"] = peer->base();
  auto answer = sync({{"sources", {"netbox"}}, {"config", settings}});
  EXPECT_EQ(answer["added"], kAddresses);
  EXPECT_EQ(answer["failed"], 0);

  Runtime::instance().wait_idle();
  auto db = IpamDatabase::open();
  ASSERT_TRUE(db);
  auto pragma = [&](const char* sql) {
    return db->read_row(sql, [](const sqlite::Statement& s) { return s.int64(0); }).value_or(std::nullopt);
  };
  const auto pages = pragma("PRAGMA page_count");
  const auto page_size = pragma("PRAGMA page_size");
  ASSERT_TRUE(pages && page_size);
  EXPECT_GT(*pages, 1000);
  EXPECT_GE(std::filesystem::file_size(file()), static_cast<std::uintmax_t>(*pages * *page_size));
  EXPECT_EQ(pragma("PRAGMA wal_autocheckpoint"), 1000);
  // A store removed before its copy ran (a changed data directory) is not made again by it.
  const auto gone = file().parent_path() / "gone.db";
  EXPECT_TRUE(IpamDatabase::copy_log_back(gone));
  EXPECT_FALSE(std::filesystem::exists(gone));
}

// A sync reads the long tables (subnets, addresses) cut to the members it merges, each object beside its stored
// text. What it stores is what a read of whole objects stores, byte for byte: a store filled from whole objects
// takes such a run as unchanged (nothing written but the sighting), and an empty store gets the same stored
// copies and records from either read. The objects carry members no merge reads, Unicode, escapes and a VRF.
// A group sent without a name (a phpIPAM L2 domain may have none) is stored without one, two of them apart. A store
// an earlier release wrote, with made-up names in the records and in the bases of the group and VLAN bindings and
// every group name unique, is put right as it opens: the next sync of the unchanged servers changes nothing, and a
// group renamed here keeps its name.
TEST_F(SourceSyncTest, AGroupSentWithoutANameIsStoredWithoutOne) {
  const json kept_phpipam = phpipam_->data();
  const json kept_netbox = netbox_->data();
  const std::unique_ptr<const json, std::function<void(const json*)>> restore(&kept_phpipam, [&](const json* k) {
    phpipam_->set_data(*k);
    netbox_->set_data(kept_netbox);
  });
  json php = kept_phpipam;
  php["l2domains"].push_back({{"id", "5"}, {"description", "lab"}});
  php["l2domains"].push_back({{"id", "6"}, {"name", nullptr}, {"description", "spare"}});
  php["vlans"].push_back({{"vlanId", "40"}, {"domainId", "5"}, {"name", "Lab"}, {"number", "40"}});
  phpipam_->set_data(php);
  json netbox = kept_netbox;
  netbox["vlan_groups"].push_back({{"id", 9}, {"slug", "unnamed"}});
  netbox["vlans"].push_back({{"id", 90}, {"vid", 90}, {"name", "Edge"}, {"group", {{"id", 9}}}});
  netbox_->set_data(netbox);

  const auto group_names = [&] {
    return text(
        "SELECT group_concat(r.source_name || ' ' || r.external_id || ' [' || g.name || '] ' || r.fingerprint, '; ') "
        "FROM (SELECT * FROM external_refs WHERE external_type = 'vlan_group' AND external_id IN ('5', '6', '9') "
        "ORDER BY source_name, external_id) r JOIN vlan_groups g ON g.id = r.local_id");
  };
  const auto vlan_bases = [&] {
    return text(
        "SELECT group_concat(external_id || ' ' || json_extract(fingerprint, '$.vlan_group_name'), '; ') FROM "
        "(SELECT * FROM external_refs WHERE external_type = 'vlan' AND external_id IN ('40', '90') ORDER BY "
        "external_id)");
  };
  json answer = sync({{"sources", {"netbox", "phpipam"}}, {"config", config()}});
  ASSERT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["failed"], 0);
  const std::string fresh = group_names();
  EXPECT_EQ(fresh, R"(netbox 9 [] {"name":"","slug":"unnamed","description":null}; )"
                   R"(phpipam 5 [] {"name":"","slug":null,"description":"lab"}; )"
                   R"(phpipam 6 [] {"name":"","slug":null,"description":"spare"})");
  EXPECT_EQ(vlan_bases(), "40 ; 90 ");
  const std::string records = text(
      "SELECT group_concat(id || name || IFNULL(slug, '-') || IFNULL(description, '-') || source_status || updated_at) "
      "FROM vlan_groups");

  // As an earlier release left it: each unnamed group under a made-up name, and the bases holding it, every name
  // unique.
  exec(
      "UPDATE vlan_groups SET name = (SELECT CASE r.source_name WHEN 'phpipam' THEN 'VLAN 组 ' || r.external_id ELSE "
      "'未命名 VLAN 组' END FROM external_refs r WHERE r.local_id = vlan_groups.id AND r.external_type = 'vlan_group') "
      "WHERE name = '';"
      "UPDATE external_refs SET fingerprint = json_set(fingerprint, '$.name', (SELECT name FROM vlan_groups WHERE id = "
      "local_id)) WHERE external_type = 'vlan_group' AND external_id IN ('5', '6', '9');"
      "UPDATE external_refs SET fingerprint = json_set(fingerprint, '$.vlan_group_name', (SELECT g.name FROM "
      "vlan_groups g WHERE g.id = json_extract(fingerprint, '$.vlan_group_id'))) WHERE external_type = 'vlan' AND "
      "external_id IN ('40', '90');"
      "DROP INDEX idx_vlan_groups_name; CREATE UNIQUE INDEX idx_vlan_groups_name ON vlan_groups(name);");
  EXPECT_EQ(vlan_bases(), "40 VLAN 组 5; 90 未命名 VLAN 组");
  // A domain the server did name so keeps the name.
  php["l2domains"].push_back({{"id", "7"}, {"name", "VLAN 组 7"}});
  phpipam_->set_data(php);
  answer = sync({{"sources", {"phpipam"}}, {"config", config()}});
  EXPECT_EQ(answer["added"], 1);
  sqlite::release_store_connections();

  advance(1000);
  answer = sync({{"sources", {"netbox", "phpipam"}}, {"config", config()}});
  EXPECT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["added"], 0);
  EXPECT_EQ(answer["updated"], 0);
  EXPECT_EQ(answer["conflicts"], 0);
  EXPECT_EQ(answer["failed"], 0);
  EXPECT_EQ(group_names(), fresh);
  EXPECT_EQ(vlan_bases(), "40 ; 90 ");
  EXPECT_EQ(text("SELECT sql FROM sqlite_master WHERE name = 'idx_vlan_groups_name'"),
            "CREATE UNIQUE INDEX idx_vlan_groups_name ON vlan_groups(name) WHERE name <> ''");
  EXPECT_EQ(text("SELECT group_concat(id || name || IFNULL(slug, '-') || IFNULL(description, '-') || source_status || "
                 "updated_at) FROM vlan_groups WHERE name <> 'VLAN 组 7'"),
            records);
  EXPECT_EQ(text("SELECT COUNT(*) FROM vlan_groups WHERE name = 'VLAN 组 7'"), "1");

  // Renamed here while the store held the made-up name: the record keeps the name given here.
  exec(
      "UPDATE vlan_groups SET name = 'Lab domain' WHERE id = (SELECT local_id FROM external_refs WHERE "
      "source_name = 'phpipam' AND external_type = 'vlan_group' AND external_id = '5');"
      "UPDATE external_refs SET fingerprint = json_set(fingerprint, '$.name', 'VLAN 组 5') WHERE "
      "source_name = 'phpipam' AND external_type = 'vlan_group' AND external_id = '5';");
  sqlite::release_store_connections();
  answer = sync({{"sources", {"phpipam"}}, {"config", config()}});
  EXPECT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["conflicts"], 0);
  EXPECT_EQ(text("SELECT name FROM vlan_groups WHERE id = (SELECT local_id FROM external_refs WHERE "
                 "source_name = 'phpipam' AND external_type = 'vlan_group' AND external_id = '5')"),
            "Lab domain");
}

TEST_F(SourceSyncTest, ASyncReadingCutObjectsStoresWhatWholeObjectsStore) {
  const json kept = phpipam_->data();
  json data = kept;
  data["vrfs"] = json::array({{{"vrfId", "2"}, {"name", "tenant a"}, {"rd", "65000:2"}, {"sections", "1;2"}}});
  data["subnets"].push_back({{"id", "12"},
                             {"subnet", "10.30.1.0"},
                             {"mask", "24"},
                             {"sectionId", "2"},
                             {"vrfId", "2"},
                             {"description", "Tenant \"A\" LAN\n北京"},
                             {"permissions", "{\"3\":\"1\",\"2\":\"2\"}"},
                             {"calculation", {{"Type", "IPv4"}, {"Subnet bitmask", 24}, {"Min host", -1.5}}},
                             {"isFolder", "0"}});
  data["addresses"][0]["mac"] = "00:50:56:aa:bb:cc";
  data["addresses"][0]["editDate"] = "2025-11-04 09:12:33";
  data["addresses"].push_back({{"id", "23"},
                               {"subnetId", "12"},
                               {"ip", "10.30.1.5"},
                               {"hostname", "sw1.tenant"},
                               {"description", "caf\u00e9 \U0001F600"},
                               {"tag", "2"},
                               {"links", json::array({{{"rel", "self"}, {"href", "/api/kalv/addresses/23/"}}})}});
  phpipam_->set_data(data);
  // The suite's other cases read the fake's own records.
  const std::unique_ptr<const json, std::function<void(const json*)>> restore(
      &kept, [](const json* k) { phpipam_->set_data(*k); });
  const std::string stored =
      "SELECT group_concat(external_type || ' ' || external_id || ' ' || raw_payload, char(10)) FROM "
      "(SELECT * FROM external_refs WHERE source_name = 'phpipam' ORDER BY external_type, external_id)";
  const std::string records =
      "SELECT group_concat(row, char(10)) FROM (SELECT prefix_cidr || ' ' || vrf || ' ' || ifnull(description, '-') "
      "AS row FROM prefixes UNION ALL SELECT address_cidr || ' ' || vrf || ' ' || ifnull(description, '-') || ' ' || "
      "ifnull(status, '-') FROM ip_addresses ORDER BY 1)";
  const std::string bindings =
      "SELECT group_concat(updated_at || fingerprint || raw_payload) FROM (SELECT * FROM external_refs ORDER BY id)";

  auto whole = fetch_phpipam_data(config()["phpipam"].get<PhpIpamConfig>(), {}, PhpIpamRead::Whole);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_TRUE(whole->address_texts.empty());
  {
    auto db = store();
    auto totals = apply_phpipam_payloads(db, std::move(*whole), {});
    ASSERT_TRUE(totals) << totals.error().message;
    EXPECT_EQ(totals->added, 11u);
    EXPECT_EQ(totals->failed, 0u);
  }
  const std::string stored_whole = text(stored);
  const std::string records_whole = text(records);
  const std::string bindings_whole = text(bindings);
  EXPECT_NE(stored_whole.find(R"(ip_address 23 {"description":"café 😀","hostname":"sw1.tenant","id":"23",)"
                              R"("ip":"10.30.1.5","links":[{"href":"/api/kalv/addresses/23/","rel":"self"}],)"
                              R"("subnetId":"12","tag":"2"})"),
            std::string::npos)
      << stored_whole;

  advance(1000);
  json answer = sync({{"sources", {"phpipam"}}, {"config", config()}});
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["added"], 0);
  EXPECT_EQ(answer["updated"], 0);
  EXPECT_EQ(answer["conflicts"], 0);
  EXPECT_EQ(answer["failed"], 0);
  EXPECT_EQ(text(bindings), bindings_whole);

  ASSERT_TRUE(
      raw().exec_script("DELETE FROM external_refs; DELETE FROM ip_addresses; DELETE FROM prefixes; "
                        "DELETE FROM vlans; DELETE FROM vlan_groups;"));
  // A sync merges the addresses as it reads them. A list that does not read as it came, after objects were merged,
  // is met again whole, with the same outcome: from the older controller when it breaks off or is refused after
  // it, from the same answer when a second "data" replaces the first.
  const struct {
    const char* scenario;
    bool again;
    bool older_asked;
  } cases[] = {
      {"", false, false},
      {"all-broken", true, true},
      {"all-refused", true, true},
      {"all-data-twice", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    ASSERT_TRUE(
        raw().exec_script("DELETE FROM external_refs; DELETE FROM ip_addresses; DELETE FROM prefixes; "
                          "DELETE FROM vlans; DELETE FROM vlan_groups;"));
    phpipam_->clear_log();
    kalvenor::test::CapturedOutput output;
    answer = sync({{"sources", {"phpipam"}}, {"config", config("", c.scenario)}});
    EXPECT_EQ(answer["added"], 11);
    EXPECT_EQ(answer["failed"], 0);
    EXPECT_EQ(text(stored), stored_whole);
    EXPECT_EQ(text(records), records_whole);
    (void)output.text_so_far();
    EXPECT_EQ(output.count("merge runs again over the whole collections"), c.again ? 1u : 0u);
    bool older_asked = false;
    for (const auto& entry : phpipam_->requests()) {
      older_asked = older_asked || entry["path"].get<std::string>().ends_with("/addresses/");
    }
    EXPECT_EQ(older_asked, c.older_asked);
  }
}

// Addresses that swap their values at the server, the first read naming the value the second one's record holds:
// each record follows its address, and nothing fails.
TEST_F(SourceSyncTest, PhpIpamAddressesRenumberedAtTheServerAreFollowed) {
  const json kept = phpipam_->data();
  const std::unique_ptr<const json, std::function<void(const json*)>> restore(
      &kept, [](const json* k) { phpipam_->set_data(*k); });
  json answer = sync({{"sources", {"phpipam"}}, {"config", config()}});
  ASSERT_EQ(answer["failed"], 0);
  const std::string by_id =
      "SELECT group_concat(r.external_id || ' ' || a.address_cidr || ' ' || a.source_status, ', ') FROM external_refs "
      "r "
      "JOIN ip_addresses a ON a.id = r.local_id WHERE r.source_name = 'phpipam' AND r.external_type = 'ip_address' "
      "ORDER BY r.external_id";
  const std::string records = "SELECT group_concat(id) FROM (SELECT id FROM ip_addresses ORDER BY id)";
  EXPECT_EQ(text(by_id), "21 10.30.1.5/32 synced, 22 10.30.1.6/32 synced");
  const std::string records_before = text(records);
  json swapped = kept;
  std::swap(swapped["addresses"][0]["ip"], swapped["addresses"][1]["ip"]);
  phpipam_->set_data(swapped);
  advance(1000);
  {
    // The second address's record is met before its object is read: the merge runs again whole, once.
    kalvenor::test::CapturedOutput output;
    answer = sync({{"sources", {"phpipam"}}, {"config", config()}});
    (void)output.text_so_far();
    EXPECT_EQ(output.count("merge runs again over the whole collections"), 1u);
    EXPECT_EQ(output.count("merge runs again"), 1u);
  }
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["updated"], 2);
  EXPECT_EQ(answer["failed"], 0);
  EXPECT_EQ(text(by_id), "21 10.30.1.6/32 synced, 22 10.30.1.5/32 synced");
  EXPECT_EQ(text(records), records_before);
}

// A source answering late holds no write lock while it is fetched: another writer meanwhile takes the lock at once,
// and the sync stores every object. The fake holds the answer to the awaited request until the write is done.
// NetBox's pages are all read before its merge begins; phpIPAM's newer controller's address list does not read, so
// the merge asks the older one, and that request is made outside the merge's transaction.
TEST_F(SourceSyncTest, ASourceAnsweringLateHoldsNoWriteLockWhileItIsFetched) {
  const struct {
    const char* source;
    SourcePeer* peer;
    json config;
    const char* awaited;  // the request held while another writer comes
    int added;
  } cases[] = {
      {"netbox", netbox_, config(), "/api/ipam/ip-addresses/", 11},
      {"phpipam", phpipam_, config("", "all-broken"), "/addresses/", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    create_store();
    ASSERT_TRUE(raw().exec_script(
        "DELETE FROM external_refs; DELETE FROM ip_addresses; DELETE FROM prefixes; DELETE FROM vlans; "
        "DELETE FROM vlan_groups;"));
    c.peer->clear_log();
    c.peer->hold(c.awaited);
    const std::unique_ptr<SourcePeer, void (*)(SourcePeer*)> released(c.peer, [](SourcePeer* p) { p->release(); });
    json answer;
    std::thread syncing([&] { answer = sync({{"sources", {c.source}}, {"config", c.config}}); });
    bool asked = false;
    for (int i = 0; i < 1000 && !asked; ++i) {
      for (const auto& entry : c.peer->requests()) {
        const std::string path = entry["path"];
        asked = asked || path.substr(0, path.find('?')).ends_with(c.awaited);
      }
      if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::optional<std::string> refused;
    if (asked) {
      // No waiting for the lock: a writer finding it held is refused at once.
      auto db = raw();
      const sqlite::NoBusyWait at_once;
      auto written = db.exec_script(
          "INSERT INTO prefixes (id, prefix_cidr, family, source_status, review_status, "
          "created_at, updated_at) VALUES ('p-meanwhile', '10.99.0.0/24', 4, 'local', 'approved', 't0', 't0')");
      if (!written) refused = written.error().message;
    }
    c.peer->release();
    syncing.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(refused, std::nullopt);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["failed"], 0);
    EXPECT_EQ(answer["added"], c.added);
    EXPECT_EQ(text("SELECT prefix_cidr FROM prefixes WHERE id = 'p-meanwhile'"), "10.99.0.0/24");
  }
}

// An address moved at the server onto the value of one deleted there meets that one's record, which no object of
// the run will move: it fails alone, each sync alike, and the merge runs once; nothing arriving later could have
// moved the record.
TEST_F(SourceSyncTest, AnAddressMovedOntoADeletedOnesValueFailsWithoutRunningAgain) {
  const json kept = phpipam_->data();
  const std::unique_ptr<const json, std::function<void(const json*)>> restore(
      &kept, [](const json* k) { phpipam_->set_data(*k); });
  const std::string runs_again = "merge runs again";
  json answer = sync({{"sources", {"phpipam"}}, {"config", config()}});
  ASSERT_EQ(answer["failed"], 0);
  json changed = kept;
  auto& addresses = changed["addresses"];
  ASSERT_EQ(addresses[0]["id"], "21");
  ASSERT_EQ(addresses[1]["id"], "22");
  addresses[1]["ip"] = addresses[0]["ip"];
  addresses.erase(addresses.begin());
  phpipam_->set_data(changed);
  const std::string by_id =
      "SELECT group_concat(r.external_id || ' ' || a.address_cidr || ' ' || a.source_status, ', ') FROM (SELECT * "
      "FROM external_refs WHERE source_name = 'phpipam' AND external_type = 'ip_address' ORDER BY external_id) r "
      "JOIN ip_addresses a ON a.id = r.local_id";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    advance(1000);
    kalvenor::test::CapturedOutput output;
    answer = sync({{"sources", {"phpipam"}}, {"config", config()}});
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["failed"], 1);
    EXPECT_EQ(answer["removed"], round == 0 ? 1 : 0);
    EXPECT_EQ(text(by_id), "21 10.30.1.5/32 remote_deleted, 22 10.30.1.6/32 synced");
    // The record the server no longer has was last seen before; the one it has, by this sync.
    const std::string sighting = text("SELECT seen_at FROM sync_sightings WHERE source_name = 'phpipam'");
    std::map<std::string, std::string> seen;
    for (const auto& a : ok("ipam_list_ip_addresses")) seen[a["address_cidr"]] = a["last_seen_at"];
    EXPECT_LT(seen["10.30.1.5/32"], sighting);
    EXPECT_EQ(seen["10.30.1.6/32"], sighting);
    (void)output.text_so_far();
    EXPECT_EQ(output.count(runs_again), 0u);
  }
  // The deleted one's record freed at the server's own value, the move is taken in one run.
  exec(
      "DELETE FROM external_refs WHERE external_id = '21'; DELETE FROM ip_addresses WHERE address_cidr = "
      "'10.30.1.5/32'");
  {
    advance(1000);
    kalvenor::test::CapturedOutput output;
    answer = sync({{"sources", {"phpipam"}}, {"config", config()}});
    EXPECT_EQ(answer["failed"], 0);
    EXPECT_EQ(text(by_id), "22 10.30.1.5/32 synced");
    (void)output.text_so_far();
    EXPECT_EQ(output.count(runs_again), 0u);
  }
}

// A record the server no longer has was last seen by the sync before the one that finds it gone, whether that sync
// imported it or found it unchanged.
TEST_F(SourceSyncTest, ARecordGoneAtTheServerWasLastSeenByTheSyncBefore) {
  const struct {
    const char* source;
    SourcePeer* peer;
    const char* collection;
  } sources[] = {{"netbox", netbox_, "ip_addresses"}, {"phpipam", phpipam_, "addresses"}};
  for (const auto& s : sources) {
    const json kept = s.peer->data();
    const std::unique_ptr<const json, std::function<void(const json*)>> restore(
        &kept, [&](const json* k) { s.peer->set_data(*k); });
    for (const int unchanged_syncs : {0, 1}) {
      SCOPED_TRACE(fmt::format("{} after {} unchanged re-sync(s)", s.source, unchanged_syncs));
      s.peer->set_data(kept);
      create_store();
      ASSERT_TRUE(raw().exec_script(
          "DELETE FROM external_refs; DELETE FROM ip_addresses; DELETE FROM prefixes; DELETE FROM vlans; "
          "DELETE FROM vlan_groups; DELETE FROM sync_sightings;"));
      json answer = sync({{"sources", {s.source}}, {"config", config()}});
      ASSERT_EQ(answer["failed"], 0);
      for (int i = 0; i < unchanged_syncs; ++i) {
        advance(1000);
        answer = sync({{"sources", {s.source}}, {"config", config()}});
        ASSERT_EQ(answer["updated"], 0);
      }
      const std::string sighting =
          text(fmt::format("SELECT seen_at FROM sync_sightings WHERE source_name = '{}'", s.source));
      json changed = kept;
      changed[s.collection].erase(changed[s.collection].begin());
      s.peer->set_data(changed);
      advance(1000);
      answer = sync({{"sources", {s.source}}, {"config", config()}});
      EXPECT_EQ(answer["removed"], 1);
      std::vector<json> gone;
      for (const auto& a : ok("ipam_list_ip_addresses")) {
        if (a["source_status"] == "remote_deleted") gone.push_back(a["last_seen_at"]);
      }
      EXPECT_EQ(gone, std::vector<json>{sighting});
    }
  }
}

// An address refused after its record was written (its binding here) makes the quick streaming run start again
// with a savepoint per object, from the same answer: it fails alone and leaves nothing, every other object is
// stored.
TEST_F(SourceSyncTest, AnAddressFailingAfterWritingRunsTheMergeAgainCarefully) {
  create_store();
  exec(
      "CREATE TRIGGER refuse_ref BEFORE INSERT ON external_refs WHEN NEW.external_type = 'ip_address' AND "
      "NEW.external_id = '22' BEGIN SELECT RAISE(ABORT, 'binding refused'); END");
  phpipam_->clear_log();
  kalvenor::test::CapturedOutput output;
  json answer = sync({{"sources", {"phpipam"}}, {"config", config()}});
  (void)output.text_so_far();
  EXPECT_EQ(output.count("merge runs again with a savepoint per object"), 1u);
  EXPECT_EQ(output.count("merge runs again"), 1u);
  EXPECT_EQ(answer["added"], 8);
  EXPECT_EQ(answer["failed"], 1);
  EXPECT_EQ(text("SELECT count(*) FROM ip_addresses WHERE address_cidr = '10.30.1.6/32'"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM ip_addresses WHERE address_cidr = '10.30.1.5/32'"), "1");
  std::size_t address_reads = 0;
  for (const auto& entry : phpipam_->requests()) {
    address_reads += entry["path"].get<std::string>().find("/addresses/") != std::string::npos;
  }
  EXPECT_EQ(address_reads, 1u);
}

TEST_F(SourceSyncTest, NeedsIpamSyncAndAConfig) {
  sign_in_as_viewer();
  EXPECT_EQ(error("ipam_sync_sources", {{"request", {{"config", config()}}}}), "当前用户缺少权限: ipam.sync");
  sign_in_as_admin();
  EXPECT_FALSE(call("ipam_sync_sources", {{"request", {{"config", nullptr}}}}));
  EXPECT_FALSE(call("ipam_sync_sources", {{"request", {{"sources", {"netbox"}}}}}));
  EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace kalvenor::ipam::test
