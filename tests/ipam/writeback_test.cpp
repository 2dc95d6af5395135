// ipam_writeback_preview and ipam_writeback_execute through the dispatcher, on a real ipam.db, against the NetBox
// and phpIPAM fakes: what the preview finds (and that it only reads), what the execution sends, stores and
// reports, and that the fake holds afterwards exactly what was reported.
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "ipam/sources.hpp"
#include "ipam/writeback.hpp"
#include "ipam/source_peers_fixture.hpp"
#include "support/kinded_lines.hpp"
#include "support/core_errors.hpp"

namespace kalvenor::ipam::test {
namespace {

using kalvenor::test::SourcePeer;

json netbox_fixture() {
  return {
      {"vlan_groups",
       {{{"id", 1}, {"display", "Campus"}, {"name", "Campus"}, {"slug", "campus"}, {"description", "Campus access"}},
        {{"id", 2}, {"display", "Data Centre"}, {"name", "Data Centre"}, {"slug", "dc"}, {"description", ""}}}},
      {"vlans",
       {{{"id", 10},
         {"display", "Users (120)"},
         {"vid", 120},
         {"name", "Users"},
         {"group", {{"id", 1}, {"name", "Campus"}}}},
        {{"id", 11},
         {"display", "Users (120)"},
         {"vid", 120},
         {"name", "Users"},
         {"group", {{"id", 2}, {"name", "Data Centre"}}}}}},
      {"prefixes",
       {{{"id", 100}, {"display", "10.20.0.0/16"}, {"prefix", "10.20.0.0/16"}, {"description", "Campus block"}},
        {{"id", 101}, {"display", "10.20.1.0/24"}, {"prefix", "10.20.1.0/24"}, {"description", "Users"}},
        {{"id", 102}, {"prefix", "10.40.0.0/24"}},
        {{"id", 103}, {"prefix", "10.40.0.0/24"}},
        {{"prefix", "10.50.0.0/24"}, {"display", "no id"}}}},
      {"ip_addresses",
       {{{"id", 1000},
         {"display", "10.20.1.1/24"},
         {"address", "10.20.1.1/24"},
         {"description", "Core gateway"},
         {"status", {{"value", "active"}, {"label", "Active"}}}}}},
  };
}

json phpipam_fixture() {
  return {
      {"l2domains", {{{"id", "1"}, {"name", "default"}, {"description", "Default L2 domain"}}}},
      {"vlans",
       {{{"vlanId", "3"}, {"domainId", "1"}, {"name", "Users"}, {"number", "0120"}, {"description", "Office"}}}},
      {"subnets",
       {{{"id", "7"}, {"subnet", "10.30.0.0"}, {"mask", "16"}, {"description", "Campus block"}, {"isFolder", "0"}},
        {{"id", "8"}, {"subnet", "10.30.1.0"}, {"mask", "24"}, {"description", nullptr}, {"isFolder", "0"}},
        {{"id", "9"}, {"subnet", "10.30.2.0"}, {"mask", "24"}, {"description", "plans"}, {"isFolder", "1"}},
        {{"id", "11"}, {"subnet", "10.30.3.0"}, {"mask", "24"}, {"isFolder", "0"}},
        {{"id", "12"}, {"subnet", "10.30.3.0"}, {"mask", "24"}, {"isFolder", "0"}}}},
      {"addresses",
       {{{"id", "21"},
         {"subnetId", "8"},
         {"ip", "10.30.1.5"},
         {"description", nullptr},
         {"note", "rack 4"},
         {"tag", "2"}}}},
  };
}

class WritebackTest : public SourcePeersTest {
 protected:
  void SetUp() override { start_with(netbox_fixture(), phpipam_fixture()); }

  static json request(const std::string& target, const std::string& type, const std::vector<std::string>& ids,
                      bool allow_create = false, const json& settings = config()) {
    return {{"target", target},
            {"object_type", type},
            {"local_ids", ids},
            {"allow_create_unmatched", allow_create},
            {"config", settings}};
  }
  json preview(const json& r) { return ok("ipam_writeback_preview", {{"request", r}}); }
  json execute(const json& r) { return ok("ipam_writeback_execute", {{"request", r}}); }

  // Local records through the store's own commands; `review` other than approved is set afterwards.
  std::string prefix(const std::string& id, const std::string& cidr, const json& description = nullptr) {
    ok("ipam_upsert_prefix", {{"input", {{"id", id}, {"prefix_cidr", cidr}, {"description", description}}}});
    return id;
  }
  std::string address(const std::string& id, const std::string& cidr, const json& description = nullptr,
                      const json& status = nullptr) {
    ok("ipam_upsert_ip_address", {{"input",
                                   {{"id", id},
                                    {"address_cidr", cidr},
                                    {"description", description},
                                    {"status", status},
                                    {"user_note", "local note"}}}});
    return id;
  }
  std::string group(const std::string& id, const std::string& name, const json& slug = nullptr,
                    const json& description = nullptr) {
    ok("ipam_upsert_vlan_group",
       {{"input", {{"id", id}, {"name", name}, {"slug", slug}, {"description", description}}}});
    return id;
  }
  std::string vlan(const std::string& id, int number, const std::string& name, const json& group_id = nullptr) {
    ok("ipam_upsert_vlan", {{"input", {{"id", id}, {"vlan_id", number}, {"name", name}, {"vlan_group_id", group_id}}}});
    return id;
  }
  // A binding as a sync leaves it; `base` is the record's values then (none: a binding that cannot tell an edit).
  void bind_to(const std::string& source, const std::string& type, const std::string& local_id,
               const std::string& external_id, const std::optional<json>& base = std::nullopt) {
    auto db = store();
    auto done = db.upsert_external_ref(source, type, external_id, type, local_id,
                                       base ? std::optional<std::string>(base->dump()) : std::nullopt,
                                       json{{"id", external_id}});
    ASSERT_TRUE(done) << done.error().message;
  }

  // "METHOD path" of every request the fake got, oldest first.
  static std::vector<std::string> sent(const SourcePeer& peer) {
    std::vector<std::string> out;
    for (const auto& entry : peer.requests()) {
      out.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
    }
    return out;
  }
  // The bodies of the writes (POST other than sign-in, PATCH), each with its method and path.
  static std::vector<std::string> writes(const SourcePeer& peer) {
    std::vector<std::string> out;
    for (const auto& entry : peer.requests()) {
      const auto method = entry["method"].get<std::string>();
      const auto path = entry["path"].get<std::string>();
      if ((method == "POST" && !path.ends_with("/user/")) || method == "PATCH") {
        out.push_back(method + " " + path + " " + entry["body"].get<std::string>());
      }
    }
    return out;
  }
  // Bindings as "source type external_id local_id fingerprint".
  std::vector<std::string> bindings() {
    std::vector<std::string> out;
    auto db = raw();
    auto rows = db.query(
        "SELECT source_name, external_type, external_id, local_id, IFNULL(fingerprint, '-') "
        "FROM external_refs ORDER BY source_name, external_type, external_id");
    while (rows && rows->step().value_or(false)) {
      out.push_back(
          fmt::format("{} {} {} {} {}", rows->text(0), rows->text(1), rows->text(2), rows->text(3), rows->text(4)));
    }
    return out;
  }
  json raw_payload(const std::string& source, const std::string& external_id) {
    return json::parse(text(fmt::format(
        "SELECT raw_payload FROM external_refs WHERE source_name = '{}' AND external_id = '{}'", source, external_id)));
  }
  // One line per item: "local_id status remote_id match_source | messages | missing".
  static std::vector<std::string> preview_lines(const json& response) {
    std::vector<std::string> out;
    for (const auto& item : response["items"]) {
      const auto text_or_dash = [](const json& v) { return v.is_null() ? std::string("-") : v.get<std::string>(); };
      std::string messages;
      for (const auto& m : item["messages"]) messages += (messages.empty() ? "" : "; ") + m["text"].get<std::string>();
      std::string missing;
      for (const auto& m : item["missing_definitions"]) {
        missing += (missing.empty() ? "" : "; ") + m["text"].get<std::string>();
      }
      out.push_back(fmt::format("{} {} {} {} | {} | {}", item["local_id"].get<std::string>(),
                                item["status"].get<std::string>(), text_or_dash(item["remote_id"]),
                                text_or_dash(item["match_source"]), messages, missing));
    }
    return out;
  }
  static std::vector<std::string> execution_lines(const json& response) {
    std::vector<std::string> out;
    for (const auto& item : response["items"]) {
      std::string messages;
      for (const auto& m : item["messages"]) messages += (messages.empty() ? "" : "; ") + m["text"].get<std::string>();
      out.push_back(fmt::format("{} {} {} | {}", item["local_id"].get<std::string>(), item["action"].get<std::string>(),
                                item["remote_id"].is_null() ? "-" : item["remote_id"].get<std::string>(), messages));
    }
    return out;
  }
  // A prefix of each kind NetBox's preview tells apart: bound, and its prefix edited here since; bound to an object
  // deleted at the server since; matching two objects; matching one without id; new; not approved; in conflict.
  void netbox_prefix_cases() {
    bind_to("netbox", "prefix", prefix("p-bound", "10.99.0.0/24"), "101",
            json{{"prefix", "10.20.1.0/24"}, {"description", nullptr}});
    bind_to("netbox", "prefix", prefix("p-gone", "10.20.0.0/16"), "555");
    prefix("p-dup", "10.40.0.0/24");
    prefix("p-noid", "10.50.0.0/24");
    prefix("p-new", "10.60.0.0/24");
    prefix("p-pending", "10.61.0.0/24");
    prefix("p-conflict", "10.62.0.0/24");
    exec(
        "UPDATE prefixes SET review_status = 'Approved' WHERE id = 'p-pending';"
        "UPDATE prefixes SET source_status = 'conflict' WHERE id = 'p-conflict';");
  }
  // The confirmed preview's items as the dialog sends them back.
  static json confirmed(const json& preview_response) {
    json out = json::array();
    for (const auto& item : preview_response["items"]) {
      json fields = json::array();
      for (const auto& f : item["fields"]) fields.push_back({{"field", f["field"]}, {"new", f["new"]}});
      out.push_back({{"local_id", item["local_id"]},
                     {"title", item["title"]["text"]},
                     {"status", item["status"]},
                     {"remote_id", item["remote_id"]},
                     {"fields", fields}});
    }
    return out;
  }
};

// ---- Preview ----------------------------------------------------------------------------------------------------

TEST_F(WritebackTest, NetBoxPrefixPreviewFindsBindingsKeysAndCreatableRecords) {
  netbox_prefix_cases();
  const auto refs_before = bindings();
  const std::vector<std::string> ids{"p-bound",   "p-gone",     "p-dup",     "p-noid", "p-new",
                                     "p-pending", "p-conflict", "p-missing", "p-new"};

  auto answer = preview(request("netbox", "prefixes", ids, true));
  EXPECT_EQ(preview_lines(answer),
            (std::vector<std::string>{
                "p-bound ready_update 101 external_ref |  | ",
                "p-gone deleted_remote 555 - | 远端对象已被删除；仅在选择“重新创建远端已删除的对象”时重建 | ",
                "p-dup skip_ambiguous_match - - | 命中 2 个远端对象，无法唯一定位 | ",
                "p-noid skip_unsupported - natural_key | 远端对象缺少 ID，无法更新 | ",
                "p-new ready_create - - |  | ",
                "p-pending skip_unsupported - - | 仅允许 review_status = approved 的记录参与反写 | ",
                "p-conflict skip_unsupported - - | source_status = conflict 的记录不能参与反写，请先处理冲突 | ",
                "p-missing error - - | 本地记录不存在或已被删除 | ",
                "p-new ready_create - - |  | ",
            }));
  EXPECT_EQ(answer["target"], "netbox");
  EXPECT_EQ(answer["object_type"], "prefixes");
  EXPECT_EQ(answer["total"], 9);
  EXPECT_EQ(answer["ready_update"], 1);
  EXPECT_EQ(answer["ready_create"], 2);
  EXPECT_EQ(answer["skipped"], 5);
  EXPECT_EQ(answer["failed"], 1);
  EXPECT_EQ(answer["items"][0]["fields"], (json::array({{{"field", "prefix"},
                                                         {"old", "10.20.1.0/24"},
                                                         {"new", "10.99.0.0/24"},
                                                         {"conflict", false},
                                                         {"resolution", nullptr}}})));
  EXPECT_EQ(answer["items"][0]["remote_display"], "10.20.1.0/24");
  EXPECT_EQ(answer["items"][0]["remote_scope"]["text"], "VRF 全局");
  EXPECT_EQ(answer["items"][0]["natural_key"], "prefix=10.99.0.0/24");
  EXPECT_EQ(answer["items"][7]["title"]["text"], "缺失记录 p-missing");
  EXPECT_EQ(answer["items"][7]["natural_key"], "-");

  // Without the creation switch an unmatched prefix is only skipped.
  answer = preview(request("netbox", "prefixes", {"p-new"}));
  EXPECT_EQ(
      preview_lines(answer),
      (std::vector<std::string>{"p-new skip_unsupported - - | 未匹配到远端对象，且当前未启用“允许新建未绑定对象” | "}));

  // Only reads went out (the trailing "/" of the URL is not doubled), and nothing was stored.
  const auto lines = sent(*netbox_);
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("GET /api/ipam/") || line == "OPTIONS /api/ipam/prefixes/") << line;
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "OPTIONS /api/ipam/prefixes/"), 2);
  EXPECT_EQ(bindings(), refs_before);
  EXPECT_EQ(netbox_->data(), netbox_fixture());
}

TEST_F(WritebackTest, NetBoxVlanAndGroupPreview) {
  group("g-campus", "campus", "campus");
  group("g-core", " CORE ", "core");
  group("g-noslug", "Edge");
  group("g-blankslug", "Edge 2", "  ");
  vlan("v-campus", 120, "users", "g-campus");  // only the one in group Campus (id 1) matches
  vlan("v-unknown-group", 130, "voice", "g-core");
  vlan("v-nogroup", 120, "Users");  // no group: neither grouped remote VLAN is its counterpart

  auto answer = preview(request("netbox", "vlan_groups", {"g-campus", "g-core", "g-noslug", "g-blankslug"}, true));
  EXPECT_EQ(preview_lines(answer),
            (std::vector<std::string>{
                "g-campus ready_update 1 natural_key |  | ",
                "g-core ready_create - - |  | ",
                "g-noslug skip_missing_definition - - |  | 本地 VLAN 组缺少 slug，无法在 NetBox 中新建",
                "g-blankslug skip_missing_definition - - |  | 本地 VLAN 组缺少 slug，无法在 NetBox 中新建",
            }));
  EXPECT_EQ(answer["items"][1]["natural_key"], "name= CORE ");

  answer = preview(request("netbox", "vlans", {"v-campus", "v-unknown-group", "v-nogroup"}, true));
  EXPECT_EQ(preview_lines(answer), (std::vector<std::string>{
                                       "v-campus ready_update 10 natural_key |  | ",
                                       "v-unknown-group skip_missing_definition - - |  | NetBox VLAN 组不存在:  CORE ",
                                       "v-nogroup ready_create - - |  | ",
                                   }));
  EXPECT_EQ(answer["items"][0]["title"]["text"], "VLAN 120 · users");
  EXPECT_EQ(answer["items"][0]["natural_key"], "vid=120 group=campus");
  EXPECT_EQ(answer["items"][2]["natural_key"], "vid=120 name=Users");
  // VLAN groups and VLANs need no OPTIONS request.
  for (const auto& line : sent(*netbox_)) EXPECT_TRUE(line.starts_with("GET ")) << line;
}

// A group without a name (as a source sent it) meets no remote group by its name, not even one without a name
// (the sync adopts none so), and is made on neither target: not as new, not again after its object was deleted. A
// VLAN in it is not put in a remote group without a name.
TEST_F(WritebackTest, AGroupWithoutANameMeetsNoGroupAndIsNotCreated) {
  json netbox = netbox_fixture();
  netbox["vlan_groups"].push_back({{"id", 3}, {"name", ""}, {"slug", "blank"}});
  netbox["vlan_groups"].push_back({{"id", 4}, {"name", "  "}, {"slug", "blank-2"}});
  netbox_->set_data(netbox);
  json php = phpipam_fixture();
  php["l2domains"].push_back({{"id", "2"}, {"name", ""}});
  php["l2domains"].push_back({{"id", "3"}, {"name", " "}});
  phpipam_->set_data(php);
  exec(
      "INSERT INTO vlan_groups (id, name, slug, description, source_status, review_status, created_at, updated_at) "
      "VALUES ('g-unnamed', '', 'unnamed', NULL, 'synced', 'approved', 't', 't'), "
      "('g-gone', '', 'gone', NULL, 'synced', 'approved', 't', 't')");
  vlan("v-unnamed", 300, "Edge", "g-unnamed");
  bind_to("netbox", "vlan_group", "g-gone", "99");
  bind_to("phpipam", "vlan_group", "g-gone", "99");

  for (const std::string target : {"netbox", "phpipam"}) {
    const std::string source = target == "netbox" ? "NetBox" : "phpIPAM";
    json groups = request(target, "vlan_groups", {"g-unnamed", "g-gone"}, true);
    groups["recreate_deleted"] = true;
    EXPECT_EQ(preview_lines(preview(groups)),
              (std::vector<std::string>{
                  "g-unnamed skip_missing_definition - - |  | VLAN 组没有名称：不会在 " + source + " 中新建",
                  "g-gone skip_missing_definition - - |  | VLAN 组没有名称：不会在 " + source + " 中新建",
              }))
        << target;
    EXPECT_EQ(preview_lines(preview(request(target, "vlans", {"v-unnamed"}, true))),
              (std::vector<std::string>{"v-unnamed skip_missing_definition - - |  | " + source + " VLAN 组不存在: "}))
        << target;
    EXPECT_EQ(writes(target == "netbox" ? *netbox_ : *phpipam_), std::vector<std::string>{}) << target;
  }
}

TEST_F(WritebackTest, NetBoxCreationCheck) {
  prefix("p-new", "10.60.0.0/24");
  address("a-plain", "10.60.0.9/24");
  address("a-status", "10.60.0.10/24", nullptr, "   ");
  struct Case {
    std::string scenario, type;
    std::vector<std::string> ids;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"options-required",
       "prefixes",
       {"p-new"},
       {"p-new skip_unsupported - - | NetBox prefix 创建缺少必填字段: tenant_code | "}},
      // A required, writable status is missing only for an address without a local status (blank counts).
      {"options-required",
       "ip_addresses",
       {"a-plain", "a-status"},
       {"a-plain skip_unsupported - - | NetBox IP 创建缺少必填字段: dns_name, status | ",
        "a-status skip_unsupported - - | NetBox IP 创建缺少必填字段: dns_name | "}},
      {"options-no-actions", "ip_addresses", {"a-plain"}, {"a-plain ready_create - - |  | "}},
      {"", "ip_addresses", {"a-plain"}, {"a-plain ready_create - - |  | "}},
  };
  for (const auto& c : cases) {
    auto answer = preview(request("netbox", c.type, c.ids, true, config(c.scenario)));
    EXPECT_EQ(preview_lines(answer), c.lines) << c.scenario << " " << c.type;
  }
  const std::string base = netbox_->base("options-401");
  EXPECT_EQ(error("ipam_writeback_preview",
                  {{"request", request("netbox", "prefixes", {"p-new"}, true, config("options-401"))}}),
            fmt::format("NetBox OPTIONS 返回错误状态: 401 Unauthorized，URL: {}/api/ipam/prefixes/，响应预览: "
                        "{{\"detail\":\"Authentication credentials were not provided.\"}}",
                        base));
  EXPECT_EQ(error("ipam_writeback_preview",
                  {{"request", request("netbox", "ip_addresses", {}, true, config("options-empty"))}}),
            fmt::format("解析 NetBox OPTIONS 响应失败: {}/api/ipam/ip-addresses/", netbox_->base("options-empty")));
}

TEST_F(WritebackTest, PhpIpamPreview) {
  address("a-known", "10.30.1.5/32");
  address("a-new", "10.30.1.77/24");
  address("a-folder", "10.30.2.9/24");
  address("a-twice", "10.30.3.9/24");
  address("a-orphan", "192.0.2.9/32");
  address("a-pending", "10.30.1.78/24");
  prefix("p-campus", "10.30.0.0/16");
  prefix("p-block", "10.30.1.0/24");
  prefix("p-folder", "10.30.2.0/24");
  prefix("p-twice", "10.30.3.0/24");
  exec("UPDATE ip_addresses SET review_status = 'pending' WHERE id = 'a-pending'");
  // The containing prefix of each address is the longest local one. A match whose record has no values of its own
  // has nothing to write.
  auto answer = preview(
      request("phpipam", "ip_addresses", {"a-known", "a-new", "a-folder", "a-twice", "a-orphan", "a-pending"}, true));
  EXPECT_EQ(preview_lines(answer),
            (std::vector<std::string>{
                "a-known unchanged 21 natural_key |  | ",
                "a-new ready_create - - |  | ",
                "a-folder skip_missing_definition - - |  | phpIPAM 父 subnet 未唯一解析: 10.30.2.0/24",
                "a-twice skip_missing_definition - - |  | phpIPAM 父 subnet 未唯一解析: 10.30.3.0/24",
                "a-orphan skip_missing_definition - - |  | 本地 IP 记录缺少 prefix_cidr，无法在 phpIPAM 中创建",
                "a-pending skip_unsupported - - | 仅允许 review_status = approved 的记录参与反写 | ",
            }));

  answer = preview(request("phpipam", "prefixes", {"p-campus", "p-folder", "p-twice"}, true));
  EXPECT_EQ(preview_lines(answer),
            (std::vector<std::string>{
                "p-campus unchanged 7 natural_key |  | ",
                "p-folder skip_unsupported - - | phpIPAM 前缀新建需要 sectionId，本地模型未提供 | ",
                "p-twice skip_ambiguous_match - - | 命中 2 个远端对象，无法唯一定位 | ",
            }));

  group("g-default", "DEFAULT");
  vlan("v-users", 120, "users", "g-default");
  vlan("v-new", 300, "servers", "g-default");
  group("g-other", "Other");
  vlan("v-other", 310, "x", "g-other");
  answer = preview(request("phpipam", "vlans", {"v-users", "v-new", "v-other"}, true));
  EXPECT_EQ(preview_lines(answer), (std::vector<std::string>{
                                       "v-users ready_update 3 natural_key |  | ",
                                       "v-new ready_create - - |  | ",
                                       "v-other skip_missing_definition - - |  | phpIPAM VLAN 组不存在: Other",
                                   }));

  // A missing controller turns every pending record away; rejected ones keep their own reasons.
  phpipam_->clear_log();
  answer = preview(request("phpipam", "ip_addresses", {"a-known", "a-pending"}, true, config("", "no-options")));
  EXPECT_EQ(preview_lines(answer),
            (std::vector<std::string>{
                "a-known skip_unsupported - - | phpIPAM 控制器不可用: addresses/ | ",
                "a-pending skip_unsupported - - | 仅允许 review_status = approved 的记录参与反写 | ",
            }));
  // One sign-in serves the fetch and the controller check; nothing but reads.
  const auto lines = sent(*phpipam_);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /s/no-options/api/kalv/user/"), 1)
      << ::testing::PrintToString(lines);
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("GET ") || line.starts_with("OPTIONS ") || line.ends_with("/user/")) << line;
  }
  EXPECT_EQ(phpipam_->data(), phpipam_fixture());

  // Any other refusal of the controller check (throttled past its retries, a server down, a page not found that is
  // not phpIPAM's word for a controller) says nothing of the controller: the preview fails with that status.
  for (const auto& [scenario, status] : std::vector<std::pair<std::string, std::string>>{
           {"options-503", "503 Service Unavailable"},
           {"options-429", "429 Too Many Requests"},
           {"options-404", "404 Not Found"},
       }) {
    SCOPED_TRACE(scenario);
    const auto failure =
        error("ipam_writeback_preview",
              {{"request", request("phpipam", "ip_addresses", {"a-known"}, true, config("", scenario))}});
    EXPECT_TRUE(failure.starts_with(
        fmt::format("phpIPAM 返回错误状态: {}，URL: {}/api/kalv/addresses/", status, phpipam_->base(scenario))))
        << failure;
  }
}

TEST_F(WritebackTest, RefusedPreviews) {
  prefix("p1", "10.60.0.0/24");
  json off = config();
  off["netbox"]["enabled"] = false;
  json blank_url = config();
  blank_url["netbox"]["url"] = "  ";
  json app_code = config();
  app_code["phpipam"]["auth_mode"] = "ssl_app_code_token";
  EXPECT_EQ(error("ipam_writeback_preview", {{"request", request("netbox", "prefixes", {"p1"}, false, off)}}),
            "NetBox 未启用或配置不完整");
  EXPECT_EQ(error("ipam_writeback_execute", {{"request", request("netbox", "prefixes", {"p1"}, false, blank_url)}}),
            "NetBox 未启用或配置不完整");
  EXPECT_EQ(error("ipam_writeback_preview", {{"request", request("phpipam", "prefixes", {"p1"}, false, app_code)}}),
            "phpIPAM 未启用或配置不完整");

  // Stored settings hold the interface's ciphertext: refused before anything is sent.
  IpamSourceConfig stored;
  stored.netbox = NetBoxIpamConfig{netbox_->base(), "U2FsdGVkX1+AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true, true};
  ASSERT_TRUE(save_source_config(stored));
  const json without_config{{"target", "netbox"}, {"object_type", "prefixes"}, {"local_ids", {"p1"}}};
  EXPECT_EQ(error("ipam_writeback_preview", {{"request", without_config}}),
            "已保存的数据源密钥为加密形式，请求需携带数据源配置");
  EXPECT_EQ(error("ipam_writeback_execute", {{"request", without_config}}),
            "已保存的数据源密钥为加密形式，请求需携带数据源配置");
  EXPECT_TRUE(netbox_->requests().empty());

  // Arguments, then the permission.
  EXPECT_EQ(error("ipam_writeback_preview", {{"request", {{"object_type", "prefixes"}}}}),
            ::kalvenor::test::missing_member("request", "ipam_writeback_preview", "target").message);
  EXPECT_EQ(
      error("ipam_writeback_preview", {{"request", {{"target", "ipam"}, {"object_type", "prefixes"}}}}),
      ::kalvenor::test::member_not_one_of("request", "ipam_writeback_preview", "target", "netbox、phpipam").message);
  EXPECT_EQ(error("ipam_writeback_execute",
                  {{"request", json::array({"netbox", "prefixes", {}, false, nullptr, nullptr, 1})}}),
            ::kalvenor::test::unreadable_argument("request", "ipam_writeback_execute").message);
  // The array form, with an empty list: the inventory is still fetched and the OPTIONS request sent.
  auto empty = preview(json::array({"netbox", "prefixes", json::array(), false, config()}));
  EXPECT_EQ(empty["total"], 0);
  EXPECT_TRUE(empty["items"].empty());
  const auto lines = sent(*netbox_);
  EXPECT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "OPTIONS /api/ipam/prefixes/");
  sign_in_as_viewer();
  EXPECT_EQ(error("ipam_writeback_preview", {{"request", request("netbox", "prefixes", {"p1"})}}),
            "当前用户缺少权限: ipam.sync");
  EXPECT_EQ(error("ipam_writeback_execute", {{"request", request("netbox", "prefixes", {"p1"})}}),
            "当前用户缺少权限: ipam.sync");
}

// ---- Execution --------------------------------------------------------------------------------------------------

TEST_F(WritebackTest, NetBoxPrefixExecutionWritesReportsAndBinds) {
  // Synced as "Users", its description edited here since.
  bind_to("netbox", "prefix", prefix("p-bound", "10.20.1.0/24", "Users and printers"), "101",
          json{{"prefix", "10.20.1.0/24"}, {"description", "Users"}});
  prefix("p-key", "10.20.0.0/16");  // found by key; no description: the remote one stays, nothing to write
  prefix("p-fail", "10.70.0.0/24", "refused by the server");
  prefix("p-new", "10.71.0.0/24", "Lab");
  prefix("p-dup", "10.40.0.0/24");
  json data = netbox_fixture();
  data["fail_writes"] = {"10.70.0.0/24"};
  netbox_->set_data(data);

  auto answer = execute(request("netbox", "prefixes", {"p-bound", "p-key", "p-fail", "p-dup", "p-new"}, true));
  const std::string base = netbox_->base();
  EXPECT_EQ(execution_lines(answer),
            (std::vector<std::string>{
                "p-bound updated 101 | NetBox external_ref 已刷新",
                "p-key skipped 100 | ",
                fmt::format("p-fail failed - | NetBox 写入失败: 500 Internal Server Error，URL: {}/api/ipam/prefixes/，"
                            "响应预览: <h1>Server Error (500)</h1>",
                            base),
                "p-dup skipped - | 命中 2 个远端对象，无法唯一定位",
                "p-new created 104 | NetBox external_ref 已创建并回填",
            }));
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["created"], 1);
  EXPECT_EQ(answer["updated"], 1);
  EXPECT_EQ(answer["skipped"], 2);
  EXPECT_EQ(answer["failed"], 1);
  EXPECT_TRUE(answer["messages"].empty());

  // One inventory fetch and one OPTIONS for the whole execution, a read of the object before its update, then
  // the writes: an update only the field edited here, a creation without the values the record lacks.
  EXPECT_EQ(writes(*netbox_),
            (std::vector<std::string>{
                R"(PATCH /api/ipam/prefixes/101/ {"description":"Users and printers"})",
                R"(POST /api/ipam/prefixes/ {"description":"refused by the server","prefix":"10.70.0.0/24"})",
                R"(POST /api/ipam/prefixes/ {"description":"Lab","prefix":"10.71.0.0/24"})",
            }));
  EXPECT_EQ(sent(*netbox_).size(), 4u + 1u + 1u + 3u);
  EXPECT_EQ(netbox_->requests()[5]["method"], "GET");
  EXPECT_EQ(netbox_->requests()[6]["headers"]["content-type"], "application/json");

  // The fake agrees with every reported item, and nothing else changed.
  json expected = data;
  expected["prefixes"][1]["description"] = "Users and printers";
  expected["prefixes"].push_back({{"id", 104},
                                  {"prefix", "10.71.0.0/24"},
                                  {"description", "Lab"},
                                  {"display", "10.71.0.0/24"},
                                  {"status", {{"value", "active"}, {"label", "Active"}}},
                                  {"vrf", nullptr}});
  EXPECT_EQ(netbox_->data(), expected);

  EXPECT_EQ(bindings(), (std::vector<std::string>{
                            R"(netbox prefix 101 p-bound {"description":"Users and printers","prefix":"10.20.1.0/24"})",
                            R"(netbox prefix 104 p-new {"description":"Lab","prefix":"10.71.0.0/24"})",
                        }));
  EXPECT_EQ(raw_payload("netbox", "104")["prefix"], "10.71.0.0/24");
  // The local records themselves are untouched.
  EXPECT_EQ(text("SELECT source_status || ' ' || review_status FROM prefixes WHERE id = 'p-new'"), "local approved");

  // Again: the binding written leads the second run to the same object, which has nothing left to write.
  netbox_->clear_log();
  answer = execute(request("netbox", "prefixes", {"p-new"}, true));
  EXPECT_EQ(execution_lines(answer), (std::vector<std::string>{"p-new skipped 104 | "}));
  EXPECT_TRUE(writes(*netbox_).empty());
  EXPECT_EQ(bindings().size(), 2u);
}

// A record bound by its creation at the server was not seen by the sync before it: its "last seen" stays empty
// until a sync sees it.
TEST_F(WritebackTest, ARecordCreatedByAWriteBackWasNotSeenByAnEarlierSync) {
  const struct {
    const char* target;
    const char* type;
    const char* list;
    std::function<std::string()> make;
  } cases[] = {
      {"netbox", "prefixes", "ipam_list_prefixes", [&] { return prefix("p-new", "10.71.0.0/24", "Lab"); }},
      {"phpipam", "ip_addresses", "ipam_list_ip_addresses",
       [&] { return address("a-new", "10.30.1.40/24", "Printer", "3"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    start_with(netbox_fixture(), phpipam_fixture());
    // The fixtures hold objects a sync refuses; the others are stored and seen.
    const auto sync = [&] { ok("ipam_sync_sources", {{"request", {{"sources", {c.target}}, {"config", config()}}}}); };
    sync();
    advance(1000);
    const std::string id = c.make();
    ASSERT_EQ(execute(request(c.target, c.type, {id}, true))["created"], 1);
    const auto last_seen = [&] {
      for (const auto& record : ok(c.list)) {
        if (record["id"] == id) return record["last_seen_at"];
      }
      return json("absent");
    };
    EXPECT_EQ(last_seen(), nullptr);
    advance(1000);
    sync();
    EXPECT_EQ(last_seen(), text(fmt::format("SELECT seen_at FROM sync_sightings WHERE source_name = '{}'", c.target)));
  }
}

TEST_F(WritebackTest, NetBoxAddressesGroupsAndVlans) {
  address("a-gw", "10.20.1.1/24", "Gateway", " Alive ");
  address("a-online", "10.20.1.2/24", nullptr, "online");
  address("a-blank", "10.20.1.3/24", "blank status", "  ");
  auto answer = execute(request("netbox", "ip_addresses", {"a-gw", "a-online", "a-blank"}, true));
  EXPECT_EQ(execution_lines(answer), (std::vector<std::string>{
                                         "a-gw updated 1000 | NetBox external_ref 已刷新",
                                         "a-online created 1001 | NetBox 不支持当前本地状态值“online”，本次已忽略 "
                                         "status 字段; NetBox external_ref 已创建并回填",
                                         "a-blank created 1002 | NetBox external_ref 已创建并回填",
                                     }));
  EXPECT_EQ(writes(*netbox_),
            (std::vector<std::string>{
                R"(PATCH /api/ipam/ip-addresses/1000/ {"description":"Gateway"})",
                R"(POST /api/ipam/ip-addresses/ {"address":"10.20.1.2/24"})",
                R"(POST /api/ipam/ip-addresses/ {"address":"10.20.1.3/24","description":"blank status"})",
            }));
  EXPECT_EQ(text("SELECT fingerprint FROM external_refs WHERE external_id = '1000'"),
            R"({"address":"10.20.1.1/24","description":"Gateway","status":" Alive "})");

  // A group without description, a group found by name, then VLANs in a group and without one.
  group("g-campus", "CAMPUS", "campus", "Campus access");
  group("g-lab", "Lab", "lab");
  netbox_->clear_log();
  answer = execute(request("netbox", "vlan_groups", {"g-campus", "g-lab"}, true));
  EXPECT_EQ(execution_lines(answer), (std::vector<std::string>{"g-campus updated 1 | NetBox external_ref 已刷新",
                                                               "g-lab created 3 | NetBox external_ref 已创建并回填"}));
  EXPECT_EQ(writes(*netbox_), (std::vector<std::string>{
                                  R"(PATCH /api/ipam/vlan-groups/1/ {"name":"CAMPUS"})",
                                  R"(POST /api/ipam/vlan-groups/ {"name":"Lab","slug":"lab"})",
                              }));
  EXPECT_EQ(text("SELECT fingerprint FROM external_refs WHERE external_id = '3' AND external_type = 'vlan_group'"),
            R"({"description":null,"name":"Lab","slug":"lab"})");

  vlan("v-lab", 200, "Lab users", "g-lab");
  vlan("v-free", 201, "Free");
  netbox_->clear_log();
  answer = execute(request("netbox", "vlans", {"v-lab", "v-free"}, true));
  EXPECT_EQ(execution_lines(answer),
            (std::vector<std::string>{"v-lab created 12 | NetBox external_ref 已创建并回填",
                                      "v-free created 13 | NetBox external_ref 已创建并回填"}));
  EXPECT_EQ(writes(*netbox_), (std::vector<std::string>{
                                  R"(POST /api/ipam/vlans/ {"group":"3","name":"Lab users","vid":200})",
                                  R"(POST /api/ipam/vlans/ {"group":null,"name":"Free","vid":201})",
                              }));
  EXPECT_EQ(text("SELECT fingerprint FROM external_refs WHERE external_id = '12' AND external_type = 'vlan'"),
            R"({"description":null,"name":"Lab users","vlan_group_id":"g-lab","vlan_group_name":"Lab","vlan_id":200})");
  EXPECT_EQ(netbox_->data()["vlans"][2]["group"], (json{{"id", 3}, {"name", "Lab"}, {"slug", "lab"}}));
}

TEST_F(WritebackTest, NetBoxAnswersWithoutIdOrBody) {
  bind_to("netbox", "prefix", prefix("p-bound", "10.20.1.0/24", "Users and printers"), "101",
          json{{"prefix", "10.20.1.0/24"}, {"description", "Users"}});
  prefix("p-new", "10.72.0.0/24");
  // An update keeps the preview's id; a creation reads the object back by its key.
  auto answer = execute(request("netbox", "prefixes", {"p-bound", "p-new"}, true, config("write-no-id")));
  EXPECT_EQ(execution_lines(answer),
            (std::vector<std::string>{"p-bound updated 101 | NetBox external_ref 已刷新",
                                      "p-new created 104 | NetBox external_ref 已创建并回填"}));
  EXPECT_EQ(raw_payload("netbox", "101")["id"], "101");  // the answer with the id put in
  EXPECT_EQ(raw_payload("netbox", "101")["description"], "Users and printers");
  EXPECT_EQ(raw_payload("netbox", "104")["id"], 104);  // the object read back
  // The read-back is a fetch of its own.
  const auto lines = sent(*netbox_);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /s/write-no-id/api/ipam/prefixes/?limit=1000"), 2);

  exec("UPDATE prefixes SET description = 'Users, printers and phones' WHERE id = 'p-bound'");
  answer = execute(request("netbox", "prefixes", {"p-bound"}, true, config("write-blank")));
  EXPECT_EQ(execution_lines(answer), (std::vector<std::string>{"p-bound updated 101 | NetBox external_ref 已刷新"}));
  EXPECT_EQ(raw_payload("netbox", "101"), (json{{"id", "101"}}));
}

// A write answered 429 waits for its Retry-After (seconds or an HTTP date) and is sent again, as reads are, on
// either server; one whose wait outlasts what the run may wait fails with the server's status and writes nothing.
TEST_F(WritebackTest, AThrottledWriteIsSentAgain) {
  struct Case {
    std::string target, scenario;
    std::size_t sent;
    std::string line;
    std::chrono::milliseconds budget{60'000};
  };
  const std::vector<Case> cases{
      {"netbox", "throttle-writes-429-1", 2, "p-bound updated 101 | NetBox external_ref 已刷新"},
      {"netbox", "throttle-date-writes-429-1", 2, "p-bound updated 101 | NetBox external_ref 已刷新"},
      {"phpipam", "throttle-writes-429-1", 2, "p-bound updated 8 | phpIPAM external_ref 已刷新"},
      {"phpipam", "throttle-date-writes-429-1", 2, "p-bound updated 8 | phpIPAM external_ref 已刷新"},
      // The sign-in throttled in front of the writes: asked again, then the one write.
      {"phpipam", "throttle-signin-429-1", 1, "p-bound updated 8 | phpIPAM external_ref 已刷新"},
      // Four answers of 429 outlast the three sends again: the last answer is the item's failure.
      {"phpipam", "throttle-writes-429-9", 4, ""},
      {"netbox", "throttle-writes-429-9", 4, ""},
      // A run's budget of 1.5 s pays one wait of a second: the second 429 is the item's failure.
      {"phpipam", "throttle-writes-429-9", 2, "", std::chrono::milliseconds(1500)},
      {"netbox", "throttle-writes-429-9", 2, "", std::chrono::milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.scenario);
    const bool netbox = c.target == "netbox";
    auto& peer = netbox ? *netbox_ : *phpipam_;
    netbox_->set_data(netbox_fixture());  // starts the fakes' counts again
    phpipam_->set_data(phpipam_fixture());
    exec("DELETE FROM external_refs; DELETE FROM prefixes;");
    const std::string cidr = netbox ? "10.20.1.0/24" : "10.30.1.0/24";
    bind_to(c.target, "prefix", prefix("p-bound", cidr, "Users and printers"), netbox ? "101" : "8",
            json{{"prefix", cidr}, {"description", netbox ? json("Users") : json(nullptr)}});
    peer.clear_log();
    const json settings = netbox ? config(c.scenario) : config("", c.scenario);
    SourceClientSettings client;
    client.retry_budget = std::make_shared<http::RetryBudget>(c.budget);
    auto executed = execute_writeback(
        request(c.target, "prefixes", {"p-bound"}, false, settings).get<IpamWritebackExecuteRequest>(), client);
    ASSERT_TRUE(executed) << executed.error().message;
    const json answer = *executed;
    EXPECT_EQ(writes(peer).size(), c.sent);
    const auto asked = sent(peer);
    EXPECT_EQ(
        std::count_if(asked.begin(), asked.end(), [](const std::string& line) { return line.ends_with("/user/"); }),
        netbox                                      ? 0
        : c.scenario.starts_with("throttle-signin") ? 2
                                                    : 1)
        << ::testing::PrintToString(asked);
    const json stored = netbox ? peer.data()["prefixes"][1] : peer.data()["subnets"][1];
    if (!c.line.empty()) {
      EXPECT_EQ(execution_lines(answer), std::vector<std::string>{c.line});
      EXPECT_EQ(stored["description"], "Users and printers");
    } else {
      EXPECT_EQ(answer["failed"], 1) << answer.dump();
      EXPECT_NE(answer.dump().find("429"), std::string::npos) << answer.dump();
      EXPECT_EQ(peer.data(), netbox ? netbox_fixture() : phpipam_fixture());
    }
  }
}

TEST_F(WritebackTest, ItemFailuresDoNotStopTheRun) {
  prefix("p1", "10.80.0.0/24");
  prefix("p2", "10.81.0.0/24");
  prefix("p3", "10.82.0.0/24");
  prefix("p4", "10.83.0.0/24");
  // The first binding write removes p2 (gone at its turn); p3's binding is refused after its write.
  exec(
      "CREATE TRIGGER drop_p2 AFTER INSERT ON external_refs WHEN NEW.local_id = 'p1' BEGIN "
      "DELETE FROM prefixes WHERE id = 'p2'; END;"
      "CREATE TRIGGER refuse_p3 BEFORE INSERT ON external_refs WHEN NEW.local_id = 'p3' BEGIN "
      "SELECT RAISE(ABORT, 'binding refused by policy'); END;");
  auto answer = execute(request("netbox", "prefixes", {"p1", "p2", "p3", "p4"}, true));
  EXPECT_EQ(execution_lines(answer),
            (std::vector<std::string>{
                "p1 created 104 | NetBox external_ref 已创建并回填",
                "p2 failed - | 执行时本地记录不存在",
                "p3 failed 105 | NetBox 写回成功，但保存 external_ref 失败: 数据不满足数据库的约束",
                "p4 created 106 | NetBox external_ref 已创建并回填",
            }));
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["failed"], 2);
  EXPECT_EQ(answer["created"], 2);
  // p3 exists remotely under the reported id.
  EXPECT_EQ(netbox_->data()["prefixes"][6]["prefix"], "10.82.0.0/24");
  EXPECT_EQ(netbox_->data()["prefixes"][6]["id"], 105);

  // A remote id is one path segment: one that spells a way to another object cannot reach it.
  json data = netbox_fixture();
  data["prefixes"].push_back({{"id", "9/../100"}, {"prefix", "10.93.0.0/24"}});
  netbox_->set_data(data);
  prefix("p5", "10.93.0.0/24", "moved");
  netbox_->clear_log();
  answer = execute(request("netbox", "prefixes", {"p5"}));
  EXPECT_EQ(execution_lines(answer),
            (std::vector<std::string>{"p5 failed - | 远端对象已在预检查后被删除，本条未执行"}));
  EXPECT_EQ(sent(*netbox_).back(), "GET /api/ipam/prefixes/9%2F..%2F100/");
  EXPECT_EQ(netbox_->data(), data);
}

// Every line an item carries (title, scope, reasons, missing definitions) comes with its kind and parameters, a
// quoted cause with its own: the page words them from these, never from the text.
TEST_F(WritebackTest, EveryLineOfAnItemArrivesWithItsKind) {
  // A kinded line as the page reads it: its kind and parameters, each quoted cause the same way in its place.
  const std::function<json(const json&)> kinded = [&](const json& line) {
    json params = line["params"];
    if (line.contains("causes")) {
      for (const auto& [name, cause] : line["causes"].items()) params[name] = kinded(cause);
    }
    return json{{"kind", line["kind"]}, {"params", params}};
  };
  // "local_id member" -> the member's kinded lines, for every item of the answer.
  const auto lines_of = [&](const json& answer) {
    std::map<std::string, json> out;
    for (const auto& item : answer["items"]) {
      const auto id = item["local_id"].get<std::string>() + " ";
      out[id + "title"] = kinded(item["title"]);
      for (const char* member : {"remote_scope", "messages", "missing_definitions"}) {
        if (!item.contains(member) || item[member].is_null()) continue;
        if (item[member].is_object()) {
          out[id + member] = kinded(item[member]);
          continue;
        }
        json each = json::array();
        for (const auto& line : item[member]) each.push_back(kinded(line));
        if (!each.empty()) out[id + member] = each;
      }
    }
    return out;
  };
  const auto line = [](const char* kind, json params = json::object()) {
    return json{{"kind", kind}, {"params", std::move(params)}};
  };

  netbox_prefix_cases();
  // An address's prefix is the longest local one holding it.
  prefix("p-block", "10.30.1.0/24");
  prefix("p-twice", "10.30.3.0/24");
  address("a-known", "10.30.1.5/32");
  address("a-twice", "10.30.3.9/24");
  address("a-orphan", "192.0.2.9/32");
  address("a-text", "10.30.1.77/24", nullptr, "reserved-ish");
  group("g-default", "DEFAULT");
  group("g-other", "Other");
  vlan("v-other", 310, "x", "g-other");

  struct Case {
    std::string scenario;
    json request;
    std::map<std::string, json> lines;
  };
  const std::vector<Case> cases{
      {"NetBox prefixes",
       request("netbox", "prefixes",
               {"p-bound", "p-gone", "p-dup", "p-noid", "p-pending", "p-conflict", "p-missing", "p-new"}),
       {{"p-bound title", line("other")},
        {"p-bound remote_scope", line("ipam.scope.vrf", {{"vrf", "全局"}})},
        {"p-gone title", line("other")},
        {"p-gone messages", json::array({line("ipam.deletedRemote")})},
        {"p-dup title", line("other")},
        {"p-dup messages", json::array({line("ipam.ambiguousMatch", {{"count", "2"}})})},
        {"p-noid title", line("other")},
        {"p-noid remote_scope", line("ipam.scope.vrf", {{"vrf", "全局"}})},
        {"p-noid messages", json::array({line("ipam.remoteWithoutId")})},
        {"p-pending title", line("other")},
        {"p-pending messages", json::array({line("ipam.onlyApproved")})},
        {"p-conflict title", line("other")},
        {"p-conflict messages", json::array({line("ipam.conflictNotWritten")})},
        {"p-missing title", line("ipam.missingRecordTitle", {{"id", "p-missing"}})},
        {"p-missing messages", json::array({line("ipam.recordGone")})},
        {"p-new title", line("other")},
        {"p-new messages", json::array({line("ipam.unmatched")})}}},
      {"phpIPAM addresses",
       request("phpipam", "ip_addresses", {"a-known", "a-twice", "a-orphan", "a-text"}, true),
       {{"a-known title", line("other")},
        {"a-known remote_scope", line("ipam.scope.sectionSubnet", {{"section", "?"}, {"subnet", "8"}})},
        {"a-twice title", line("other")},
        {"a-twice missing_definitions", json::array({line("ipam.parentAmbiguous", {{"prefix", "10.30.3.0/24"}})})},
        {"a-orphan title", line("other")},
        {"a-orphan missing_definitions", json::array({line("ipam.prefixNeeded")})},
        {"a-text title", line("other")},
        {"a-text messages", json::array({line("ipam.phpipamTextStatus", {{"status", "reserved-ish"}})})}}},
      {"phpIPAM VLANs",
       request("phpipam", "vlans", {"v-other"}, true),
       {{"v-other title", line("other")},
        {"v-other missing_definitions",
         json::array({line("ipam.remoteGroupMissing", {{"source", "phpIPAM"}, {"name", "Other"}})})}}},
      {"phpIPAM prefixes",
       request("phpipam", "prefixes", {"p-new"}, true),
       {{"p-new title", line("other")}, {"p-new messages", json::array({line("ipam.sectionIdNeeded")})}}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(preview(c.request)), c.lines) << c.scenario;

  // The execution's own lines: written and bound, gone before its turn, its binding refused after the write (the
  // store's words quoted with their kind), and an object deleted after the preview.
  prefix("x1", "10.80.0.0/24");
  prefix("x2", "10.81.0.0/24");
  prefix("x3", "10.82.0.0/24");
  exec(
      "CREATE TRIGGER drop_x2 AFTER INSERT ON external_refs WHEN NEW.local_id = 'x1' BEGIN "
      "DELETE FROM prefixes WHERE id = 'x2'; END;"
      "CREATE TRIGGER refuse_x3 BEFORE INSERT ON external_refs WHEN NEW.local_id = 'x3' BEGIN "
      "SELECT RAISE(ABORT, 'binding refused by policy'); END;");
  auto answer = execute(request("netbox", "prefixes", {"x1", "x2", "x3", "p-pending"}, true));
  std::map<std::string, json> executed = lines_of(answer);
  EXPECT_EQ(
      executed,
      (std::map<std::string, json>{
          {"x1 title", line("other")},
          {"x1 messages", json::array({line("ipam.refCreated", {{"source", "NetBox"}})})},
          {"x2 title", line("other")},
          {"x2 messages", json::array({line("ipam.recordGoneAtExecution")})},
          {"x3 title", line("other")},
          {"x3 messages",
           json::array({line("ipam.writtenRefNotSaved",
                             {{"source", "NetBox"},
                              {"reason", line("database.failedBare", {{"reason", line("sqlite.constraint")}})}})})},
          {"p-pending title", line("other")},
          {"p-pending messages", json::array({line("ipam.onlyApproved")})},
      }))
      << answer.dump();

  // An object the server no longer has when the update reads it.
  json data = netbox_fixture();
  data["prefixes"].push_back({{"id", "9/../100"}, {"prefix", "10.93.0.0/24"}});
  netbox_->set_data(data);
  prefix("x4", "10.93.0.0/24", "moved");
  EXPECT_EQ(lines_of(execute(request("netbox", "prefixes", {"x4"}))),
            (std::map<std::string, json>{{"x4 title", line("other")},
                                         {"x4 messages", json::array({line("ipam.remoteGoneMeanwhile")})}}));
}

TEST_F(WritebackTest, AStoreFailureFailsItsItemAndTheAnswerKeepsEarlierWrites) {
  prefix("p1", "10.90.0.0/24");
  prefix("p2", "10.91.0.0/24");
  prefix("p3", "10.92.0.0/24");
  json data = netbox_fixture();
  data["slow_writes"] = {"10.90.0.0/24"};
  netbox_->set_data(data);
  Answer answer;
  std::thread runner([&] {
    answer = call("ipam_writeback_execute", {{"request", request("netbox", "prefixes", {"p1", "p2", "p3"}, true)}});
  });
  // While p1's write is on its way, the prefix table goes away: the loads after it fail.
  bool written = false;
  for (int i = 0; i < 500 && !written; ++i) {
    for (const auto& entry : netbox_->requests()) written = written || entry["method"] == "POST";
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(written);
  exec("ALTER TABLE prefixes RENAME TO prefixes_moved");
  runner.join();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(execution_lines(*answer), (std::vector<std::string>{
                                          "p1 created 104 | NetBox external_ref 已创建并回填",
                                          "p2 failed - | 数据库内部错误（SQLite 错误 1）",
                                          "p3 failed - | 数据库内部错误（SQLite 错误 1）",
                                      }));
  EXPECT_EQ((*answer)["success"], false);
  EXPECT_EQ(bindings().size(), 1u);
}

// A write-back records no audit entry: with the store's outbox refusing every entry, an object written at the
// server is still bound here, so a later write-back finds it rather than creating it again.
TEST_F(WritebackTest, AWriteBackRecordsNoAuditEntry) {
  prefix("p1", "10.90.0.0/24");
  exec("CREATE TRIGGER refuse_entry BEFORE INSERT ON audit_outbox BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto answer = execute(request("netbox", "prefixes", {"p1"}, true));
  EXPECT_EQ(execution_lines(answer), (std::vector<std::string>{
                                         "p1 created 104 | NetBox external_ref 已创建并回填",
                                     }));
  EXPECT_EQ(bindings().size(), 1u);
}

TEST_F(WritebackTest, OnlyTheConfirmedPreviewIsWritten) {
  bind_to("netbox", "prefix", prefix("p-bound", "10.20.1.0/24", "edited"), "101",
          json{{"prefix", "10.20.1.0/24"}, {"description", "Users"}});
  prefix("p-new", "10.75.0.0/24");
  const json r = request("netbox", "prefixes", {"p-bound", "p-new"}, true);
  const json seen = preview(r);

  // Meanwhile the record is edited again: the value it would write is not the one confirmed.
  exec("UPDATE prefixes SET description = 'edited again' WHERE id = 'p-bound'");
  netbox_->clear_log();
  json with_confirmed = r;
  with_confirmed["confirmed_items"] = confirmed(seen);
  auto answer = execute(with_confirmed);
  EXPECT_EQ(execution_lines(answer), (std::vector<std::string>{
                                         "p-bound skipped 101 | 预检查结果已变化，本条未执行，请重新预检查",
                                         "p-new created 104 | NetBox external_ref 已创建并回填",
                                     }));
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(writes(*netbox_).size(), 1u);

  // Fewer confirmed items than previewed ones: the rest is not written either.
  with_confirmed["confirmed_items"] = json::array();
  netbox_->clear_log();
  answer = execute(with_confirmed);
  EXPECT_EQ(answer["skipped"], 2);
  EXPECT_TRUE(writes(*netbox_).empty());
}

TEST_F(WritebackTest, PhpIpamExecution) {
  // Synced as phpIPAM's "default", then renamed and described here.
  group("g-default", "Default", nullptr, "Main domain");
  bind_to("phpipam", "vlan_group", "g-default", "1",
          json{{"name", "default"}, {"slug", nullptr}, {"description", "Default L2 domain"}});
  auto answer = execute(request("phpipam", "vlan_groups", {"g-default"}, true));
  EXPECT_EQ(execution_lines(answer), (std::vector<std::string>{"g-default updated 1 | phpIPAM external_ref 已刷新"}));

  vlan("v-users", 120, "Users", "g-default");
  vlan("v-new", 300, "Servers", "g-default");
  answer = execute(request("phpipam", "vlans", {"v-users", "v-new"}, true));
  // Users is in its group already (found by name, case aside): nothing to write.
  EXPECT_EQ(execution_lines(answer),
            (std::vector<std::string>{"v-users skipped 3 | ", "v-new created 4 | phpIPAM external_ref 已创建并回填"}));

  prefix("p-block", "10.30.1.0/24", "Users LAN");
  answer = execute(request("phpipam", "prefixes", {"p-block"}, true));
  EXPECT_EQ(execution_lines(answer), (std::vector<std::string>{"p-block updated 8 | phpIPAM external_ref 已刷新"}));

  address("a-known", "10.30.1.5/32", "Switch", "2");
  address("a-new", "10.30.1.40/24", "Printer", "3");
  // phpIPAM takes a tag id only and makes an address written without one "Used": a text status is refused.
  address("a-text", "10.30.1.41/24", "Scanner", "used");
  answer = execute(request("phpipam", "ip_addresses", {"a-known", "a-new", "a-text"}, true));
  EXPECT_EQ(
      execution_lines(answer),
      (std::vector<std::string>{
          "a-known updated 21 | phpIPAM external_ref 已刷新",
          "a-new created 22 | phpIPAM external_ref 已创建并回填",
          "a-text skipped - | 本地状态“used”不是 phpIPAM 标签 ID；phpIPAM 会把不带标签写入的地址改为 Used，本条未执行",
      }));

  // Bodies and paths: an update never names what phpIPAM refuses to change (subnet, mask, ip, subnetId), and an
  // address update leaves phpIPAM's own note alone.
  EXPECT_EQ(
      writes(*phpipam_),
      (std::vector<std::string>{
          R"(PATCH /api/kalv/l2domains/ {"description":"Main domain","id":"1","name":"Default"})",
          R"(POST /api/kalv/vlan/ {"description":null,"domainId":"1","name":"Servers","number":300})",
          R"(PATCH /api/kalv/subnets/ {"description":"Users LAN","id":"8"})",
          R"(PATCH /api/kalv/addresses/21/ {"description":"Switch","tag":2})",
          R"(POST /api/kalv/addresses/ {"description":"Printer","ip":"10.30.1.40","note":"Printer","subnetId":"8","tag":3})",
      }));
  const json now = phpipam_->data();
  EXPECT_EQ(now["addresses"][0]["note"], "rack 4");
  EXPECT_EQ(now["addresses"][0]["description"], "Switch");
  EXPECT_EQ(now["addresses"][1]["ip"], "10.30.1.40");
  EXPECT_EQ(now["vlans"][0]["number"], "0120");
  EXPECT_EQ(now["vlans"][1]["number"], "300");
  EXPECT_EQ(
      text("SELECT fingerprint FROM external_refs WHERE source_name = 'phpipam' AND external_id = '4'"),
      R"({"description":null,"name":"Servers","vlan_group_id":"g-default","vlan_group_name":"Default","vlan_id":300})");
  EXPECT_EQ(now["l2domains"][0]["name"], "Default");
  EXPECT_EQ(
      text("SELECT fingerprint FROM external_refs WHERE source_name = 'phpipam' AND external_type = 'vlan_group'"),
      R"({"description":"Main domain","name":"Default","slug":null})");
  // Each execution signed in once.
  const auto lines = sent(*phpipam_);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /api/kalv/user/"), 4);
}

// A server that refuses its API over plain HTTP, signed in to by user or by app code: after the one refused
// request, the sign-in, the reads, the controller check and the write all go to the HTTPS address.
TEST_F(WritebackTest, PhpIpamDemandingHttpsIsCheckedAndWrittenOverHttps) {
  struct Case {
    std::string auth_mode;
    std::string token;
    std::string refused_over_http;
  };
  const std::vector<Case> cases = {
      {"ssl_app_code_token", "app-code-0123456789abcdef", "GET /s/ssl-required/api/kalv/l2domains/all/"},
      {"user_token", "", "POST /s/ssl-required/api/kalv/user/"},
  };
  prefix("p-block", "10.30.1.0/24", "Users LAN");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth_mode);
    phpipam_->set_data(phpipam_fixture());
    phpipam_->clear_log();
    exec("DELETE FROM external_refs");
    json settings = config("", "ssl-required");
    settings["phpipam"]["verify_tls"] = false;  // the fake's certificate is self-signed
    settings["phpipam"]["auth_mode"] = c.auth_mode;
    settings["phpipam"]["token"] = c.token;
    auto answer = execute(request("phpipam", "prefixes", {"p-block"}, true, settings));
    EXPECT_EQ(execution_lines(answer), (std::vector<std::string>{"p-block updated 8 | phpIPAM external_ref 已刷新"}));
    EXPECT_EQ(phpipam_->data()["subnets"][1]["description"], "Users LAN");

    std::set<std::string> plain;  // a 503 is asked again within the retry budget: the same request
    std::vector<std::string> checked_and_written;
    for (const auto& entry : phpipam_->requests()) {
      const auto line = entry["method"].get<std::string>() + " " + entry["path"].get<std::string>();
      if (!entry["secure"].get<bool>()) {
        plain.insert(line);
      } else if (line.starts_with("OPTIONS ") || line.starts_with("PATCH ")) {
        checked_and_written.push_back(line);
      }
    }
    EXPECT_EQ(plain, (std::set<std::string>{c.refused_over_http}));
    EXPECT_EQ(checked_and_written, (std::vector<std::string>{"OPTIONS /s/ssl-required/api/kalv/subnets/",
                                                             "PATCH /s/ssl-required/api/kalv/subnets/"}));
  }
}

TEST_F(WritebackTest, PhpIpamAnswersAndRefusals) {
  prefix("p-block", "10.30.1.0/24");
  address("a-known", "10.30.1.5/32", "Switch");
  address("a-new", "10.30.1.41/32");
  address("a-new24", "10.30.1.42/24");
  // `data` as a text: the update keeps the preview's id, a creation reads the address back, where an address
  // kept with a prefix length is not found (phpIPAM's address has none).
  auto answer =
      execute(request("phpipam", "ip_addresses", {"a-known", "a-new", "a-new24"}, true, config("", "write-data-text")));
  EXPECT_EQ(execution_lines(answer),
            (std::vector<std::string>{"a-known updated 21 | phpIPAM external_ref 已刷新",
                                      "a-new created 22 | phpIPAM external_ref 已创建并回填",
                                      "a-new24 failed - | phpIPAM 写回成功，但回查未找到远端对象"}));
  // The answer names no values: the binding keeps the object as written.
  EXPECT_EQ(raw_payload("phpipam", "21"), (json{{"description", "Switch"},
                                                {"id", "21"},
                                                {"ip", "10.30.1.5"},
                                                {"note", "rack 4"},
                                                {"subnetId", "8"},
                                                {"tag", "2"}}));
  EXPECT_EQ(raw_payload("phpipam", "22")["ip"], "10.30.1.41");

  const json written = phpipam_->data();
  exec("UPDATE ip_addresses SET description = 'Core switch' WHERE id = 'a-known'");
  answer = execute(request("phpipam", "ip_addresses", {"a-known"}, true, config("", "write-false")));
  EXPECT_EQ(execution_lines(answer),
            (std::vector<std::string>{"a-known failed 21 | Address refused by scripted rule"}));
  answer = execute(request("phpipam", "ip_addresses", {"a-known"}, true, config("", "write-false-silent")));
  EXPECT_EQ(execution_lines(answer), (std::vector<std::string>{"a-known failed 21 | phpIPAM API 返回失败"}));
  EXPECT_EQ(phpipam_->data(), written);
}

// An update of an address without a local status names the tag the address has, so phpIPAM keeps its state
// (the fake, as phpIPAM, makes an address written without a tag "Used").
TEST_F(WritebackTest, PhpIpamAddressUpdateKeepsItsState) {
  auto data = phpipam_fixture();
  data["addresses"][0]["tag"] = "3";
  phpipam_->set_data(data);
  address("a-known", "10.30.1.5/32", "Switch");
  EXPECT_EQ(execution_lines(execute(request("phpipam", "ip_addresses", {"a-known"}))),
            (std::vector<std::string>{"a-known updated 21 | phpIPAM external_ref 已刷新"}));
  EXPECT_EQ(writes(*phpipam_),
            (std::vector<std::string>{R"(PATCH /api/kalv/addresses/21/ {"description":"Switch","tag":3})"}));
  EXPECT_EQ(phpipam_->data()["addresses"][0]["tag"], "3");

  auto settings = require_phpipam_config(config().get<IpamSourceConfig>());
  ASSERT_TRUE(settings);
  const auto base = build_phpipam_base_url(settings->url, settings->app_id);
  auto headers = phpipam_request_headers({}, base, *settings);
  ASSERT_TRUE(headers) << headers.error().message;
  ASSERT_TRUE(phpipam_write_request({}, "PATCH", base + "addresses/21/", *headers, {{"description", "x"}}));
  EXPECT_EQ(phpipam_->data()["addresses"][0]["tag"], "2");
}

// Remote objects sharing one local record after a sync (NetBox allows groups of one name in several scopes, so
// their VLANs of one number and name land in one local group, and an HSRP address twice in one VRF): the preview
// names every remote object the record stands for and refuses it, and the execution writes nothing.
TEST_F(WritebackTest, ARecordOfSeveralRemoteObjectsIsNeverWritten) {
  netbox_->set_data(
      {{"vlan_groups",
        {{{"id", 1},
          {"name", "access"},
          {"slug", "access-a"},
          {"scope_type", "dcim.site"},
          {"scope", {{"id", 1}, {"name", "A"}}}},
         {{"id", 2},
          {"name", "access"},
          {"slug", "access-b"},
          {"scope_type", "dcim.site"},
          {"scope", {{"id", 2}, {"name", "B"}}}}}},
       {"vlans",
        {{{"id", 100},
          {"vid", 10},
          {"name", "users"},
          {"group", {{"id", 1}, {"name", "access"}}},
          {"description", "site A"}},
         {{"id", 101},
          {"vid", 10},
          {"name", "users"},
          {"group", {{"id", 2}, {"name", "access"}}},
          {"description", "site B"}},
         {{"id", 102}, {"vid", 10}, {"name", "users"}, {"group", nullptr}, {"description", "ungrouped"}}}},
       {"prefixes", json::array()},
       {"ip_addresses",
        {{{"id", 300}, {"address", "10.0.0.254/24"}, {"role", {{"value", "hsrp"}}}, {"status", {{"value", "active"}}}},
         {{"id", 301},
          {"address", "10.0.0.254/24"},
          {"role", {{"value", "hsrp"}}},
          {"status", {{"value", "reserved"}}}}}}});
  auto synced = ok("ipam_sync_sources", {{"request", {{"sources", {"netbox"}}, {"config", config()}}}});
  EXPECT_EQ(synced["skipped"], 3);
  netbox_->clear_log();
  const std::string group_id = text("SELECT id FROM vlan_groups");
  const std::string vlan_id = text("SELECT id FROM vlans WHERE vlan_group_id IS NOT NULL");
  const std::string address_id = text("SELECT id FROM ip_addresses");
  // Each object and its place come as kinded lines, so the page words the whole reason in its own language.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases{
      {"vlan_groups", group_id,
       "本地记录对应 2 个远端对象，无法确定写入哪一个，本条未执行; 对应的远端对象之一: id 1（范围 dcim.site A）; "
       "对应的远端对象之一: id 2（范围 dcim.site B）",
       "ipam.folded | ipam.foldedObjectIn(scope: ipam.scope.range) | ipam.foldedObjectIn(scope: ipam.scope.range)"},
      {"vlans", vlan_id,
       "本地记录对应 2 个远端对象，无法确定写入哪一个，本条未执行; 对应的远端对象之一: id 100（VLAN 组 access（范围 "
       "dcim.site "
       "A））; 对应的远端对象之一: id 101（VLAN 组 access（范围 dcim.site B））",
       "ipam.folded | ipam.foldedObjectIn(scope: ipam.scope.groupIn(range: ipam.scope.range)) | "
       "ipam.foldedObjectIn(scope: ipam.scope.groupIn(range: ipam.scope.range))"},
      {"ip_addresses", address_id,
       "本地记录对应 2 个远端对象，无法确定写入哪一个，本条未执行; 对应的远端对象之一: id 300（VRF 全局）; "
       "对应的远端对象之一: id 301（VRF 全局）",
       "ipam.folded | ipam.foldedObjectIn(scope: ipam.scope.vrf) | ipam.foldedObjectIn(scope: ipam.scope.vrf)"},
  };
  for (const auto& [type, id, reason, kinds] : cases) {
    const json seen = preview(request("netbox", type, {id}, true));
    EXPECT_EQ(preview_lines(seen), (std::vector<std::string>{id + " skip_ambiguous_match - - | " + reason + " | "}));
    EXPECT_EQ(kalvenor::test::kinds(seen["items"][0]["messages"]), kinds);
    EXPECT_EQ(execution_lines(execute(request("netbox", type, {id}, true))),
              (std::vector<std::string>{id + " skipped - | " + reason}));
  }
  EXPECT_TRUE(writes(*netbox_).empty());
  // The ungrouped VLAN is a record of its own, with its one counterpart.
  const std::string ungrouped = text("SELECT id FROM vlans WHERE vlan_group_id IS NULL");
  auto vlans = preview(request("netbox", "vlans", {ungrouped}, true));
  EXPECT_EQ(preview_lines(vlans), (std::vector<std::string>{ungrouped + " unchanged 102 external_ref |  | "}));
  EXPECT_EQ(vlans["items"][0]["remote_scope"]["text"], "无 VLAN 组");

  // A copy gone from NetBox: the record still holds the values of the first copy, so nothing is written onto the
  // other one until a sync leaves it the record's one object, with its own values; the card then names it.
  auto data = netbox_->data();
  data["ip_addresses"].erase(0);
  netbox_->set_data(data);
  auto answer = preview(request("netbox", "ip_addresses", {address_id}, true));
  EXPECT_EQ(
      preview_lines(answer),
      (std::vector<std::string>{address_id + " skip_ambiguous_match - - | 本地记录对应 2 "
                                             "个远端对象，无法确定写入哪一个，本条未执行; 对应的远端对象之一: id 300; "
                                             "对应的远端对象之一: id 301（VRF 全局） | "}));
  EXPECT_EQ(kalvenor::test::kinds(answer["items"][0]["messages"]),
            "ipam.folded | ipam.foldedObject | ipam.foldedObjectIn(scope: ipam.scope.vrf)");
  ok("ipam_sync_sources", {{"request", {{"sources", {"netbox"}}, {"config", config()}}}});
  EXPECT_EQ(text("SELECT status FROM ip_addresses"), "reserved");
  answer = preview(request("netbox", "ip_addresses", {address_id}, true));
  EXPECT_EQ(preview_lines(answer), (std::vector<std::string>{address_id + " unchanged 301 external_ref |  | "}));
  EXPECT_EQ(answer["items"][0]["remote_scope"]["text"], "VRF 全局");
  EXPECT_TRUE(writes(*netbox_).empty());
}

// However many remote objects one record stands for, its reason names the first few, each a line of its own at one
// level, and counts the rest: hundreds of copies make a reason no longer and no deeper than six.
TEST_F(WritebackTest, AFoldedRecordsReasonStaysShortAndFlat) {
  const std::function<int(const json&)> depth = [&](const json& value) {
    int deepest = 0;
    if (value.is_structured()) {
      for (const auto& member : value) deepest = std::max(deepest, depth(member));
      return deepest + 1;
    }
    return 0;
  };
  struct Case {
    int objects;
    std::size_t lines;
    std::string last;
  };
  const std::vector<Case> cases{
      {2, 3, "对应的远端对象之一: id 5001（VRF 全局）"},
      {5, 6, "对应的远端对象之一: id 5004（VRF 全局）"},
      {6, 7, "另有 1 个对应的远端对象未列出"},
      {300, 7, "另有 295 个对应的远端对象未列出"},
  };
  std::size_t size_of_six = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.objects);
    exec("DELETE FROM external_refs; DELETE FROM ip_addresses;");
    json addresses = json::array();
    for (int i = 0; i < c.objects; ++i) {
      addresses.push_back({{"id", 5000 + i},
                           {"address", "10.0.0.254/24"},
                           {"role", {{"value", "hsrp"}}},
                           {"status", {{"value", "active"}}}});
    }
    netbox_->set_data({{"vlan_groups", json::array()},
                       {"vlans", json::array()},
                       {"prefixes", json::array()},
                       {"ip_addresses", addresses}});
    ok("ipam_sync_sources", {{"request", {{"sources", {"netbox"}}, {"config", config()}}}});
    const std::string address_id = text("SELECT id FROM ip_addresses");
    const json messages = preview(request("netbox", "ip_addresses", {address_id}, true))["items"][0]["messages"];
    ASSERT_EQ(messages.size(), c.lines) << messages.dump();
    EXPECT_EQ(messages[0]["text"],
              fmt::format("本地记录对应 {} 个远端对象，无法确定写入哪一个，本条未执行", c.objects));
    EXPECT_EQ(messages[1]["text"], "对应的远端对象之一: id 5000（VRF 全局）");
    EXPECT_EQ(messages.back()["text"], c.last);
    EXPECT_LE(depth(messages), 5) << messages.dump();
    if (c.objects == 6) size_of_six = messages.dump().size();
    if (c.objects == 300) {
      EXPECT_LE(messages.dump().size(), size_of_six + 10) << messages.dump();
    }
  }
}

// A prefix or address made here is in the global table: NetBox's copy inside a VRF is not its counterpart, while a
// record imported from that VRF is; a VLAN without group matches only an ungrouped one.
TEST_F(WritebackTest, TheVrfAndGroupArePartOfTheKey) {
  auto data = netbox_fixture();
  const json customer{{"id", 5}, {"name", "customer"}};
  data["prefixes"].push_back(
      {{"id", 110}, {"prefix", "10.9.0.0/24"}, {"vrf", customer}, {"description", "customer net"}});
  data["ip_addresses"].push_back({{"id", 1100}, {"address", "10.9.0.1/24"}, {"vrf", customer}});
  netbox_->set_data(data);
  prefix("p-local", "10.9.0.0/24", "mine");
  address("a-local", "10.9.0.1/24");
  prefix("p-imported", "10.9.0.0/25");
  {
    auto db = store();
    // Imported as 10.9.0.0/24, renumbered here since.
    ASSERT_TRUE(db.upsert_external_ref("netbox", "prefix", "110", "prefix", "p-imported",
                                       R"({"prefix":"10.9.0.0/24","description":null})",
                                       json{{"id", 110}, {"prefix", "10.9.0.0/24"}, {"vrf", customer}}));
  }
  vlan("v-nogroup", 120, "Users");
  auto answer = preview(request("netbox", "prefixes", {"p-local", "p-imported"}, true));
  EXPECT_EQ(preview_lines(answer), (std::vector<std::string>{"p-local ready_create - - |  | ",
                                                             "p-imported ready_update 110 external_ref |  | "}));
  EXPECT_EQ(answer["items"][1]["remote_scope"]["text"], "VRF customer");
  EXPECT_EQ(preview_lines(preview(request("netbox", "ip_addresses", {"a-local"}, true))),
            (std::vector<std::string>{"a-local ready_create - - |  | "}));
  EXPECT_EQ(preview_lines(preview(request("netbox", "vlans", {"v-nogroup"}, true))),
            (std::vector<std::string>{"v-nogroup ready_create - - |  | "}));
}

// Each record is met through keys made once per preview: after a sync, the server renumbers one bound object,
// deletes another and gains objects only a key can find (the same address in two VRFs, two of one address, one in
// a VRF the record is not in). Every record of both sources meets exactly the object (or none) it is shown with.
TEST_F(WritebackTest, EachRecordMeetsItsObjectByBindingOrKey) {
  const json blue{{"id", 20}, {"name", "BLUE"}};
  const auto netbox_address = [](int id, const std::string& address, const json& vrf) {
    return json{{"id", id}, {"address", address}, {"vrf", vrf}, {"status", {{"value", "active"}}}};
  };
  json netbox{{"vlan_groups", json::array()},
              {"vlans", json::array()},
              {"prefixes",
               {{{"id", 50}, {"prefix", "10.5.0.0/24"}, {"vrf", nullptr}},
                {{"id", 51}, {"prefix", "10.5.0.0/24"}, {"vrf", blue}}}},
              {"ip_addresses",
               {netbox_address(40, "10.5.0.1/24", nullptr), netbox_address(41, "10.5.0.1/24", blue),
                netbox_address(42, "10.5.0.2/24", nullptr), netbox_address(43, "10.5.0.3/24", nullptr)}}};
  netbox_->set_data(netbox);
  json php = phpipam_fixture();
  php["vrfs"] = {{{"vrfId", "2"}, {"name", "vpn-a"}, {"rd", "65000:2"}}};
  php["subnets"].push_back({{"id", "14"}, {"subnet", "10.30.1.0"}, {"mask", "24"}, {"vrfId", "2"}});
  for (const auto& [id, subnet, ip] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"31", "14", "10.30.1.5"}, {"32", "8", "10.30.1.6"}, {"33", "8", "10.30.1.7"}}) {
    php["addresses"].push_back({{"id", id}, {"subnetId", subnet}, {"ip", ip}, {"tag", "2"}});
  }
  phpipam_->set_data(php);
  auto synced = ok("ipam_sync_sources", {{"request", {{"sources", {"netbox", "phpipam"}}, {"config", config()}}}});
  ASSERT_EQ(synced["success"], true) << synced.dump();
  const auto id_of = [&](const std::string& table, const std::string& column, const std::string& value,
                         const std::string& vrf) {
    return text(fmt::format("SELECT id FROM {} WHERE {} = '{}' AND vrf = '{}'", table, column, value, vrf));
  };

  // At the servers: one object renumbered, one deleted, new ones only a key finds.
  netbox["ip_addresses"][2]["address"] = "10.5.0.12/24";
  netbox["ip_addresses"].erase(3);
  for (const auto& added : {netbox_address(45, "10.5.0.7/24", nullptr), netbox_address(46, "10.5.0.8/24", nullptr),
                            netbox_address(47, "10.5.0.8/24", nullptr), netbox_address(48, "10.5.0.9/24", blue)}) {
    netbox["ip_addresses"].push_back(added);
  }
  netbox_->set_data(netbox);
  auto& php_addresses = php["addresses"];
  php_addresses[2]["ip"] = "10.30.1.16";
  php_addresses.erase(3);
  php_addresses.push_back({{"id", "34"}, {"subnetId", "14"}, {"ip", "10.30.1.8"}, {"tag", "2"}});
  phpipam_->set_data(php);
  // Records made here: by key, of two objects, in a VRF the server's copy is not in, new.
  for (const auto& [id, cidr, vrf] :
       std::vector<std::tuple<const char*, const char*, const char*>>{{"n-key", "10.5.0.7/24", ""},
                                                                      {"n-two", "10.5.0.8/24", ""},
                                                                      {"n-other-vrf", "10.5.0.9/24", ""},
                                                                      {"n-blue", "10.5.0.9/24", "BLUE"},
                                                                      {"p-key", "10.30.1.8/32", "vpn-a"},
                                                                      {"p-global", "10.30.1.8/32", ""},
                                                                      {"p-new", "10.30.1.40/32", ""}}) {
    ok("ipam_upsert_ip_address", {{"input", {{"id", id}, {"address_cidr", cidr}, {"vrf", vrf}}}});
  }
  ok("ipam_upsert_prefix", {{"input", {{"id", "n-prefix-red"}, {"prefix_cidr", "10.5.0.0/24"}, {"vrf", "RED"}}}});

  const auto nb_global = id_of("ip_addresses", "address_cidr", "10.5.0.1/24", "");
  const auto nb_blue = id_of("ip_addresses", "address_cidr", "10.5.0.1/24", "BLUE");
  const auto nb_renumbered = id_of("ip_addresses", "address_cidr", "10.5.0.2/24", "");
  const auto nb_deleted = id_of("ip_addresses", "address_cidr", "10.5.0.3/24", "");
  EXPECT_EQ(preview_lines(preview(request(
                "netbox", "ip_addresses",
                {nb_global, nb_blue, nb_renumbered, nb_deleted, "n-key", "n-two", "n-other-vrf", "n-blue"}, true))),
            (std::vector<std::string>{
                nb_global + " unchanged 40 external_ref |  | ",
                nb_blue + " unchanged 41 external_ref |  | ",
                nb_renumbered + " unchanged 42 external_ref |  | ",
                nb_deleted + " deleted_remote 43 - | 远端对象已被删除；仅在选择“重新创建远端已删除的对象”时重建 | ",
                "n-key unchanged 45 natural_key |  | ",
                "n-two skip_ambiguous_match - - | 命中 2 个远端对象，无法唯一定位 | ",
                "n-other-vrf ready_create - - |  | ",
                "n-blue unchanged 48 natural_key |  | ",
            }));
  const auto nb_prefix = id_of("prefixes", "prefix_cidr", "10.5.0.0/24", "");
  const auto nb_prefix_blue = id_of("prefixes", "prefix_cidr", "10.5.0.0/24", "BLUE");
  exec("DELETE FROM external_refs WHERE source_name = 'netbox' AND external_id = '51'");
  EXPECT_EQ(
      preview_lines(preview(request("netbox", "prefixes", {nb_prefix, nb_prefix_blue, "n-prefix-red"}, true))),
      (std::vector<std::string>{
          nb_prefix + " unchanged 50 external_ref |  | ", nb_prefix_blue + " unchanged 51 natural_key |  | ",
          "n-prefix-red skip_unsupported - - | 本地记录属于 VRF RED，在 NetBox 中新建会落入全局表，本条未执行 | "}));

  const auto php_global = id_of("ip_addresses", "address_cidr", "10.30.1.5/32", "");
  const auto php_vpn = id_of("ip_addresses", "address_cidr", "10.30.1.5/32", "vpn-a");
  const auto php_renumbered = id_of("ip_addresses", "address_cidr", "10.30.1.6/32", "");
  const auto php_deleted = id_of("ip_addresses", "address_cidr", "10.30.1.7/32", "");
  exec(fmt::format("DELETE FROM external_refs WHERE source_name = 'phpipam' AND local_id = '{}'", php_vpn));
  const auto answer =
      preview(request("phpipam", "ip_addresses",
                      {php_global, php_vpn, php_renumbered, php_deleted, "p-key", "p-global", "p-new"}, true));
  EXPECT_EQ(preview_lines(answer),
            (std::vector<std::string>{
                php_global + " unchanged 21 external_ref |  | ",
                php_vpn + " unchanged 31 natural_key |  | ",
                php_renumbered + " unchanged 32 external_ref |  | ",
                php_deleted + " deleted_remote 33 - | 远端对象已被删除；仅在选择“重新创建远端已删除的对象”时重建 | ",
                "p-key unchanged 34 natural_key |  | ",
                "p-global ready_create - - |  | ",
                "p-new ready_create - - |  | ",
            }));
  // The scope names each object's own subnet.
  EXPECT_EQ(answer["items"][1]["remote_scope"]["params"]["subnet"], "14");
  EXPECT_EQ(answer["items"][2]["remote_scope"]["params"]["subnet"], "8");
}

// ---- Rules without a server ------------------------------------------------------------------------------------

TEST(WritebackRules, StatusTagNameAndPayload) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::int64_t>>> tags{
      {"2", 2},
      {" +7 ", 7},
      {"-3", -3},
      {"0120", 120},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"+", std::nullopt},
      {"1e3", std::nullopt},
      {"used", std::nullopt},
      {"  ", std::nullopt},
      {std::nullopt, std::nullopt}};
  for (const auto& [status, tag] : tags) EXPECT_EQ(phpipam_tag_for_writeback(status), tag) << status.value_or("(none)");

  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> statuses{
      {" Alive ", "active"},    {"ACTIVE", "active"}, {"Reserved", "reserved"},
      {"dhcp", "dhcp"},         {"SLAAC", "slaac"},   {"deprecated", "deprecated"},
      {"online", std::nullopt}, {"", std::nullopt},   {std::nullopt, std::nullopt}};
  for (const auto& [local, remote] : statuses) {
    EXPECT_EQ(netbox_ip_status_for_writeback(local), remote) << local.value_or("(none)");
  }

  EXPECT_TRUE(matches_name_case_insensitive(" CORE ", "core"));
  EXPECT_TRUE(matches_name_case_insensitive("  ", ""));
  EXPECT_FALSE(matches_name_case_insensitive("\xC3\x87ore", "\xC3\xA7ore"));  // only ASCII letters ignore case
  EXPECT_FALSE(matches_name_case_insensitive(std::nullopt, ""));

  EXPECT_EQ(build_external_ref_raw_payload(json{{"id", nullptr}, {"a", 1}}, "7"), (json{{"id", nullptr}, {"a", 1}}));
  EXPECT_EQ(build_external_ref_raw_payload(json{{"a", 1}}, "7"), (json{{"a", 1}, {"id", "7"}}));
  EXPECT_EQ(build_external_ref_raw_payload(json("Created"), "7"), (json{{"id", "7"}, {"payload", "Created"}}));

  // A binding's base: the record's compared values, the same from the record as from its row.
  VlanGroupDetail group;
  group.group.name = "core";
  group.group.slug = "core";
  EXPECT_EQ(writeback_local_values(group), (json{{"description", nullptr}, {"name", "core"}, {"slug", "core"}}));
}

// phpIPAM keeps 10.30.1.0/24 twice, in the global table (subnet 8) and in VRF vpn-a (subnet 14), with 10.30.1.5 in
// each. A record is matched within its own VRF only: the global copy meets address 21, vpn-a's copy meets 31 and
// updates it, a new vpn-a address is created under vpn-a's subnet, and one of a VRF that has no such subnet is
// refused for want of its parent, never created in another VRF's subnet.
TEST_F(WritebackTest, PhpIpamAddressesMatchWithinTheirVrf) {
  auto data = phpipam_fixture();
  data["vrfs"] = {{{"vrfId", "2"}, {"name", "vpn-a"}, {"rd", "65000:2"}}};
  data["subnets"].push_back(
      {{"id", "14"}, {"subnet", "10.30.1.0"}, {"mask", "24"}, {"vrfId", "2"}, {"description", "Tenant A"}});
  data["addresses"].push_back(
      {{"id", "31"}, {"subnetId", "14"}, {"ip", "10.30.1.5"}, {"description", "tenant old"}, {"tag", "2"}});
  phpipam_->set_data(data);
  address("a-known", "10.30.1.5/32");
  prefix("p-block", "10.30.1.0/24");
  for (const char* vrf : {"vpn-a", "vpn-b"}) {
    ok("ipam_upsert_prefix", {{"input", {{"prefix_cidr", "10.30.1.0/24"}, {"vrf", vrf}}}});
  }
  const std::tuple<const char*, const char*, const char*> vpn[] = {{"a-vpn", "10.30.1.5/32", "vpn-a"},
                                                                   {"a-vpn-new", "10.30.1.77/24", "vpn-a"},
                                                                   {"a-vpn-b", "10.30.1.78/24", "vpn-b"}};
  for (const auto& [id, cidr, vrf] : vpn) {
    ok("ipam_upsert_ip_address",
       {{"input", {{"id", id}, {"address_cidr", cidr}, {"vrf", vrf}, {"description", "tenant host"}}}});
  }
  const auto ids = std::vector<std::string>{"a-known", "a-vpn", "a-vpn-new", "a-vpn-b"};
  EXPECT_EQ(preview_lines(preview(request("phpipam", "ip_addresses", ids, true))),
            (std::vector<std::string>{"a-known unchanged 21 natural_key |  | ",
                                      "a-vpn ready_update 31 natural_key |  | ", "a-vpn-new ready_create - - |  | ",
                                      "a-vpn-b skip_missing_definition - - |  | phpIPAM 父 subnet 未唯一解析: "
                                      "10.30.1.0/24"}));
  phpipam_->clear_log();
  const auto answer = execute(request("phpipam", "ip_addresses", ids, true));
  EXPECT_EQ(answer["updated"], 1) << answer.dump();
  EXPECT_EQ(answer["created"], 1);
  EXPECT_EQ(
      writes(*phpipam_),
      (std::vector<std::string>{
          R"(PATCH /api/kalv/addresses/31/ {"description":"tenant host","tag":2})",
          R"(POST /api/kalv/addresses/ {"description":"tenant host","ip":"10.30.1.77","note":"tenant host","subnetId":"14"})"}));
  const json after = phpipam_->data();
  EXPECT_EQ(after["addresses"][0], data["addresses"][0]);  // the global copy is untouched
}

// Each source holds 10.0.0.0/24 in the global table and in VRFs BLUE and RED, each copy with addresses of its
// own. The import keeps three prefix records, each counting its own VRF's addresses only; a sync again changes
// nothing; an edit of RED's copy is written back to RED's object alone.
TEST_F(WritebackTest, EachVrfsPrefixIsCountedAndWrittenBackApart) {
  // NetBox nests a VRF in a prefix or address as its brief form.
  const auto vrf = [](int id, const char* name) {
    return json{{"id", id},
                {"url", fmt::format("http://netbox.example/api/ipam/vrfs/{}/", id)},
                {"display", name},
                {"name", name},
                {"rd", fmt::format("65000:{}", id)},
                {"description", ""}};
  };
  const json vrfs[] = {nullptr, vrf(20, "BLUE"), vrf(21, "RED")};
  const std::vector<std::pair<int, std::string>> hosts = {{0, "10.0.0.1"}, {0, "10.0.0.2"}, {0, "10.0.0.3"},
                                                          {1, "10.0.0.1"}, {1, "10.0.0.2"}, {2, "10.0.0.1"}};
  json netbox_data{{"vlan_groups", json::array()},
                   {"vlans", json::array()},
                   {"prefixes", json::array()},
                   {"ip_addresses", json::array()}};
  json phpipam_data{{"l2domains", json::array()},
                    {"vlans", json::array()},
                    {"vrfs", {{{"vrfId", "20"}, {"name", "BLUE"}}, {{"vrfId", "21"}, {"name", "RED"}}}},
                    {"subnets", json::array()},
                    {"addresses", json::array()}};
  for (int i = 0; i < 3; ++i) {
    netbox_data["prefixes"].push_back(
        {{"id", 10 + i}, {"prefix", "10.0.0.0/24"}, {"vrf", vrfs[i]}, {"description", "net"}});
    phpipam_data["subnets"].push_back({{"id", std::to_string(10 + i)},
                                       {"sectionId", "1"},
                                       {"subnet", "10.0.0.0"},
                                       {"mask", "24"},
                                       {"vrfId", i == 0 ? "0" : std::to_string(19 + i)},
                                       {"description", "net"},
                                       {"isFolder", "0"}});
  }
  for (std::size_t n = 0; n < hosts.size(); ++n) {
    const auto& [table, host] = hosts[n];
    netbox_data["ip_addresses"].push_back(
        {{"id", 100 + n}, {"address", host + "/24"}, {"vrf", vrfs[table]}, {"status", {{"value", "active"}}}});
    phpipam_data["addresses"].push_back(
        {{"id", std::to_string(100 + n)}, {"subnetId", std::to_string(10 + table)}, {"ip", host}, {"tag", "2"}});
  }
  struct Case {
    std::string source;
    std::string red_write;  // the one write an edit of RED's copy sends
  };
  const Case cases[] = {{"netbox", R"(PATCH /api/ipam/prefixes/12/ {"description":"red edited"})"},
                        {"phpipam", R"(PATCH /api/kalv/subnets/ {"description":"red edited","id":"12"})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    start_with(netbox_data, phpipam_data);
    exec("DELETE FROM prefixes; DELETE FROM ip_addresses; DELETE FROM external_refs");
    const json sync{{"request", {{"sources", {c.source}}, {"config", config()}}}};
    auto synced = ok("ipam_sync_sources", sync);
    EXPECT_EQ(synced["success"], true) << synced.dump();
    EXPECT_EQ(synced["added"], 9);
    EXPECT_EQ(listed("ipam_list_prefixes", {"prefix_cidr", "vrf", "ip_count", "used_addresses"}),
              (std::vector<std::string>{"10.0.0.0/24  3 3", "10.0.0.0/24 BLUE 2 2", "10.0.0.0/24 RED 1 1"}));
    synced = ok("ipam_sync_sources", sync);
    EXPECT_EQ(synced["added"], 0);
    EXPECT_EQ(synced["updated"], 0);

    const std::vector<std::string> ids = {text("SELECT id FROM prefixes WHERE vrf = ''"),
                                          text("SELECT id FROM prefixes WHERE vrf = 'BLUE'"),
                                          text("SELECT id FROM prefixes WHERE vrf = 'RED'")};
    ok("ipam_upsert_prefix",
       {{"input", {{"id", ids[2]}, {"prefix_cidr", "10.0.0.0/24"}, {"description", "red edited"}}}});
    const auto previewed = preview(request(c.source, "prefixes", ids));
    EXPECT_EQ(preview_lines(previewed), (std::vector<std::string>{ids[0] + " unchanged 10 external_ref |  | ",
                                                                  ids[1] + " unchanged 11 external_ref |  | ",
                                                                  ids[2] + " ready_update 12 external_ref |  | "}));
    EXPECT_EQ(previewed["items"][2]["natural_key"], "prefix=10.0.0.0/24 vrf=RED");
    netbox_->clear_log();
    phpipam_->clear_log();
    const auto answer = execute(request(c.source, "prefixes", ids));
    EXPECT_EQ(answer["updated"], 1) << answer.dump();
    EXPECT_EQ(writes(c.source == "netbox" ? *netbox_ : *phpipam_), (std::vector<std::string>{c.red_write}));
  }
}

// One block however it is spelt, by every path that writes a prefix (typed, imported from a sheet, synced from
// NetBox or phpIPAM), is one record of its VRF, under the text it is held as: a typed or imported spelling is
// refused naming that text, a write-back finds the source's object by its block, a source's spelling binds to the
// record (adopted, not copied) and leaves its text, the next sync changes nothing, and a write-back finds nothing
// to send. The global table's copy of the block stays apart.
TEST_F(WritebackTest, EverySpellingOfABlockIsOnePrefixOnEveryPath) {
  struct Spelling {
    std::string address, length;
  };
  const Spelling spellings[] = {
      {"2001:db8::1", "64"},          {"2001:DB8::", "64"},           {"2001:0db8:0000:0000::0005", "64"},
      {"2001:db8:0:0:0:0:0:0", "64"}, {"2001:db8::ffff:0:0:1", "64"},
  };
  const std::string held = "2001:db8::1/64";
  const std::string global = "2001:db8::/64";
  const auto taken = [](const std::string& vrf, const std::string& text) {
    return "VRF " + vrf + " 中已有前缀 " + text + " 占用同一网段";
  };
  const json blue{{"id", 20}, {"name", "BLUE"}};
  for (const auto& spelt : spellings) {
    const std::string text_form = spelt.address + "/" + spelt.length;
    SCOPED_TRACE(text_form);
    const auto only_record = [&] {
      EXPECT_EQ(listed("ipam_list_prefixes", {"prefix_cidr", "vrf"}),
                (std::vector<std::string>{global + " ", held + " BLUE"}));
    };
    std::string id;
    const auto fresh = [&] {
      exec("DELETE FROM prefixes; DELETE FROM ip_addresses; DELETE FROM external_refs");
      ok("ipam_upsert_prefix", {{"input", {{"prefix_cidr", global}}}});
      ok("ipam_upsert_prefix", {{"input", {{"prefix_cidr", held}, {"vrf", "BLUE"}}}});
      id = text("SELECT id FROM prefixes WHERE vrf = 'BLUE'");
    };

    fresh();
    EXPECT_EQ(error("ipam_upsert_prefix", {{"input", {{"prefix_cidr", " " + text_form + " "}, {"vrf", "BLUE"}}}}),
              taken("BLUE", held));
    EXPECT_EQ(error("ipam_upsert_prefix", {{"input", {{"prefix_cidr", text_form}}}}), taken("全局", global));
    only_record();

    auto imported = ok("ipam_import_records",
                       {{"request",
                         {{"kind", "prefixes"},
                          {"inputs", {{{"prefix_cidr", text_form}, {"vrf", "BLUE"}}, {{"prefix_cidr", text_form}}}}}}});
    EXPECT_EQ(imported[0]["error"]["text"], taken("BLUE", held)) << imported.dump();
    EXPECT_EQ(imported[0]["error"]["kind"], "ipam.prefixBlockHeld") << imported.dump();
    EXPECT_EQ(imported[0]["error"]["params"]["held"], held) << imported.dump();
    EXPECT_EQ(imported[0]["error"]["params"]["vrf"], "BLUE") << imported.dump();
    EXPECT_EQ(imported[1]["error"]["text"], taken("全局", global)) << imported.dump();
    only_record();

    start_with({{"vlan_groups", json::array()},
                {"vlans", json::array()},
                {"prefixes", {{{"id", 30}, {"prefix", text_form}, {"vrf", blue}, {"description", "net"}}}},
                {"ip_addresses", json::array()}},
               {{"l2domains", json::array()},
                {"vlans", json::array()},
                {"vrfs", {{{"vrfId", "20"}, {"name", "BLUE"}}}},
                {"subnets",
                 {{{"id", "30"},
                   {"sectionId", "1"},
                   {"subnet", spelt.address},
                   {"mask", spelt.length},
                   {"vrfId", "20"},
                   {"description", "net"},
                   {"isFolder", "0"}}}},
                {"addresses", json::array()}});
    for (const std::string source : {"netbox", "phpipam"}) {
      SCOPED_TRACE(source);
      fresh();
      // Not yet bound, the record finds the object by its block, whose other spelling is nothing to send.
      EXPECT_EQ(preview_lines(preview(request(source, "prefixes", {id}))),
                (std::vector<std::string>{id + " unchanged 30 natural_key |  | "}));
      const json sync{{"request", {{"sources", {source}}, {"config", config()}}}};
      auto synced = ok("ipam_sync_sources", sync);
      EXPECT_EQ(synced["success"], true) << synced.dump();
      EXPECT_EQ(synced["added"], 0) << synced.dump();
      only_record();
      EXPECT_EQ(text("SELECT local_id FROM external_refs WHERE external_type = 'prefix'"), id);
      EXPECT_EQ(text("SELECT description FROM prefixes WHERE id = '" + id + "'"), "net");
      synced = ok("ipam_sync_sources", sync);
      EXPECT_EQ(synced["added"], 0);
      EXPECT_EQ(synced["updated"], 0);
      only_record();
      EXPECT_EQ(preview_lines(preview(request(source, "prefixes", {id}))),
                (std::vector<std::string>{id + " unchanged 30 external_ref |  | "}));
    }
  }
}

// A VRF renamed at the source: the next sync moves the records bound to its objects to the new name, the same
// records with their ids, leaving no copy under the old name; the figures follow, and an edit afterwards is
// written back to the same object.
TEST_F(WritebackTest, AVrfRenamedAtTheSourceMovesItsRecords) {
  const auto netbox_vrf = [](const char* name) { return json{{"id", 20}, {"name", name}}; };
  const auto netbox_data = [&](const char* name) {
    return json{
        {"vlan_groups", json::array()},
        {"vlans", json::array()},
        {"prefixes",
         {{{"id", 10}, {"prefix", "10.0.0.0/24"}, {"vrf", nullptr}},
          {{"id", 11}, {"prefix", "10.0.0.0/24"}, {"vrf", netbox_vrf(name)}}}},
        {"ip_addresses",
         {{{"id", 100}, {"address", "10.0.0.1/24"}, {"vrf", nullptr}, {"status", {{"value", "active"}}}},
          {{"id", 101}, {"address", "10.0.0.1/24"}, {"vrf", netbox_vrf(name)}, {"status", {{"value", "active"}}}},
          {{"id", 102}, {"address", "10.0.0.2/24"}, {"vrf", netbox_vrf(name)}, {"status", {{"value", "active"}}}}}}};
  };
  const auto phpipam_data = [](const char* name) {
    return json{
        {"l2domains", json::array()},
        {"vlans", json::array()},
        {"vrfs", {{{"vrfId", "20"}, {"name", name}}}},
        {"subnets",
         {{{"id", "10"}, {"sectionId", "1"}, {"subnet", "10.0.0.0"}, {"mask", "24"}, {"vrfId", "0"}, {"isFolder", "0"}},
          {{"id", "11"},
           {"sectionId", "1"},
           {"subnet", "10.0.0.0"},
           {"mask", "24"},
           {"vrfId", "20"},
           {"isFolder", "0"}}}},
        {"addresses",
         {{{"id", "100"}, {"subnetId", "10"}, {"ip", "10.0.0.1"}, {"tag", "2"}},
          {{"id", "101"}, {"subnetId", "11"}, {"ip", "10.0.0.1"}, {"tag", "2"}},
          {{"id", "102"}, {"subnetId", "11"}, {"ip", "10.0.0.2"}, {"tag", "2"}}}}};
  };
  struct Case {
    std::string source;
    std::string write;  // the one write an edit of the renamed VRF's prefix sends
  };
  const Case cases[] = {{"netbox", R"(PATCH /api/ipam/prefixes/11/ {"description":"renamed"})"},
                        {"phpipam", R"(PATCH /api/kalv/subnets/ {"description":"renamed","id":"11"})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    start_with(netbox_data("BLUE"), phpipam_data("BLUE"));
    exec("DELETE FROM prefixes; DELETE FROM ip_addresses; DELETE FROM external_refs");
    const json sync{{"request", {{"sources", {c.source}}, {"config", config()}}}};
    auto synced = ok("ipam_sync_sources", sync);
    EXPECT_EQ(synced["added"], 5) << synced.dump();
    const auto prefix_id = text("SELECT id FROM prefixes WHERE vrf = 'BLUE'");
    const auto address_ids =
        text("SELECT group_concat(id) FROM (SELECT id FROM ip_addresses WHERE vrf = 'BLUE' ORDER BY id)");

    (c.source == "netbox" ? netbox_ : phpipam_)
        ->set_data(c.source == "netbox" ? netbox_data("BLUE-2") : phpipam_data("BLUE-2"));
    synced = ok("ipam_sync_sources", sync);
    EXPECT_EQ(synced["success"], true) << synced.dump();
    EXPECT_EQ(synced["added"], 0);
    EXPECT_EQ(synced["updated"], 3);
    EXPECT_EQ(listed("ipam_list_prefixes", {"prefix_cidr", "vrf", "ip_count"}),
              (std::vector<std::string>{"10.0.0.0/24  1", "10.0.0.0/24 BLUE-2 2"}));
    EXPECT_EQ(text("SELECT id FROM prefixes WHERE vrf = 'BLUE-2'"), prefix_id);
    EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM ip_addresses WHERE vrf = 'BLUE-2' ORDER BY id)"),
              address_ids);
    EXPECT_EQ(text("SELECT count(*) FROM ip_addresses WHERE vrf = 'BLUE'") +
                  text("SELECT count(*) FROM prefixes WHERE vrf = 'BLUE'"),
              "00");

    ok("ipam_upsert_prefix",
       {{"input", {{"id", prefix_id}, {"prefix_cidr", "10.0.0.0/24"}, {"description", "renamed"}}}});
    netbox_->clear_log();
    phpipam_->clear_log();
    const auto answer = execute(request(c.source, "prefixes", {prefix_id}));
    EXPECT_EQ(answer["updated"], 1) << answer.dump();
    EXPECT_EQ(writes(c.source == "netbox" ? *netbox_ : *phpipam_), (std::vector<std::string>{c.write}));
  }
}

// An address record holds its VRF: each VRF's copy is a record of its own, written back to its own object, matched
// by key within its VRF only; one of a VRF is never created in NetBox's global table.
TEST_F(WritebackTest, NetBoxWritesEachVrfsAddressToItsOwnObject) {
  const json blue{{"id", 20}, {"name", "BLUE"}};
  const json red{{"id", 21}, {"name", "RED"}};
  netbox_->set_data({{"vlan_groups", json::array()},
                     {"vlans", json::array()},
                     {"prefixes", json::array()},
                     {"ip_addresses",
                      {{{"id", 30}, {"address", "10.0.0.1/24"}, {"vrf", blue}, {"status", {{"value", "active"}}}},
                       {{"id", 31}, {"address", "10.0.0.1/24"}, {"vrf", red}, {"status", {{"value", "reserved"}}}}}}});
  auto synced = ok("ipam_sync_sources", {{"request", {{"sources", {"netbox"}}, {"config", config()}}}});
  EXPECT_EQ(synced["success"], true);
  EXPECT_EQ(synced["added"], 2);
  const auto blue_id = text("SELECT id FROM ip_addresses WHERE vrf = 'BLUE'");
  const auto red_id = text("SELECT id FROM ip_addresses WHERE vrf = 'RED'");
  EXPECT_EQ(text("SELECT group_concat(address_cidr || ' ' || vrf || ' ' || status || ' ' || source_status, ', ') "
                 "FROM (SELECT * FROM ip_addresses ORDER BY vrf)"),
            "10.0.0.1/24 BLUE active synced, 10.0.0.1/24 RED reserved synced");

  netbox_->clear_log();
  const auto both = preview(request("netbox", "ip_addresses", {blue_id, red_id}, true));
  EXPECT_EQ(preview_lines(both), (std::vector<std::string>{blue_id + " unchanged 30 external_ref |  | ",
                                                           red_id + " unchanged 31 external_ref |  | "}));
  EXPECT_EQ(both["items"][0]["natural_key"], "address=10.0.0.1/24 vrf=BLUE");
  EXPECT_EQ(both["items"][1]["natural_key"], "address=10.0.0.1/24 vrf=RED");

  // The user edits BLUE's address: it goes to BLUE's object alone.
  ok("ipam_upsert_ip_address",
     {{"input", {{"id", blue_id}, {"address_cidr", "10.0.0.1/24"}, {"description", "edited"}, {"status", "active"}}}});
  const auto answer = execute(request("netbox", "ip_addresses", {blue_id}, true));
  EXPECT_EQ(answer["updated"], 1) << answer.dump();
  const auto written = writes(*netbox_);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].starts_with("PATCH /api/ipam/ip-addresses/30/ ")) << written[0];

  // Without its binding, RED's record finds RED's object by its key; a prefix or address of a VRF NetBox lacks is
  // not created in the global table.
  exec("DELETE FROM external_refs WHERE external_id = '31'");
  ok("ipam_upsert_ip_address", {{"input", {{"id", "green"}, {"address_cidr", "10.0.0.1/24"}, {"vrf", "GREEN"}}}});
  ok("ipam_upsert_prefix", {{"input", {{"id", "green-net"}, {"prefix_cidr", "10.0.0.0/24"}, {"vrf", "GREEN"}}}});
  EXPECT_EQ(preview_lines(preview(request("netbox", "ip_addresses", {red_id, "green"}, true))),
            (std::vector<std::string>{
                red_id + " unchanged 31 natural_key |  | ",
                "green skip_unsupported - - | 本地记录属于 VRF GREEN，在 NetBox 中新建会落入全局表，本条未执行 | "}));
  EXPECT_EQ(
      preview_lines(preview(request("netbox", "prefixes", {"green-net"}, true))),
      (std::vector<std::string>{
          "green-net skip_unsupported - - | 本地记录属于 VRF GREEN，在 NetBox 中新建会落入全局表，本条未执行 | "}));
}

// An IPv6 address finds its containing prefix as an IPv4 one does, so phpIPAM can take it under its subnet.
TEST_F(WritebackTest, PhpIpamCreatesAnIpv6AddressUnderItsSubnet) {
  auto data = phpipam_fixture();
  data["subnets"].push_back({{"id", "60"}, {"subnet", "2001:db8:100:1::"}, {"mask", "64"}, {"isFolder", "0"}});
  phpipam_->set_data(data);
  prefix("p-v6", "2001:db8:100:1::/64");
  address("a-v6", "2001:db8:100:1::1/64", "v6 host");
  EXPECT_EQ(ok("ipam_get_ip_address_detail", {{"id", "a-v6"}})["ip"]["prefix_cidr"], "2001:db8:100:1::/64");
  const auto answer = execute(request("phpipam", "ip_addresses", {"a-v6"}, true));
  ASSERT_EQ(answer["created"], 1) << answer.dump();
  EXPECT_EQ(
      writes(*phpipam_),
      (std::vector<std::string>{
          R"(POST /api/kalv/addresses/ {"description":"v6 host","ip":"2001:db8:100:1::1","note":"v6 host","subnetId":"60"})"}));
}

// The fake refuses updates the way phpIPAM's controllers do, so a body naming what cannot change fails here too.
TEST_F(WritebackTest, PhpIpamFakeRefusesUpdatesOfFixedFields) {
  auto settings = require_phpipam_config(config().get<IpamSourceConfig>());
  ASSERT_TRUE(settings);
  const SourceClientSettings client;
  const auto base = build_phpipam_base_url(settings->url, settings->app_id);
  auto headers = phpipam_request_headers(client, base, *settings);
  ASSERT_TRUE(headers) << headers.error().message;
  const std::pair<std::string, json> refused[] = {
      {"subnets/", {{"id", "8"}, {"subnet", "10.30.1.0"}, {"description", "x"}}},
      {"subnets/", {{"id", "8"}, {"mask", "24"}}},
      {"addresses/21/", {{"ip", "10.30.1.5"}}},
      {"addresses/21/", {{"subnetId", "8"}, {"description", "x"}}},
  };
  const char* messages[] = {"Subnet cannot be changed", "To change mask use resize method",
                            "IP address cannot be changed", "Subnet cannot be changed"};
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    auto answer = phpipam_write_request(client, "PATCH", base + refused[i].first, *headers, refused[i].second);
    ASSERT_FALSE(answer) << refused[i].second.dump();
    EXPECT_NE(answer.error().message.find("400 Bad Request"), std::string::npos) << answer.error().message;
    EXPECT_NE(answer.error().message.find(messages[i]), std::string::npos) << answer.error().message;
  }
  EXPECT_TRUE(phpipam_write_request(client, "PATCH", base + "subnets/", *headers, {{"id", "8"}, {"description", "x"}}));
}

}  // namespace
}  // namespace kalvenor::ipam::test
