// VLAN groups and VLANs through the dispatcher: the save rules with their provenance columns, the unique keys,
// the list orders, the group name read at query time and the delete with its bindings.
#include <gtest/gtest.h>

#include "ipam/store_fixture.hpp"

namespace kalvenor::ipam::test {
namespace {

class VlanTest : public IpamTest {
 protected:
  json save_group(const json& input) { return ok("ipam_upsert_vlan_group", {{"input", input}}); }
  json save_vlan(const json& input) { return ok("ipam_upsert_vlan", {{"input", input}}); }
};

TEST_F(VlanTest, AGroupIsCreatedUpdatedFromASyncedRowAndAudited) {
  auto created = save_group({{"name", "Campus"}});
  const auto& g = created["group"];
  EXPECT_EQ(g["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(created, (json{{"group",
                            {{"id", g["id"]},
                             {"name", "Campus"},
                             {"slug", nullptr},
                             {"description", nullptr},
                             {"source_status", "local"},
                             {"review_status", "approved"},
                             {"last_seen_at", nullptr},
                             {"created_at", kNow},
                             {"updated_at", kNow}}},
                           {"external_refs", json::array()}}));
  EXPECT_EQ(ok("ipam_get_vlan_group_detail", {{"id", g["id"]}}), created);

  // An id that no row has is created under that id; texts are stored as sent, an empty slug stays empty.
  auto named = save_group({{"id", "my-own"}, {"name", "Lab"}, {"slug", ""}, {"review_status", "whatever"}});
  EXPECT_EQ(named["group"]["id"], "my-own");
  EXPECT_EQ(named["group"]["slug"], "");
  EXPECT_EQ(named["group"]["review_status"], "whatever");

  // A synced group edited here turns local, keeps its creation, last sighting and binding; an unsent slug clears.
  exec(
      "INSERT INTO vlan_groups VALUES ('s1', 'Remote', 'remote', 'from netbox', 'synced', 'pending', 'seen', "
      "'born', 'born')");
  bind("vlan_group", "s1", "7");
  advance(877);
  auto updated = save_group({{"id", "s1"}, {"name", "Remote site"}, {"review_status", "pending"}});
  EXPECT_EQ(updated["group"], (json{{"id", "s1"},
                                    {"name", "Remote site"},
                                    {"slug", nullptr},
                                    {"description", nullptr},
                                    {"source_status", "local"},
                                    {"review_status", "pending"},
                                    {"last_seen_at", "seen"},
                                    {"created_at", "born"},
                                    {"updated_at", "2026-03-01T08:15:31.000456+00:00"}}));
  ASSERT_EQ(updated["external_refs"].size(), 1u);
  EXPECT_EQ(updated["external_refs"][0]["external_id"], "7");

  auto audits = audit_of("ipam.vlan_group_upserted");
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[0].actor, "alice");
  EXPECT_EQ(audits[0].target, "ipam");
  EXPECT_EQ(audits[2].detail, (json{{"id", "s1"}, {"name", "Remote site"}}));
  EXPECT_EQ(ok("ipam_get_vlan_group_detail", {{"id", "S1"}}), nullptr);
}

TEST_F(VlanTest, AVlanJoinsItsGroupNameAndEverySaveReplacesTheOptionalFields) {
  save_group({{"id", "g1"}, {"name", "Core"}});
  auto created = save_vlan({{"vlan_id", 100}, {"name", "Office"}});
  const auto& v = created["vlan"];
  EXPECT_EQ(created, (json{{"vlan",
                            {{"id", v["id"]},
                             {"vlan_id", 100},
                             {"name", "Office"},
                             {"vlan_group_id", nullptr},
                             {"vlan_group_name", nullptr},
                             {"description", nullptr},
                             {"user_note", nullptr},
                             {"source_status", "local"},
                             {"review_status", "approved"},
                             {"last_seen_at", nullptr},
                             {"created_at", kNow},
                             {"updated_at", kNow}}},
                           {"external_refs", json::array()}}));

  auto grouped = save_vlan({{"id", v["id"]},
                            {"vlan_id", 100},
                            {"name", "Office"},
                            {"vlan_group_id", "g1"},
                            {"description", "d"},
                            {"user_note", "n"}});
  EXPECT_EQ(grouped["vlan"]["vlan_group_name"], "Core");
  EXPECT_EQ(grouped["vlan"]["user_note"], "n");
  // A group id that names no group is stored as given.
  auto dangling = save_vlan({{"id", "v2"}, {"vlan_id", 5}, {"name", "x"}, {"vlan_group_id", "no-such-group"}});
  EXPECT_EQ(dangling["vlan"]["vlan_group_id"], "no-such-group");
  EXPECT_EQ(dangling["vlan"]["vlan_group_name"], nullptr);

  advance(1000);
  auto cleared = save_vlan({{"id", v["id"]}, {"vlan_id", 101}, {"name", "Office"}, {"review_status", "pending"}});
  for (const char* key : {"vlan_group_id", "vlan_group_name", "description", "user_note"}) {
    EXPECT_EQ(cleared["vlan"][key], nullptr) << key;
  }
  EXPECT_EQ(cleared["vlan"]["created_at"], kNow);
  EXPECT_EQ(cleared["vlan"]["updated_at"], "2026-03-01T08:15:31.123456+00:00");
  EXPECT_EQ(cleared["vlan"]["review_status"], "pending");

  // VLAN numbers are stored as given, with no range; the audit carries the number as a number.
  for (std::int64_t number : {0, -5, 5000}) {
    EXPECT_EQ(save_vlan({{"vlan_id", number}, {"name", "n"}})["vlan"]["vlan_id"], number);
  }
  auto audits = audit_of("ipam.vlan_upserted");
  ASSERT_EQ(audits.size(), 7u);
  EXPECT_EQ(audits[3].detail, (json{{"id", v["id"]}, {"vlan_id", 101}}));
  EXPECT_TRUE(audits[3].detail["vlan_id"].is_number());
}

TEST_F(VlanTest, UniqueKeysRefuseWithSqliteMessagesAndWriteNothing) {
  save_group({{"id", "g1"}, {"name", "Core"}});
  save_vlan({{"id", "v1"}, {"vlan_id", 100}, {"name", "Office"}});
  struct Case {
    std::string command;
    json input;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"ipam_upsert_vlan_group", {{"name", "Core"}}, "已有相同的记录（vlan_groups.name）"},
      {"ipam_upsert_vlan_group", {{"name", "core"}}, ""},
      {"ipam_upsert_vlan_group", {{"name", "Core "}}, ""},
      {"ipam_upsert_vlan", {{"vlan_id", 100}, {"name", "Office"}}, "已有相同的记录（vlans.vlan_id, vlans.name）"},
      {"ipam_upsert_vlan", {{"vlan_id", 100}, {"name", "office"}}, ""},
      {"ipam_upsert_vlan", {{"vlan_id", 200}, {"name", "Office"}}, ""},
      // The group is part of the key: the same number and name fit in a group, once.
      {"ipam_upsert_vlan", {{"id", "v2"}, {"vlan_id", 100}, {"name", "Office"}, {"vlan_group_id", "g1"}}, ""},
      {"ipam_upsert_vlan",
       {{"vlan_id", 100}, {"name", "Office"}, {"vlan_group_id", "g1"}},
       "已有相同的记录（vlans.vlan_id, vlans.name, vlans.vlan_group_id）"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, {{"input", c.input}});
    EXPECT_EQ(answer ? std::string() : answer.error().message, c.error) << c.input;
  }
  // Moving an existing VLAN onto another's key is refused too, and leaves it as it was.
  save_vlan({{"id", "v3"}, {"vlan_id", 300}, {"name", "Lab"}});
  EXPECT_EQ(error("ipam_upsert_vlan", {{"input", {{"id", "v3"}, {"vlan_id", 100}, {"name", "Office"}}}}),
            "已有相同的记录（vlans.vlan_id, vlans.name）");
  EXPECT_EQ(text("SELECT vlan_id || ' ' || name FROM vlans WHERE id = 'v3'"), "300 Lab");
  EXPECT_EQ(text("SELECT COUNT(*) FROM vlans"), "5");
  EXPECT_EQ(text("SELECT COUNT(*) FROM vlan_groups"), "3");
  EXPECT_EQ(audit_of("ipam.vlan_upserted").size(), 5u);
}

TEST_F(VlanTest, ListsFoldAsciiLetterCaseAndOrderVlansByNumberFirst) {
  EXPECT_EQ(ok("ipam_list_vlan_groups"), json::array());
  EXPECT_EQ(ok("ipam_list_vlans"), json::array());
  for (const char* name : {"b", "A", "c", "_x", "Ä"}) save_group({{"name", name}});
  // Only A to Z fold, to a to z: "_" (0x5F) sorts before every letter, "Ä" by its bytes after them.
  EXPECT_EQ(listed("ipam_list_vlan_groups", {"name"}), (std::vector<std::string>{"_x", "A", "b", "c", "Ä"}));

  for (auto [number, name] :
       std::vector<std::pair<int, std::string>>{{20, "b"}, {10, "z"}, {20, "A"}, {-1, "m"}, {100, "Z"}, {9, "y"}}) {
    save_vlan({{"vlan_id", number}, {"name", name}});
  }
  EXPECT_EQ(listed("ipam_list_vlans", {"vlan_id", "name"}),
            (std::vector<std::string>{"-1 m", "9 y", "10 z", "20 A", "20 b", "100 Z"}));
}

TEST_F(VlanTest, AVlanOutlivesItsGroupAndReadsWithoutItsName) {
  save_group({{"id", "g1"}, {"name", "Core"}});
  save_vlan({{"id", "v1"}, {"vlan_id", 10}, {"name", "a"}, {"vlan_group_id", "g1"}});
  EXPECT_EQ(listed("ipam_list_vlans", {"vlan_group_id", "vlan_group_name"}), (std::vector<std::string>{"g1 Core"}));
  EXPECT_EQ(ok("ipam_delete_vlan_group", {{"id", "g1"}}), nullptr);
  auto orphan = ok("ipam_get_vlan_detail", {{"id", "v1"}});
  EXPECT_EQ(orphan["vlan"]["vlan_group_id"], "g1");
  EXPECT_EQ(orphan["vlan"]["vlan_group_name"], nullptr);
  EXPECT_EQ(listed("ipam_list_vlans", {"vlan_group_id", "vlan_group_name"}), (std::vector<std::string>{"g1 null"}));
  // A new group under the old id is joined again.
  save_group({{"id", "g1"}, {"name", "Core again"}});
  EXPECT_EQ(ok("ipam_get_vlan_detail", {{"id", "v1"}})["vlan"]["vlan_group_name"], "Core again");
}

}  // namespace
}  // namespace kalvenor::ipam::test
