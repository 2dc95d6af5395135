// The device list's gated change through the dispatcher: who may add, change and remove devices, and that only a
// permitted change is written and audited.
#include "shell/device_store_commands.hpp"

#include <gtest/gtest.h>

#include "commercial/store_fixture.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/json_text.hpp"
#include "shell/app_identity.hpp"
#include "shell/headless_desktop.hpp"
#include "support/core_errors.hpp"

namespace kalvenor::shell {
namespace {

namespace fs = std::filesystem;
using commercial::test::StoreTest;

const json kSeeded = json::parse(R"({"devices": [{"id": "a", "name": "core", "ip": "10.0.0.1"},
                                                 {"id": "b", "name": "edge", "ip": "10.0.0.2"}],
                                     "lastSync": "t0", "migrationVersions": {"juniperVendor": "juniper-v1"}})");
const json kNewRecord = {{"id", "c"}, {"name", "new"}, {"ip", "10.0.0.3"}};

class DeviceStorePatch : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    services->attach_data_dir(dir_.path());
    register_device_store_commands(*table, services);
    ASSERT_TRUE(services->stores()->set("devices.json", "devices", kSeeded));
  }

  json stored() { return parse_json(*files::read_file(dir_.path() / "devices.json")).value().at("devices"); }
  // A call of the page's store or file service, as the page makes it.
  Answer service(const std::string& name, const std::string& op, json args) {
    Answer answer;
    services->call(name, op, args, kMainWindowLabel, [&](Answer given) { answer = std::move(given); });
    // As the page gets it: the answer's text, parsed (an answer may be text already).
    if (answer) answer = parse_json(json_text(*answer)).value();
    return answer;
  }
  std::vector<Entry> device_entries() {
    std::vector<Entry> out;
    for (auto& entry : audit()) {
      if (entry.action.starts_with("device.")) out.push_back(entry);
    }
    return out;
  }

  std::shared_ptr<HeadlessDesktop> desktop = std::make_shared<HeadlessDesktop>(std::make_shared<NullEventSink>());
  std::shared_ptr<ShellServices> services = std::make_shared<ShellServices>(desktop);
  std::shared_ptr<CommandTable> table = std::make_shared<CommandTable>();
  Dispatcher dispatcher{table, std::make_shared<NullEventSink>(), std::make_shared<SharedState>()};
};

// A change as the device page sends it: a patch that first checks the list is the one the page holds.
json patch_of(json operations) {
  operations.insert(operations.begin(), json{{"op", "test"}, {"path", "/lastSync"}, {"value", "t0"}});
  operations.push_back(json{{"op", "replace"}, {"path", "/lastSync"}, {"value", "t1"}});
  return operations;
}

TEST_F(DeviceStorePatch, OnlyAPermittedChangeIsWrittenAndAudited) {
  struct Change {
    std::string name;
    json args;
    std::string permission;  // what the change needs
    json written;            // the list afterwards
    std::string detail_json;
  };
  json added = kSeeded;
  added["devices"].push_back({{"id", "c"}, {"name", "new"}, {"ip", "10.0.0.3"}});
  json updated = kSeeded;
  updated["devices"][0]["name"] = "core-1";
  json deleted = kSeeded;
  deleted["devices"].erase(1);
  for (json* list : {&added, &updated, &deleted}) (*list)["lastSync"] = "t1";
  const auto request = [](json operations, json detail, const char* action) {
    return json{{"operations", patch_of(std::move(operations))},
                {"permission", "device.write"},
                {"audit", json{{"action", action}, {"detail", std::move(detail)}}}};
  };
  const std::vector<Change> changes = {
      Change{"add",
             request(json::array({json{{"op", "add"}, {"path", "/devices/-"}, {"value", added["devices"][2]}}}),
                     json{{"name", "new"}, {"ip", "10.0.0.3"}, {"device_id", "c"}}, "device.created"),
             "device.write", added, R"({"device_id":"c","ip":"10.0.0.3","name":"new"})"},
      Change{"update",
             request(json::array({json{{"op", "replace"}, {"path", "/devices/0"}, {"value", updated["devices"][0]}}}),
                     json{{"device_id", "a"}, {"name", "core-1"}, {"ip", "10.0.0.1"}, {"fields", {"name"}}},
                     "device.updated"),
             "device.write", updated, R"({"device_id":"a","fields":["name"],"ip":"10.0.0.1","name":"core-1"})"},
      // A removal needs "device.delete" even when the page names another permission.
      Change{"delete",
             request(json::array({json{{"op", "remove"}, {"path", "/devices/1"}}}), json{{"device_id", "b"}},
                     "device.deleted"),
             "device.delete", deleted, R"({"device_id":"b"})"},
  };
  const std::vector<std::string> viewer = {"device.read", "ipam.read", "knowledge.read", "audit.read"};
  const std::vector<std::string> operator_role = {"device.read", "device.write", "ssh.execute", "ipam.write"};
  const std::vector<std::string> administrator = {"device.read", "device.write", "device.delete", "audit.read"};
  struct Session {
    std::string name;
    std::optional<std::vector<std::string>> permissions;  // none: signed out
  };
  for (const Session& session : std::vector<Session>{{"signed out", std::nullopt},
                                                     {"viewer", viewer},
                                                     {"operator", operator_role},
                                                     {"administrator", administrator}}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(session.name + " " + change.name);
      ASSERT_TRUE(services->stores()->set("devices.json", "devices", kSeeded));
      commercial::clear_current_session();
      if (session.permissions) act_as("user-" + session.name, session.name, *session.permissions);
      const auto trail_before = audit().size();

      const auto answer = dispatcher.call("device_store_patch", change.args);
      const bool permitted = session.permissions && std::ranges::count(*session.permissions, change.permission) > 0;
      if (permitted) {
        ASSERT_EQ(answer, Answer(true)) << (answer ? answer->dump() : answer.error().message);
        EXPECT_EQ(stored(), change.written);
        const auto entries = device_entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].actor, session.name);
        EXPECT_EQ(entries[0].action, change.args["audit"]["action"]);
        EXPECT_EQ(entries[0].target, "devices");
        EXPECT_EQ(entries[0].detail_json, change.detail_json);
      } else {
        EXPECT_EQ(answer, Answer(std::unexpected(session.permissions ? test::lacks_permission(change.permission)
                                                                     : test::signed_out())));
        EXPECT_EQ(stored(), kSeeded);
        EXPECT_TRUE(device_entries().empty());
        // A signed-in user's refusal is itself on the trail; a signed-out one leaves nothing.
        const auto trail = audit();
        ASSERT_EQ(trail.size(), trail_before + (session.permissions ? 1 : 0));
        if (session.permissions) {
          EXPECT_EQ(trail.back().action, "auth.permission_denied");
        }
      }
      // The next session starts from a clean trail.
      auto db = raw();
      ASSERT_TRUE(db.execute("DELETE FROM audit_logs"));
    }
  }
}

TEST_F(DeviceStorePatch, AListChangedBehindThePageIsLeftForTheWholeList) {
  act_as("user-admin", "admin", {"device.write", "device.delete"});
  json stale = patch_of({{{"op", "add"}, {"path", "/devices/-"}, {"value", kNewRecord}}});
  stale[0]["value"] = "t-other";
  const json audit_entry = {{"action", "device.created"}, {"detail", {{"device_id", "c"}}}};
  EXPECT_EQ(dispatcher.call("device_store_patch",
                            {{"operations", stale}, {"permission", "device.write"}, {"audit", audit_entry}}),
            Answer(false));
  EXPECT_EQ(stored(), kSeeded);
  EXPECT_TRUE(device_entries().empty());

  // The whole list, as the page then sends it, is written and audited once.
  json whole = kSeeded;
  whole["devices"].push_back(kNewRecord);
  EXPECT_EQ(
      dispatcher.call("device_store_patch", {{"value", whole}, {"permission", "device.write"}, {"audit", audit_entry}}),
      Answer(true));
  EXPECT_EQ(stored(), whole);
  EXPECT_EQ(device_entries().size(), 1u);
}

TEST_F(DeviceStorePatch, RefusesChangesItCannotVouchFor) {
  act_as("user-admin", "admin", {"device.write", "device.delete", "audit.read"});
  const json add = patch_of({{{"op", "add"}, {"path", "/devices/-"}, {"value", kNewRecord}}});
  const json created = {{"action", "device.created"}, {"detail", {{"device_id", "c"}}}};
  // What the page sent wrong is one of the command's arguments; what the audit rules refuse is their own answer.
  const auto bad = [](const ErrorKind& kind, std::string key, ErrorParams more = {}) {
    return test::argument_error(kind, std::move(key), "device_store_patch", std::move(more));
  };
  for (const auto& [args, error] : std::vector<std::pair<json, Error>>{
           {{{"operations", add}, {"permission", "audit.read"}, {"audit", created}},
            bad(error_kind("argument.notOneOf"), "permission",
                {{"choices", "device.write、device.delete、enterprise.sync"}})},
           {{{"operations", add}, {"permission", "device.write"}, {"audit", {{"action", 1}}}},
            bad(error_kind("argument.memberWrongType"), "audit",
                {{"required", "字符串"}, {"given", "数字"}, {"member", "action"}})},
           {{{"operations", add}, {"permission", "device.write"}, {"audit", {{"detail", json::object()}}}},
            bad(error_kind("argument.memberMissing"), "audit", {{"member", "action"}})},
           {{{"operations", add}, {"permission", "device.write"}, {"audit", "device.created"}},
            bad(error_kind("argument.wrongType"), "audit", {{"required", "JSON 对象"}, {"given", "字符串"}})},
           {{{"operations", {{"op", "add"}}}, {"permission", "device.write"}, {"audit", created}},
            bad(error_kind("argument.wrongType"), "operations", {{"required", "列表"}, {"given", "JSON 对象"}})},
           {{{"operations", {{{"op", 7}, {"path", "/devices/-"}}}}, {"permission", "device.write"}, {"audit", created}},
            bad(error_kind("argument.memberWrongType"), "operations",
                {{"required", "字符串"}, {"given", "数字"}, {"member", "[0].op"}})},
           // Only the entries the page records with a change of the list, each with a flat, bounded detail.
           {{{"operations", add}, {"permission", "device.write"}, {"audit", {{"action", "auth.login_succeeded"}}}},
            make_error(error_kind("auditActionUnsupported"), {{"action", "auth.login_succeeded"}})},
           {{{"operations", add}, {"permission", "device.write"}, {"audit", {{"action", "device.template_applied"}}}},
            make_error(error_kind("auditActionUnsupported"), {{"action", "device.template_applied"}})},
           {{{"operations", add},
             {"permission", "device.write"},
             {"audit", {{"action", "device.created"}, {"detail", {{"device", {{"id", "c"}}}}}}}},
            make_error(error_kind("auditDetailTooLarge"), {{"size", "4194304"}})},
           {{{"operations", add},
             {"permission", "device.write"},
             {"audit", {{"action", "device.created"}, {"detail", {{"name", std::string(5 * 1024 * 1024, 'x')}}}}}},
            make_error(error_kind("auditDetailTooLarge"), {{"size", "4194304"}})},
           {{{"permission", "device.write"}, {"audit", created}}, bad(error_kind("argument.missing"), "operations")},
           {{{"operations", add}, {"value", kSeeded}, {"permission", "device.write"}},
            bad(error_kind("argument.unsupported"), "value", {{"value", "operations + value"}})},
           {{{"operations", {{{"op", "replace"}, {"path", "/devices/9"}, {"value", 1}}}},
             {"permission", "device.write"}},
            make_error(error_kind("store.patchMismatch"), {{"name", "devices.json"}, {"key", "devices"}})}}) {
    EXPECT_EQ(dispatcher.call("device_store_patch", args), Answer(std::unexpected(error))) << args.dump();
    EXPECT_EQ(stored(), kSeeded);
    EXPECT_TRUE(device_entries().empty());
  }
}

// The store and file services reach "devices.json" like the page's other store files, but only the gate above
// changes its devices: even an administrator's page gets a refusal there, and nothing is written or audited. The
// NetBox settings kept beside the list, the page's first load and every other store file stay the page's to write.
TEST_F(DeviceStorePatch, TheServicesReadTheListButLeaveItsChangesToTheGate) {
  act_as("user-admin", "admin",
         {"device.read", "device.write", "device.delete", "audit.read", "settings.manage", "topology.write"});
  const fs::path file = dir_.path() / "devices.json";
  const kalvenor::test::TempDir picked;
  const fs::path outside = picked.path();
  // The operator picks a folder outside, as for an import or an export.
  std::optional<Answer> chosen;
  services->call("dialog", "open", {{"directory", true}}, kMainWindowLabel,
                 [&](Answer given) { chosen = std::move(given); });
  const json pending = desktop->pending_dialogs();
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_TRUE(desktop->answer_dialog(pending[0]["id"].get<std::uint64_t>(), outside.string()));
  ASSERT_EQ(chosen, Answer(json(outside.string())));
  ASSERT_TRUE(files::write_file_atomic(outside / "import.json", R"({"devices":{"devices":[]}})"));
  ASSERT_TRUE(services->stores()->set("devices.json", "dataSourceConfig", json{{"netbox", {{"enabled", false}}}}));
  ASSERT_TRUE(services->stores()->set("topology.json", "k", 1));
  const std::string before = *files::read_file(file);
  const Error refusal = make_error(error_kind("deviceListWriteRefused"), {});

  struct Call {
    std::string service, op;
    json args;
  };
  const json forged = {{"devices", json::array({{{"id", "x"}}})}};
  for (const Call& call : std::vector<Call>{
           {"store", "set", {{"path", "devices.json"}, {"key", "devices"}, {"value", forged}}},
           {"store", "set", {{"path", "devices.json"}, {"key", "other"}, {"value", 1}}},
           {"store", "delete", {{"path", "devices.json"}, {"key", "devices"}}},
           {"store", "clear", {{"path", "devices.json"}}},
           {"store", "reset", {{"path", "devices.json"}}},
           // Defaults are what `save` writes for a missing file and what `reset` restores.
           {"store", "load", {{"path", "devices.json"}, {"defaults", {{"devices", forged}}}}},
           {"fs", "write_text_file", {{"path", "devices.json"}, {"contents", forged.dump()}}},
           {"fs", "write_text_file", {{"path", "devices.json"}, {"contents", " "}, {"append", true}}},
           {"fs", "write_file", {{"path", (file).string()}, {"data", encoding::base64_encode(std::string("{}"))}}},
           {"fs", "truncate", {{"path", "devices.json"}}},
           {"fs", "remove", {{"path", "devices.json"}}},
           {"fs", "rename", {{"from", "devices.json"}, {"to", (outside / "moved.json").string()}}},
           {"fs", "rename", {{"from", "topology.json"}, {"to", "devices.json"}}},
           {"fs", "copy_file", {{"from", (outside / "import.json").string()}, {"to", "devices.json"}}},
           {"fs", "mkdir", {{"path", "devices.json"}}},
       }) {
    SCOPED_TRACE(call.service + "." + call.op + " " + call.args.dump());
    EXPECT_EQ(service(call.service, call.op, call.args), Answer(std::unexpected(refusal)));
    EXPECT_EQ(*files::read_file(file), before);
  }
  // The service has no patch of its own: the gate is the only one.
  EXPECT_EQ(service("store", "patch", {{"path", "devices.json"}, {"key", "devices"}, {"operations", json::array()}}),
            Answer(fail(error_kind("shell.unknownOperation"), {{"service", "store"}, {"op", "patch"}})));
  EXPECT_EQ(*files::read_file(file), before);
  EXPECT_TRUE(fs::exists(dir_.path() / "topology.json"));

  // Reading, copying out and the NetBox settings go on as before.
  EXPECT_EQ(service("store", "load", {{"path", "devices.json"}, {"defaults", {{"dataSourceConfig", json::object()}}}}),
            Answer(json(nullptr)));
  EXPECT_EQ(service("store", "get", {{"path", "devices.json"}, {"key", "devices"}}), Answer(kSeeded));
  EXPECT_EQ(service("fs", "read_text_file", {{"path", "devices.json"}}), Answer(json(before)));
  EXPECT_EQ(service("fs", "copy_file", {{"from", "devices.json"}, {"to", (outside / "copy.json").string()}}),
            Answer(json(nullptr)));
  const json netbox = {{"netbox", {{"url", "https://netbox.example"}, {"token", "enc"}, {"enabled", true}}}};
  EXPECT_EQ(service("store", "set", {{"path", "devices.json"}, {"key", "dataSourceConfig"}, {"value", netbox}}),
            Answer(json(nullptr)));
  EXPECT_EQ(service("store", "get", {{"path", "devices.json"}, {"key", "dataSourceConfig"}}), Answer(netbox));
  EXPECT_EQ(stored(), kSeeded);
  // Every other store file is still the page's to write, through both services, with the permissions they need.
  for (const char* op : {"set", "delete", "clear", "reset"}) {
    EXPECT_EQ(service("store", op, {{"path", "app-settings.json"}, {"key", "k"}, {"value", 1}}).has_value(), true)
        << op;
  }
  EXPECT_EQ(service("fs", "write_text_file", {{"path", "topology.json"}, {"contents", "{}"}}), Answer(json(nullptr)));
  EXPECT_EQ(service("fs", "truncate", {{"path", "topology.json"}}), Answer(json(nullptr)));
  EXPECT_EQ(service("fs", "rename", {{"from", "topology.json"}, {"to", "model-config.json"}}), Answer(json(nullptr)));
  EXPECT_EQ(service("fs", "remove", {{"path", "model-config.json"}}), Answer(json(nullptr)));
  // The gate still writes, and is the only one on the trail.
  const json add = patch_of({{{"op", "add"}, {"path", "/devices/-"}, {"value", kNewRecord}}});
  EXPECT_EQ(dispatcher.call("device_store_patch",
                            {{"operations", add},
                             {"permission", "device.write"},
                             {"audit", {{"action", "device.created"}, {"detail", {{"device_id", "c"}}}}}}),
            Answer(true));
  EXPECT_EQ(stored()["devices"].size(), 3u);
  EXPECT_EQ(device_entries().size(), 1u);
  EXPECT_EQ(service("store", "get", {{"path", "devices.json"}, {"key", "dataSourceConfig"}}), Answer(netbox));
}

// Whoever writes the list, a record added or changed must have a name that is not blank and a management address
// that is a literal IPv4 or IPv6 address or a host name, as given (no spaces around it). A refusal writes and
// records nothing; what an older record holds is left alone, so it never blocks a change of another record.
TEST_F(DeviceStorePatch, RefusesABlankNameOrAnAddressThatIsNone) {
  act_as("user-admin", "admin", {"device.read", "device.write", "device.delete"});
  const json legacy = json::parse(R"({"devices": [{"id": "a", "name": "core", "ip": "10.0.0.1"},
                                                  {"id": "b", "name": " ", "ip": " 999.1.1.1 "}],
                                      "lastSync": "t0"})");
  const auto added = [](json fields) {
    fields["id"] = "c";
    return patch_of({{{"op", "add"}, {"path", "/devices/-"}, {"value", std::move(fields)}}});
  };
  const auto within = [](const char* member, json value) {
    return patch_of({{{"op", "replace"}, {"path", std::string("/devices/0/") + member}, {"value", std::move(value)}}});
  };
  const auto whole_with = [&](json fields) {
    json list = legacy;
    fields["id"] = "c";
    list["devices"].push_back(std::move(fields));
    return list;
  };
  const std::string blank = "设备名称不能为空";
  const auto bad = [](const std::string& ip) { return "管理地址“" + ip + "”不是有效的 IPv4/IPv6 地址或主机名"; };
  struct Row {
    std::string name;
    json args;
    std::optional<std::string> error;  // none: written
  };
  const std::vector<Row> rows = {
      {"IPv4", {{"operations", added({{"name", "n"}, {"ip", "10.0.0.3"}})}}, std::nullopt},
      {"IPv6", {{"operations", added({{"name", "n"}, {"ip", "2001:db8::1"}})}}, std::nullopt},
      {"IPv6 with a dotted tail", {{"operations", added({{"name", "n"}, {"ip", "::ffff:10.0.0.3"}})}}, std::nullopt},
      {"host name", {{"operations", added({{"name", "n"}, {"ip", "Core-1.example"}})}}, std::nullopt},
      {"single-label host name", {{"operations", added({{"name", "n"}, {"ip", "localhost"}})}}, std::nullopt},
      {"blank name", {{"operations", added({{"name", " \u3000"}, {"ip", "10.0.0.3"}})}}, blank},
      {"no name", {{"operations", added({{"ip", "10.0.0.3"}})}}, blank},
      {"octet past 255", {{"operations", added({{"name", "n"}, {"ip", "999.1.1.1"}})}}, bad("999.1.1.1")},
      {"spaces around", {{"operations", added({{"name", "n"}, {"ip", " 10.0.0.3 "}})}}, bad(" 10.0.0.3 ")},
      {"leading zero", {{"operations", added({{"name", "n"}, {"ip", "10.0.0.03"}})}}, bad("10.0.0.03")},
      {"prefix length", {{"operations", added({{"name", "n"}, {"ip", "10.0.0.0/24"}})}}, bad("10.0.0.0/24")},
      {"underscore", {{"operations", added({{"name", "n"}, {"ip", "bad_host"}})}}, bad("bad_host")},
      {"hyphen at a label's end",
       {{"operations", added({{"name", "n"}, {"ip", "core-.example"}})}},
       bad("core-.example")},
      {"empty label", {{"operations", added({{"name", "n"}, {"ip", "core..example"}})}}, bad("core..example")},
      {"empty address", {{"operations", added({{"name", "n"}, {"ip", ""}})}}, bad("")},
      {"no address", {{"operations", added({{"name", "n"}})}}, bad("")},
      {"address as a number", {{"operations", added({{"name", "n"}, {"ip", 167772163}})}}, bad("167772163")},
      {"name blanked within", {{"operations", within("name", "")}}, blank},
      {"address changed within", {{"operations", within("ip", "10.0.0.300")}}, bad("10.0.0.300")},
      {"address changed within, valid", {{"operations", within("ip", "10.0.0.9")}}, std::nullopt},
      {"whole list with a bad new record", {{"value", whole_with({{"name", "n"}, {"ip", "1.2.3"}})}}, bad("1.2.3")},
      {"whole list with a good new record", {{"value", whole_with({{"name", "n"}, {"ip", "10.0.0.3"}})}}, std::nullopt},
      // The older record b keeps its blank name and padded address while a is renamed.
      {"whole list renaming another record",
       {{"value",
         [&] {
           json list = legacy;
           list["devices"][0]["name"] = "core-1";
           return list;
         }()}},
       std::nullopt},
      {"patch reporting on the older record",
       {{"operations", patch_of({{{"op", "add"}, {"path", "/devices/1/alerts"}, {"value", json::array()}}})}},
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(services->stores()->set("devices.json", "devices", legacy));
    const std::size_t entries = device_entries().size();
    json args = row.args;
    args["permission"] = "device.write";
    args["audit"] = {{"action", "device.updated"}, {"detail", json::object()}};
    const auto answer = dispatcher.call("device_store_patch", args);
    if (row.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, *row.error);
      EXPECT_NE(answer.error().kind, "other");
      EXPECT_EQ(stored(), legacy);
      EXPECT_EQ(device_entries().size(), entries);
    } else {
      EXPECT_EQ(answer, Answer(true)) << (answer ? answer->dump() : answer.error().message);
      EXPECT_NE(stored(), legacy);
    }
  }
}

// On a first run the page's load with empty defaults and its save create the file, which the gate then fills.
TEST_F(DeviceStorePatch, AFirstRunCreatesTheFileThroughTheServiceAndFillsItThroughTheGate) {
  const fs::path file = dir_.path() / "devices.json";
  fs::remove(file);
  // Signed out the file is not even opened.
  EXPECT_EQ(service("store", "load", {{"path", "devices.json"}, {"defaults", json::object()}}),
            Answer(std::unexpected(test::signed_out())));
  act_as("user-viewer", "viewer", {"device.read"});
  EXPECT_EQ(service("fs", "mkdir", {{"path", "devices.json"}}), Answer(fail(error_kind("deviceListWriteRefused"))));
  EXPECT_EQ(service("store", "load", {{"path", "devices.json"}, {"defaults", json::object()}}), Answer(json(nullptr)));
  EXPECT_EQ(service("store", "save", {{"path", "devices.json"}}), Answer(json(nullptr)));
  EXPECT_EQ(*files::read_file(file), "{}");
  // The page's first read writes the empty list with its migration mark, which a viewer may do.
  const json first = {{"devices", json::array()}, {"migrationVersions", {{"juniperVendor", "juniper-v1"}}}};
  EXPECT_EQ(dispatcher.call("device_store_patch", {{"value", first}}), Answer(true));
  EXPECT_EQ(stored(), first);
}

// What a change does to the records decides what it needs, whatever the page named and whether it comes as the whole
// list or as a patch: records are matched by id, a record gone needs "device.delete", a new one or another change
// of one "device.write"; what inspections, collections and alerts store, and what the page's reading rules write
// back (a misfiled Juniper vendor, the group from the older site member, secrets encrypted anew), needs only a
// signed-in user.
TEST_F(DeviceStorePatch, AChangeNeedsWhatItDoesToTheRecords) {
  const json seed = json::parse(R"({"devices": [
      {"id": "a", "name": "core", "ip": "10.0.0.1", "vendor": "其他", "model": "EX4300-48T",
       "metadata": {"site": "Room A"}, "sshConfig": {"host": "10.0.0.1", "username": "ops", "password": "enc:1",
                     "privateKey": {"credentialStatus": "needs_reentry"}}},
      {"id": "b", "name": "edge", "ip": "10.0.0.2"}],
    "lastSync": "t0", "migrationVersions": {"juniperVendor": "juniper-v1"}})");
  const auto edited = [&](auto edit) {
    json list = seed;
    edit(list["devices"]);
    list["lastSync"] = "t1";
    return list;
  };
  const auto record = [&](std::size_t i, auto edit) {
    json one = seed["devices"][i];
    edit(one);
    return one;
  };
  const auto whole = [](json list, std::optional<std::string> named) {
    json args = {{"value", std::move(list)}};
    if (named) args["permission"] = *named;
    return args;
  };
  const auto patch = [](json operations, std::optional<std::string> named) {
    json args = {{"operations", patch_of(std::move(operations))}};
    if (named) args["permission"] = *named;
    return args;
  };
  const auto op = [](const char* kind, const char* path, json value = nullptr) {
    json operation = {{"op", kind}, {"path", path}};
    if (!value.is_null()) operation["value"] = std::move(value);
    return operation;
  };
  const json health = {{"score", 90}, {"issues", json::array()}, {"timestamp", "t1"}};
  const auto inspected = [&](json& one) {
    one["healthScore"] = 90;
    one["healthReport"] = health;
    one["healthHistory"] = json::array({health});
    one["updatedAt"] = "t1";
  };
  const auto read_back = [](json& one) {  // as the page writes a record back after its reading rules
    one["vendor"] = "Juniper";
    one["metadata"]["deviceGroup"] = "Room A";
  };

  struct Row {
    std::string name;
    json args;
    std::set<std::string> needs;  // empty: a signed-in user
  };
  const std::vector<Row> rows = {
      {"whole list without b, named write",
       whole(edited([](json& d) { d.erase(1); }), "device.write"),
       {"device.delete", "device.write"}},
      {"whole list without b, nothing named",
       whole(edited([](json& d) { d.erase(1); }), std::nullopt),
       {"device.delete"}},
      {"whole list with a new record",
       whole(edited([](json& d) { d.push_back(kNewRecord); }), std::nullopt),
       {"device.write"}},
      {"whole list with a new record, named delete",
       whole(edited([](json& d) { d.push_back(kNewRecord); }), "device.delete"),
       {"device.delete", "device.write"}},
      {"whole list with a changed address",
       whole(edited([](json& d) { d[1]["ip"] = "10.9.9.9"; }), std::nullopt),
       {"device.write"}},
      {"whole list with a record under another id",
       whole(edited([](json& d) { d[1]["id"] = "z"; }), std::nullopt),
       {"device.delete", "device.write"}},
      {"whole list in another order", whole(edited([](json& d) { std::swap(d[0], d[1]); }), std::nullopt), {}},
      {"whole list with a health report", whole(edited([&](json& d) { inspected(d[0]); }), std::nullopt), {}},
      {"whole list as the reading rules write it back",
       whole(edited([&](json& d) { read_back(d[0]); }), std::nullopt),
       {}},
      // A secret encrypted anew comes only from a session that was shown it; every such session here may write.
      {"whole list with a secret encrypted anew",
       whole(edited([&](json& d) { d[0]["sshConfig"]["password"] = "enc:2"; }), std::nullopt),
       {"device.write"}},
      {"whole list with the connection moved",
       whole(edited([](json& d) { d[0]["sshConfig"]["host"] = "192.0.2.1"; }), std::nullopt),
       {"device.write"}},
      {"whole list with a secret where none was",
       whole(edited([](json& d) { d[0]["sshConfig"]["enablePassword"] = "enc:3"; }), std::nullopt),
       {"device.write"}},
      {"whole list with a secret in place of its vault reference",
       whole(edited([](json& d) { d[0]["sshConfig"]["privateKey"] = "enc:4"; }), std::nullopt),
       {"device.write"}},
      {"whole list with the vendor set otherwise",
       whole(edited([](json& d) { d[0]["vendor"] = "Cisco"; }), std::nullopt),
       {"device.write"}},
      {"whole list with another group",
       whole(edited([](json& d) { d[0]["metadata"]["deviceGroup"] = "Room B"; }), std::nullopt),
       {"device.write"}},
      {"patch with a health report", patch({op("replace", "/devices/0", record(0, inspected))}, std::nullopt), {}},
      {"patch of an alert within",
       patch({op("add", "/devices/1/alerts", json::array({{{"id", "alert-1"}}}))}, std::nullopt),
       {}},
      {"patch of a name",
       patch({op("replace", "/devices/0", record(0, [](json& one) { one["name"] = "x"; }))}, std::nullopt),
       {"device.write"}},
      {"patch of an address within",
       patch({op("replace", "/devices/1/ip", "10.9.9.9")}, std::nullopt),
       {"device.write"}},
      {"patch adding a record", patch({op("add", "/devices/-", kNewRecord)}, std::nullopt), {"device.write"}},
      {"patch inserting a record",
       patch({op("add", "/devices/0", kNewRecord)}, "device.delete"),
       {"device.delete", "device.write"}},
      // After the removal, index 0 is b: its replacement is compared with b.
      {"patch removing a then reporting on b",
       patch({op("remove", "/devices/0"), op("replace", "/devices/0", record(1, inspected))}, "device.delete"),
       {"device.delete"}},
      {"patch removing a then renaming b",
       patch({op("remove", "/devices/0"), op("replace", "/devices/0", record(1, [](json& one) { one["name"] = "x"; }))},
             "device.delete"),
       {"device.delete", "device.write"}},
  };
  const std::vector<std::vector<std::string>> sessions = {{"device.read"},
                                                          {"device.read", "device.write"},
                                                          {"device.read", "device.delete"},
                                                          {"device.read", "device.write", "device.delete"}};
  for (const Row& row : rows) {
    for (const auto& permissions : sessions) {
      SCOPED_TRACE(row.name + " as " + json(permissions).dump());
      ASSERT_TRUE(services->stores()->set("devices.json", "devices", seed));
      act_as("user-x", "x", permissions);
      std::optional<std::string> missing;
      for (const auto& need : row.needs) {
        if (!missing && std::ranges::count(permissions, need) == 0) missing = need;
      }
      const auto answer = dispatcher.call("device_store_patch", row.args);
      if (missing) {
        EXPECT_EQ(answer, Answer(std::unexpected(test::lacks_permission(*missing))));
        EXPECT_EQ(stored(), seed);
      } else {
        EXPECT_EQ(answer, Answer(true)) << (answer ? answer->dump() : answer.error().message);
        EXPECT_NE(stored(), seed);
      }
    }
  }
  // Changes the gate cannot follow record by record are refused for everyone.
  act_as("user-admin", "admin", {"device.read", "device.write", "device.delete"});
  ASSERT_TRUE(services->stores()->set("devices.json", "devices", seed));
  const auto bad = [](std::string value) {
    return test::argument_error(error_kind("argument.unsupported"), "operations", "device_store_patch",
                                {{"value", std::move(value)}});
  };
  for (const auto& [args, error] : std::vector<std::pair<json, Error>>{
           {patch({{{"op", "move"}, {"from", "/devices/0"}, {"path", "/devices/1"}}}, "device.write"), bad("move")},
           {patch({{{"op", "copy"}, {"from", "/devices/0"}, {"path", "/devices/-"}}}, "device.write"), bad("copy")},
           {patch({op("replace", "/devices", json::array())}, "device.delete"), bad("/devices")},
           {patch({op("remove", "")}, "device.delete"), bad("\"\"")}}) {
    EXPECT_EQ(dispatcher.call("device_store_patch", args), Answer(std::unexpected(error))) << args.dump();
    EXPECT_EQ(stored(), seed);
  }
}

}  // namespace
}  // namespace kalvenor::shell
