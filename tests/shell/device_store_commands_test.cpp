// The device list's gated change through the dispatcher: who may add, change and remove devices, and that only a
// permitted change is written and audited.
#include "shell/device_store_commands.hpp"

#include <gtest/gtest.h>

#include "commercial/store_fixture.hpp"
#include "platform/files.hpp"
#include "shell/headless_desktop.hpp"

namespace kalvenor::shell {
namespace {

namespace fs = std::filesystem;
using commercial::test::StoreTest;

const json kSeeded = json::parse(R"({"devices": [{"id": "a", "name": "core", "ip": "10.0.0.1"},
                                                 {"id": "b", "name": "edge", "ip": "10.0.0.2"}],
                                     "lastSync": "t0", "migrationVersions": {"juniperVendor": "juniper-v1"}})");

class DeviceStorePatch : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    services->attach_data_dir(dir_.path());
    register_device_store_commands(*table, services);
    ASSERT_TRUE(services->stores()->set("devices.json", "devices", kSeeded));
  }

  json stored() { return parse_json(*files::read_file(dir_.path() / "devices.json")).value().at("devices"); }
  std::vector<Entry> device_entries() {
    std::vector<Entry> out;
    for (auto& entry : audit()) {
      if (entry.action.starts_with("device.")) out.push_back(entry);
    }
    return out;
  }

  std::shared_ptr<ShellServices> services =
      std::make_shared<ShellServices>(std::make_shared<HeadlessDesktop>(std::make_shared<NullEventSink>()));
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
  for (const Session& session : std::vector<Session>{
           {"signed out", std::nullopt}, {"viewer", viewer}, {"operator", operator_role}, {"administrator", administrator}}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(session.name + " " + change.name);
      ASSERT_TRUE(services->stores()->set("devices.json", "devices", kSeeded));
      commercial::clear_current_session();
      if (session.permissions) act_as("user-" + session.name, session.name, *session.permissions);
      const auto trail_before = audit().size();

      const auto answer = dispatcher.call("device_store_patch", change.args);
      const bool permitted = session.permissions && std::ranges::count(*session.permissions, change.permission) > 0;
      if (permitted) {
        ASSERT_EQ(answer, Answer(true)) << (answer ? answer->dump() : answer.error());
        EXPECT_EQ(stored(), change.written);
        const auto entries = device_entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].actor, session.name);
        EXPECT_EQ(entries[0].action, change.args["audit"]["action"]);
        EXPECT_EQ(entries[0].target, "devices");
        EXPECT_EQ(entries[0].detail_json, change.detail_json);
      } else {
        EXPECT_EQ(answer, Answer(std::unexpected(session.permissions
                                                     ? "当前用户缺少权限: " + change.permission
                                                     : std::string("请先登录后再操作。"))));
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
  json stale = patch_of({{{"op", "add"}, {"path", "/devices/-"}, {"value", {{"id", "c"}}}}});
  stale[0]["value"] = "t-other";
  const json audit_entry = {{"action", "device.created"}, {"detail", {{"device_id", "c"}}}};
  EXPECT_EQ(dispatcher.call("device_store_patch",
                            {{"operations", stale}, {"permission", "device.write"}, {"audit", audit_entry}}),
            Answer(false));
  EXPECT_EQ(stored(), kSeeded);
  EXPECT_TRUE(device_entries().empty());

  // The whole list, as the page then sends it, is written and audited once.
  json whole = kSeeded;
  whole["devices"].push_back({{"id", "c"}});
  EXPECT_EQ(dispatcher.call("device_store_patch", {{"value", whole}, {"permission", "device.write"}, {"audit", audit_entry}}),
            Answer(true));
  EXPECT_EQ(stored(), whole);
  EXPECT_EQ(device_entries().size(), 1u);
}

TEST_F(DeviceStorePatch, RefusesChangesItCannotVouchFor) {
  act_as("user-admin", "admin", {"device.write", "device.delete", "audit.read"});
  const json add = patch_of({{{"op", "add"}, {"path", "/devices/-"}, {"value", {{"id", "c"}}}}});
  const json created = {{"action", "device.created"}, {"detail", {{"device_id", "c"}}}};
  for (const auto& [args, error] : std::vector<std::pair<json, std::string>>{
           {{{"operations", add}, {"permission", "audit.read"}, {"audit", created}}, "设备列表的修改不能以权限 audit.read 进行"},
           {{{"operations", add}, {"permission", "device.write"}, {"audit", {{"action", "auth.login_succeeded"}}}},
            "设备列表修改的审计记录必须有以 device. 开头的 action"},
           {{{"permission", "device.write"}, {"audit", created}}, "设备列表的修改须给出 operations 或 value 之一"},
           {{{"operations", add}, {"value", kSeeded}, {"permission", "device.write"}}, "设备列表的修改须给出 operations 或 value 之一"},
           {{{"operations", {{{"op", "replace"}, {"path", "/devices/9"}, {"value", 1}}}}, {"permission", "device.write"}},
            "存储文件 devices.json 的键 devices 与修改不符"}}) {
    EXPECT_EQ(dispatcher.call("device_store_patch", args), Answer(std::unexpected(error))) << args.dump();
    EXPECT_EQ(stored(), kSeeded);
    EXPECT_TRUE(device_entries().empty());
  }
}

}  // namespace
}  // namespace kalvenor::shell
