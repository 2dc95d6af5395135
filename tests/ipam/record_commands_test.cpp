// What the record commands share: the permission each one asks for first, the reading of their argument
// records by key or by position, and the delete that removes a record with its own bindings or not at all.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "support/kinded_lines.hpp"
#include "ipam/store_fixture.hpp"
#include "support/core_errors.hpp"

namespace kalvenor::ipam::test {
namespace {

class RecordCommandTest : public IpamTest {};

const std::string kTraceRequest = R"({"query_ip": "10.0.0.1"})";

TEST_F(RecordCommandTest, EachCommandAsksForItsPermissionBeforeAnythingElse) {
  struct Case {
    std::string command;
    json args;
    std::string permission;  // what a viewer lacks; empty: a viewer may
  };
  const std::vector<Case> cases = {
      {"ipam_list_vlan_groups", {}, ""},
      {"ipam_get_vlan_group_detail", {{"id", "x"}}, ""},
      {"ipam_upsert_vlan_group", {{"input", {{"name", "g"}}}}, "ipam.write"},
      {"ipam_delete_vlan_group", {{"id", "x"}}, "ipam.write"},
      {"ipam_list_vlans", {}, ""},
      {"ipam_get_vlan_detail", {{"id", "x"}}, ""},
      {"ipam_upsert_vlan", {{"input", {{"vlan_id", 1}, {"name", "v"}}}}, "ipam.write"},
      {"ipam_delete_vlan", {{"id", "x"}}, "ipam.write"},
      {"ipam_list_ip_addresses", {}, ""},
      {"ipam_get_ip_address_detail", {{"id", "x"}}, ""},
      {"ipam_upsert_ip_address", {{"input", {{"address_cidr", "not an address"}}}}, "ipam.write"},
      {"ipam_delete_ip_address", {{"id", "x"}}, "ipam.write"},
      {"ipam_list_ip_ranges", {}, ""},
      {"ipam_get_ip_range_detail", {{"id", "x"}}, ""},
      {"ipam_upsert_ip_range", {{"input", {{"start_ip", "10.0.0.9"}, {"end_ip", "10.0.0.1"}}}}, "ipam.write"},
      {"ipam_delete_ip_range", {{"id", "x"}}, "ipam.write"},
      {"ipam_create_terminal_trace_job", {{"request", {{"query_ip", "not an address"}}}}, "ipam.terminal_trace"},
      {"ipam_update_terminal_trace_job", {{"request", {{"id", " "}}}}, "ipam.terminal_trace"},
      {"ipam_list_terminal_trace_jobs", {{"limit", 5}}, ""},
      {"ipam_delete_terminal_trace_job", {{"id", " "}}, "ipam.terminal_trace"},
      {"ipam_import_records", {{"request", {{"kind", "prefixes"}, {"inputs", json::array()}}}}, "ipam.write"},
  };
  sign_in_as_viewer();
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    EXPECT_EQ(answer ? std::string() : answer.error().message,
              c.permission.empty() ? "" : "当前用户缺少权限: " + c.permission)
        << c.command;
  }
  EXPECT_EQ(audit_of("auth.permission_denied").size(), 12u);
  EXPECT_EQ(audit_of("auth.permission_denied")[10].detail, (json{{"permission", "ipam.terminal_trace"}}));

  commercial::clear_current_session();
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), "请先登录后再操作。") << c.command;

  // Tracing and reading are separate grants.
  commercial::set_current_session(
      commercial::build_session("u-t", "tracy", "Tracy", "role-t", "tracer", {"ipam.terminal_trace"}));
  ok("ipam_create_terminal_trace_job", {{"request", json::parse(kTraceRequest)}});
  EXPECT_EQ(error("ipam_list_terminal_trace_jobs"), "当前用户缺少权限: ipam.read");

  sign_in_as_admin();
  for (const char* table : {"vlan_groups", "vlans", "ip_addresses", "ip_ranges"}) {
    EXPECT_EQ(text(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
}

TEST_F(RecordCommandTest, ArgumentRecordsAreReadByKeyOrByPosition) {
  struct Case {
    std::string command;
    json args;
    std::optional<Error> error;  // none: accepted
  };
  const std::string group = "ipam_upsert_vlan_group", vlan = "ipam_upsert_vlan", address = "ipam_upsert_ip_address",
                    range = "ipam_upsert_ip_range", create = "ipam_create_terminal_trace_job",
                    update = "ipam_update_terminal_trace_job";
  const json null = nullptr;
  const std::vector<Case> cases = {
      {group, {{"input", json::array({null, "G", "g", null, null})}}, std::nullopt},
      {group, {{"input", {{"name", "H"}, {"unknown", 1}}}}, std::nullopt},
      {group,
       {{"input", json::array({null, "G2", null, null})}},
       ::kalvenor::test::unreadable_argument("input", group)},
      {group, {{"input", {{"slug", "s"}}}}, ::kalvenor::test::missing_member("input", group, "name")},
      {group,
       {{"input", {{"name", nullptr}}}},
       ::kalvenor::test::wrong_member("input", group, "name", "字符串", "空值")},
      {vlan, {{"input", json::array({"v1", 7, "seven", null, null, null, "pending"})}}, std::nullopt},
      {vlan,
       {{"input", json::array({null, 8, "eight", null, null, null, null, null})}},
       ::kalvenor::test::unreadable_argument("input", vlan)},
      {vlan, {{"input", json::object()}}, ::kalvenor::test::missing_member("input", vlan, "vlan_id")},
      {vlan, {{"input", {{"name", "x"}}}}, ::kalvenor::test::missing_member("input", vlan, "vlan_id")},
      {vlan, {{"input", {{"vlan_id", 1}}}}, ::kalvenor::test::missing_member("input", vlan, "name")},
      {vlan,
       {{"input", {{"vlan_id", 100.5}, {"name", "x"}}}},
       ::kalvenor::test::unreadable_argument("input", vlan, "vlan_id")},
      {vlan,
       {{"input", {{"vlan_id", "100"}, {"name", "x"}}}},
       ::kalvenor::test::wrong_member("input", vlan, "vlan_id", "数字", "字符串")},
      {vlan,
       {{"input", {{"vlan_id", 9223372036854775808u}, {"name", "x"}}}},
       ::kalvenor::test::unreadable_argument("input", vlan, "vlan_id")},
      {address,
       {{"input", json::array({"a1", "10.0.0.1", true, "m", null, null, null, null, null, null, null, null, null})}},
       std::nullopt},
      // The thirteenth element says whether the mask is unknown; an array of the twelve before it is refused whole.
      {address,
       {{"input", json::array({"a2", "10.0.0.4", null, null, null, null, null, null, null, null, null, null, true})}},
       std::nullopt},
      {address,
       {{"input", json::array({"a3", "10.0.0.5", null, null, null, null, null, null, null, null, null, null})}},
       ::kalvenor::test::unreadable_argument("input", address)},
      {address, {{"input", json::array({null, "10.0.0.2"})}}, ::kalvenor::test::unreadable_argument("input", address)},
      {address,
       {{"input", {{"address_cidr", "10.0.0.3"}, {"is_static_binding", "true"}}}},
       ::kalvenor::test::wrong_member("input", address, "is_static_binding", "布尔值", "字符串")},
      {address,
       {{"input", {{"address_cidr", "10.0.0.3"}, {"is_static_binding", 1}}}},
       ::kalvenor::test::wrong_member("input", address, "is_static_binding", "布尔值", "数字")},
      {address,
       {{"input", {{"mac_address", "aa"}}}},
       ::kalvenor::test::missing_member("input", address, "address_cidr")},
      {range, {{"input", json::array({"r1", "10.0.0.1", "10.0.0.2", "d", null})}}, std::nullopt},
      {range, {{"input", json::object()}}, ::kalvenor::test::missing_member("input", range, "start_ip")},
      {range, {{"input", {{"end_ip", "10.0.0.2"}}}}, ::kalvenor::test::missing_member("input", range, "start_ip")},
      {range, {{"input", {{"start_ip", "10.0.0.2"}}}}, ::kalvenor::test::missing_member("input", range, "end_ip")},
      {create, {{"request", json::array({"10.0.0.1"})}}, std::nullopt},
      {create, {{"request", json::object()}}, ::kalvenor::test::missing_member("request", create, "query_ip")},
      {create, {{"request", "10.0.0.1"}}, ::kalvenor::test::wrong_argument("request", create, "JSON 对象", "字符串")},
      {update, {{"request", {{"status", "x"}}}}, ::kalvenor::test::missing_member("request", update, "id")},
      {update,
       {{"request", {{"id", "j"}, {"finished", "yes"}}}},
       ::kalvenor::test::wrong_member("request", update, "finished", "布尔值", "字符串")},
      {update,
       {{"request", {{"id", "j"}, {"progress_current", 1.5}}}},
       ::kalvenor::test::unreadable_argument("request", update, "progress_current")},
      {update, {{"request", json::array({"j", "running"})}}, ::kalvenor::test::unreadable_argument("request", update)},
      {"ipam_get_vlan_detail", json::object(), ::kalvenor::test::missing_argument("id", "ipam_get_vlan_detail")},
      {"ipam_delete_ip_range",
       {{"id", 5}},
       ::kalvenor::test::wrong_argument("id", "ipam_delete_ip_range", "字符串", "数字")},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    EXPECT_EQ(answer ? std::nullopt : std::optional<Error>(answer.error()), c.error) << c.command << " " << c.args;
  }
  EXPECT_EQ(text("SELECT slug FROM vlan_groups WHERE name = 'G'"), "g");
  EXPECT_EQ(text("SELECT vlan_id || name || review_status FROM vlans WHERE id = 'v1'"), "7sevenpending");
  EXPECT_EQ(text("SELECT is_static_binding || mac_address FROM ip_addresses WHERE id = 'a1'"), "1m");
  EXPECT_EQ(text("SELECT group_concat(id || ' ' || address_cidr || ' ' || mask_unknown, ';') FROM (SELECT * FROM "
                 "ip_addresses WHERE id IN ('a1', 'a2', 'a3') ORDER BY id)"),
            "a1 10.0.0.1/32 0;a2 10.0.0.4/32 1");
  EXPECT_EQ(text("SELECT description FROM ip_ranges WHERE id = 'r1'"), "d");

  // A job updated by position.
  const std::string job = ok(create, {{"request", json::parse(kTraceRequest)}})["id"];
  auto updated = ok(update, {{"request", json::array({job, "found", 1, 2, "m", {{"a", 1}}, null, true})}});
  EXPECT_EQ(updated["result_json"], (json{{"a", 1}}));
  EXPECT_FALSE(updated["finished_at"].is_null());
}

// An import batch is one transaction: a refused row (a key taken, by an earlier row of
// the batch or a stored record, or a bad value) leaves nothing, the others are kept, and each answer says which.
TEST_F(RecordCommandTest, AnImportBatchKeepsEveryRowItCanAndSaysWhyOfTheOthers) {
  ok("ipam_upsert_ip_address", {{"input", {{"address_cidr", "10.0.0.9/32"}}}});
  const json rows =
      ok("ipam_import_records", {{"request",
                                  {{"kind", "ip_addresses"},
                                   {"inputs",
                                    {{{"address_cidr", "10.0.0.1/24"}, {"description", "first"}},
                                     {{"address_cidr", "10.0.0.1/24"}, {"description", "again"}},
                                     {{"address_cidr", "10.0.0.9/32"}},
                                     {{"address_cidr", "10.0.0.300"}},
                                     {{"address_cidr", "10.0.0.2/24"}, {"review_status", "pending"}}}}}}});
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[0]["error"].is_null());
  // A key taken is said by SQLite's unique-constraint kind with the columns of our schema, never by its words.
  const json taken = ::kalvenor::test::kinded(
      "已有相同的记录（ip_addresses.address_cidr, ip_addresses.vrf）", "database.failedBare",
      {{"reason",
        ::kalvenor::test::kinded("已有相同的记录（ip_addresses.address_cidr, ip_addresses.vrf）", "sqlite.unique",
                                 {{"columns", "ip_addresses.address_cidr, ip_addresses.vrf"}})}});
  EXPECT_EQ(rows[1]["error"], taken);
  EXPECT_EQ(rows[2]["error"], taken);
  // Each refusal comes with its kind, for the page to word it in its language.
  EXPECT_EQ(rows[3]["error"]["kind"], "ipam.badAddressSyntax");
  EXPECT_EQ(rows[3]["error"]["params"], json::object());
  EXPECT_TRUE(rows[3]["id"].is_null());
  EXPECT_EQ(text("SELECT group_concat(address_cidr || ' ' || ifnull(description, '-') || ' ' || review_status, ';') "
                 "FROM (SELECT * FROM ip_addresses ORDER BY address_cidr)"),
            "10.0.0.1/24 first approved;10.0.0.2/24 - pending;10.0.0.9/32 - approved");
  EXPECT_EQ(
      text(fmt::format("SELECT address_cidr FROM ip_addresses WHERE id = '{}'", rows[4]["id"].get<std::string>())),
      "10.0.0.2/24");

  const json groups =
      ok("ipam_import_records", {{"request", {{"kind", "vlan_groups"}, {"inputs", {{{"name", "core"}}}}}}});
  EXPECT_TRUE(groups[0]["error"].is_null());
  // A kind the import does not take is answered with the kinds it takes.
  EXPECT_EQ(error("ipam_import_records", {{"request", {{"kind", "ip_ranges"}, {"inputs", json::array()}}}}),
            ::kalvenor::test::member_not_one_of("request", "ipam_import_records", "kind",
                                                "vlan_groups、vlans、prefixes、ip_addresses")
                .message);
  json many = json::array();
  for (int i = 0; i < 1001; ++i) many.push_back({{"name", fmt::format("g{}", i)}});
  EXPECT_EQ(error("ipam_import_records", {{"request", {{"kind", "vlan_groups"}, {"inputs", many}}}}),
            "一次最多导入 1000 行");
  EXPECT_EQ(text("SELECT count(*) FROM vlan_groups"), "1");
}

TEST_F(RecordCommandTest, ADeleteRemovesTheRecordWithItsOwnBindingsOrNothing) {
  struct Case {
    std::string upsert;
    json input;
    std::string remove, table, local_type, missing;  // how its not-found text begins
  };
  const std::vector<Case> cases = {
      {"ipam_upsert_vlan_group",
       {{"id", "x"}, {"name", "g"}},
       "ipam_delete_vlan_group",
       "vlan_groups",
       "vlan_group",
       "VLAN 组 "},
      {"ipam_upsert_vlan", {{"id", "x"}, {"vlan_id", 1}, {"name", "v"}}, "ipam_delete_vlan", "vlans", "vlan", "VLAN "},
      {"ipam_upsert_ip_address",
       {{"id", "x"}, {"address_cidr", "10.0.0.1"}},
       "ipam_delete_ip_address",
       "ip_addresses",
       "ip_address",
       "IP 地址 "},
      {"ipam_upsert_ip_range",
       {{"id", "x"}, {"start_ip", "10.0.0.1"}, {"end_ip", "10.0.0.2"}},
       "ipam_delete_ip_range",
       "ip_ranges",
       "ip_range",
       "IP 范围 "},
  };
  create_store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remove);
    exec("DELETE FROM external_refs");
    ok(c.upsert, {{"input", c.input}});
    bind(c.local_type, "x", "own");
    bind("prefix", "x", "other");  // another kind of record with the same id

    exec(
        "CREATE TRIGGER keep_refs BEFORE DELETE ON external_refs BEGIN SELECT RAISE(ABORT, 'bindings locked'); "
        "END");
    EXPECT_EQ(error(c.remove, {{"id", "x"}}), "数据不满足数据库的约束");
    EXPECT_EQ(text("SELECT COUNT(*) FROM " + c.table), "1");
    exec("DROP TRIGGER keep_refs");

    EXPECT_EQ(ok(c.remove, {{"id", "x"}}), nullptr);
    // Deleting what is not stored is refused, as is deleting the same record twice, and neither is audited.
    EXPECT_EQ(error(c.remove, {{"id", "never-stored"}}), c.missing + "never-stored 不存在");
    EXPECT_EQ(error(c.remove, {{"id", "x"}}), c.missing + "x 不存在");
    EXPECT_EQ(text("SELECT COUNT(*) FROM " + c.table), "0");
    EXPECT_EQ(text("SELECT group_concat(external_id) FROM external_refs"), "other");
    std::string action = c.remove.substr(std::string("ipam_delete_").size());
    ASSERT_TRUE(commercial::list_audit_logs(std::nullopt));
    auto audits = audit_of("ipam." + action + "_deleted");
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].detail, (json{{"id", "x"}}));
  }
}

// Each change keeps its entry with it until the trail can take it, in the order the changes were made.
TEST_F(RecordCommandTest, ATrailThatCannotBeWrittenFailsNoCommandAndLosesNoEntry) {
  // The users database cannot be opened: a directory stands where its file would be.
  std::filesystem::create_directory(dir_.path() / "commercial.db");
  EXPECT_EQ(ok("ipam_upsert_vlan_group", {{"input", {{"id", "g"}, {"name", "g"}}}})["group"]["id"], "g");
  EXPECT_EQ(
      ok("ipam_upsert_ip_range", {{"input", {{"start_ip", "10.0.0.1"}, {"end_ip", "10.0.0.1"}}}})["range"]["size"], 1);
  EXPECT_EQ(ok("ipam_create_terminal_trace_job", {{"request", json::parse(kTraceRequest)}})["status"], "queued");
  EXPECT_EQ(ok("ipam_delete_vlan_group", {{"id", "g"}}), nullptr);
  EXPECT_EQ(text("SELECT COUNT(*) FROM vlan_groups"), "0");
  const json rows = {{{"prefix_cidr", "10.7.0.0/24"}}, {{"prefix_cidr", "10.8.0.0/24"}}};
  EXPECT_EQ(ok("ipam_import_records", {{"request", {{"kind", "prefixes"}, {"inputs", rows}}}}).size(), 2u);
  EXPECT_EQ(ok("ipam_upsert_vlan_group", {{"input", {{"id", "h"}, {"name", "h"}}}})["group"]["id"], "h");
  std::filesystem::remove(dir_.path() / "commercial.db");
  EXPECT_EQ(ok("ipam_upsert_vlan_group", {{"input", {{"id", "i"}, {"name", "i"}}}})["group"]["id"], "i");
  ASSERT_TRUE(commercial::list_audit_logs(std::nullopt));
  const auto imported = audit_of("ipam.records_imported");
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0].actor, "alice");
  EXPECT_EQ(imported[0].detail, (json{{"rows", 2}}));
  EXPECT_EQ(
      kalvenor::test::first_text(std::move(*sqlite::Database::open(dir_.path() / "commercial.db")),
                                 "SELECT group_concat(action, ' ') FROM (SELECT action FROM audit_logs ORDER BY id)"),
      "ipam.vlan_group_upserted ipam.ip_range_upserted ipam.terminal_trace_created ipam.vlan_group_deleted "
      "ipam.records_imported ipam.vlan_group_upserted ipam.vlan_group_upserted");
  EXPECT_EQ(text("SELECT COUNT(*) FROM audit_outbox"), "0");
}

// A change whose audit entry cannot be written is refused whole, whichever command makes it: the entry is the
// change's record of itself. Once the entry can be written, each command stores its change and its entry.
TEST_F(RecordCommandTest, AChangeWhoseAuditEntryCannotBeWrittenStoresNothing) {
  struct Case {
    std::string command;
    json args;
    std::string action;  // the entry written once it can be
  };
  const json rows = {{{"prefix_cidr", "10.7.0.0/24"}}, {{"prefix_cidr", "10.8.0.0/24"}}};
  const std::vector<Case> cases = {
      {"ipam_upsert_vlan_group", {{"input", {{"id", "x"}, {"name", "renamed"}}}}, "ipam.vlan_group_upserted"},
      {"ipam_upsert_vlan_group", {{"input", {{"name", "new"}}}}, "ipam.vlan_group_upserted"},
      {"ipam_upsert_vlan", {{"input", {{"id", "x"}, {"vlan_id", 11}, {"name", "v"}}}}, "ipam.vlan_upserted"},
      {"ipam_upsert_prefix", {{"input", {{"id", "x"}, {"prefix_cidr", "10.1.0.0/16"}}}}, "ipam.prefix_upserted"},
      {"ipam_upsert_ip_address",
       {{"input", {{"id", "x"}, {"address_cidr", "10.0.0.6/24"}}}},
       "ipam.ip_address_upserted"},
      {"ipam_upsert_ip_range",
       {{"input", {{"id", "x"}, {"start_ip", "10.0.0.1"}, {"end_ip", "10.0.0.3"}}}},
       "ipam.ip_range_upserted"},
      {"ipam_update_review_status",
       {{"request", {{"object_type", "prefixes"}, {"ids", {"x"}}, {"review_status", "pending"}}}},
       "ipam.review_status_updated"},
      {"ipam_import_records", {{"request", {{"kind", "prefixes"}, {"inputs", rows}}}}, "ipam.records_imported"},
      {"ipam_create_terminal_trace_job", {{"request", json::parse(kTraceRequest)}}, "ipam.terminal_trace_created"},
      {"ipam_update_terminal_trace_job",
       {{"request", {{"id", "job"}, {"status", "running"}, {"progress_current", 3}, {"progress_total", 9}}}},
       "ipam.terminal_trace_updated"},
      {"ipam_update_terminal_trace_job",
       {{"request", {{"id", "job"}, {"status", "done"}, {"finished", true}}}},
       "ipam.terminal_trace_updated"},
      {"ipam_delete_terminal_trace_job", {{"id", "job"}}, "ipam.terminal_trace_deleted"},
      {"ipam_delete_vlan", {{"id", "x"}}, "ipam.vlan_deleted"},
      {"ipam_delete_ip_address", {{"id", "x"}}, "ipam.ip_address_deleted"},
      {"ipam_delete_ip_range", {{"id", "x"}}, "ipam.ip_range_deleted"},
      {"ipam_delete_prefix", {{"id", "x"}}, "ipam.prefix_deleted"},
      {"ipam_delete_vlan_group", {{"id", "x"}}, "ipam.vlan_group_deleted"},
  };
  ok("ipam_upsert_vlan_group", {{"input", {{"id", "x"}, {"name", "g"}}}});
  ok("ipam_upsert_vlan", {{"input", {{"id", "x"}, {"vlan_id", 10}, {"name", "v"}}}});
  ok("ipam_upsert_prefix", {{"input", {{"id", "x"}, {"prefix_cidr", "10.0.0.0/16"}}}});
  ok("ipam_upsert_ip_address", {{"input", {{"id", "x"}, {"address_cidr", "10.0.0.5/24"}}}});
  ok("ipam_upsert_ip_range", {{"input", {{"id", "x"}, {"start_ip", "10.0.0.1"}, {"end_ip", "10.0.0.2"}}}});
  ok("ipam_create_terminal_trace_job", {{"request", json::parse(kTraceRequest)}});
  exec("UPDATE terminal_trace_jobs SET id = 'job'");
  bind("prefix", "x", "7");
  ASSERT_TRUE(commercial::list_audit_logs(std::nullopt));
  ASSERT_EQ(text("SELECT COUNT(*) FROM audit_outbox"), "0");

  under_audit_faults([&](const std::string& how) {
    const std::string before = whole_store();
    for (const auto& c : cases) {
      EXPECT_FALSE(call(c.command, c.args)) << how << ": " << c.command << " " << c.args.dump();
      EXPECT_EQ(whole_store(), before) << how << ": " << c.command << " " << c.args.dump();
    }
  });
  ASSERT_TRUE(commercial::list_audit_logs(std::nullopt));
  std::map<std::string, std::size_t> before;
  for (const auto& c : cases) before[c.action] = audit_of(c.action).size();
  for (const auto& c : cases) {
    EXPECT_TRUE(call(c.command, c.args)) << c.command << " " << c.args.dump();
    ASSERT_TRUE(commercial::list_audit_logs(std::nullopt));
    EXPECT_EQ(audit_of(c.action).size(), ++before[c.action]) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(text("SELECT COUNT(*) FROM audit_outbox"), "0");
  EXPECT_EQ(text("SELECT COUNT(*) FROM vlan_groups"), "1");  // the one created by name stays
}

// The outbox is handed over on the way to every audit write and trail read, which run on the command thread: ipam.db's
// write lock, which a source sync holds for its whole run, never holds them up. The entries reach the trail at once;
// forgetting them waits for a later call once the lock is free.
TEST_F(RecordCommandTest, TheOutboxIsHandedOverWithoutWaitingForTheStoresWriteLock) {
  struct Step {
    std::string what;
    std::function<bool()> run;
  };
  const std::vector<Step> steps = {
      {"recording an entry",
       [] { return commercial::record_audit("system", "test.during_sync", "t", {}).has_value(); }},
      {"reading the trail", [] { return commercial::list_audit_logs(std::nullopt).has_value(); }},
  };
  const json rows = {{{"prefix_cidr", "10.7.0.0/24"}}};
  EXPECT_EQ(ok("ipam_import_records", {{"request", {{"kind", "prefixes"}, {"inputs", rows}}}}).size(), 1u);
  auto sync = raw();
  ASSERT_TRUE(sync.exec_script("BEGIN IMMEDIATE"));
  for (const auto& step : steps) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(step.run()) << step.what;
    // A guard far below the 5000 ms a wait for the lock would take, never a speed target.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500)) << step.what;
    EXPECT_EQ(audit_of("ipam.records_imported").size(), 1u) << step.what;
    EXPECT_EQ(text("SELECT COUNT(*) FROM audit_outbox"), "1") << step.what;
  }
  ASSERT_TRUE(sync.exec_script("COMMIT"));
  ASSERT_TRUE(commercial::list_audit_logs(std::nullopt));
  EXPECT_EQ(text("SELECT COUNT(*) FROM audit_outbox"), "0");
  EXPECT_EQ(audit_of("ipam.records_imported").size(), 1u);
  EXPECT_EQ(audit_of("test.during_sync").size(), 1u);
}

// A call that meets a hand-over under way waits for it rather than passing it by: a trail read then holds the
// outbox's entries, and an entry recorded meanwhile comes after them.
TEST_F(RecordCommandTest, CallsMeetingAHandOverUnderWayWaitForIt) {
  const json rows = {{{"prefix_cidr", "10.7.0.0/24"}}};
  EXPECT_EQ(ok("ipam_import_records", {{"request", {{"kind", "prefixes"}, {"inputs", rows}}}}).size(), 1u);
  // Another writer of the trail keeps the first hand-over waiting in the middle, its entries not yet delivered.
  auto trail = sqlite::Database::open(dir_.path() / "commercial.db");
  ASSERT_TRUE(trail);
  ASSERT_TRUE(trail->exec_script("BEGIN IMMEDIATE"));
  std::thread first([] { (void)commercial::list_audit_logs(std::nullopt); });
  for (int i = 0; i < 5000 && audit_outbox_may_hold(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(audit_outbox_may_hold());
  std::vector<std::string> read;
  std::thread reader([&] {
    if (auto logs = commercial::list_audit_logs(std::nullopt)) {
      for (const auto& log : *logs) read.push_back(log.action);
    }
  });
  std::thread recorder([] { (void)commercial::record_audit("system", "test.meanwhile", "t", {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(trail->exec_script("COMMIT"));
  for (auto* thread : {&first, &reader, &recorder}) thread->join();
  EXPECT_EQ(std::ranges::count(read, std::string("ipam.records_imported")), 1);
  EXPECT_EQ(kalvenor::test::first_text(
                std::move(*trail), "SELECT group_concat(action, ' ') FROM (SELECT action FROM audit_logs ORDER BY id)"),
            "ipam.records_imported test.meanwhile");
}

// Each failure a page can meet names its kind, so the page words it in its own language; the text is the
// catalogue's wording of that kind with the failure's values.
TEST_F(RecordCommandTest, FailuresNameTheirKind) {
  json too_many = json::array();
  for (int i = 0; i <= 1000; ++i) too_many.push_back({{"prefix_cidr", fmt::format("10.{}.{}.0/24", i / 256, i % 256)}});
  struct Case {
    std::string command;
    json args;
    std::string kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ipam_update_review_status",
       {{"request", {{"object_type", "vlans"}, {"ids", {"v1"}}, {"review_status", "Approved"}}}},
       "ipam.reviewStatusInvalid",
       "review_status only supports pending or approved"},
      {"ipam_update_review_status",
       {{"request", {{"object_type", "ip_ranges"}, {"ids", {"r1"}}, {"review_status", "approved"}}}},
       "ipam.objectTypeUnsupported",
       "unsupported IPAM object_type: ip_ranges"},
      {"ipam_update_terminal_trace_job", {{"request", {{"id", " "}}}}, "ipam.idRequired", "id is required"},
      {"ipam_update_terminal_trace_job",
       {{"request", {{"id", "nope"}}}},
       "ipam.traceJobMissing",
       "终端溯源任务 nope 不存在"},
      {"ipam_import_records",
       {{"request", {{"kind", "prefixes"}, {"inputs", too_many}}}},
       "ipam.importTooLarge",
       "一次最多导入 1000 行"},
      {"ipam_upsert_prefix", {{"input", {{"prefix_cidr", "10.0.0.0/33"}}}}, "ipam.badIpv4Length", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(answer.error().message, c.text);
    }
  }
}

}  // namespace
}  // namespace kalvenor::ipam::test
