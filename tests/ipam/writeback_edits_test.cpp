// Sync, then change things at the server and/or here, then write back every tab, against both fakes: the server's
// whole state afterwards is the state before the write-back with exactly the fields edited here changed, and no
// object that no local edit touched is written. Also deletions and renumbering at the server, and folded records.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <tuple>

#include "ipam/source_peers_fixture.hpp"

namespace kalvenor::ipam::test {
namespace {

using kalvenor::test::SourcePeer;

json status(const char* value) {
  std::string label = value;
  label[0] = static_cast<char>(std::toupper(label[0]));
  return {{"value", value}, {"label", label}};
}

json netbox_fixture() {
  const json campus{{"id", 1}, {"name", "Campus"}, {"slug", "campus"}};
  return {
      {"vlan_groups",
       {{{"id", 1}, {"display", "Campus"}, {"name", "Campus"}, {"slug", "campus"}, {"description", "Campus access"}}}},
      {"vlans",
       {{{"id", 10},
         {"display", "Users (120)"},
         {"vid", 120},
         {"name", "Users"},
         {"group", campus},
         {"description", "Office"},
         {"status", status("active")}}}},
      {"prefixes",
       {{{"id", 100},
         {"display", "10.1.0.0/24"},
         {"prefix", "10.1.0.0/24"},
         {"description", "Users A"},
         {"status", status("active")}},
        {{"id", 101},
         {"display", "10.2.0.0/24"},
         {"prefix", "10.2.0.0/24"},
         {"description", "Users B"},
         {"status", status("active")}}}},
      {"ip_addresses",
       {{{"id", 1000},
         {"display", "10.1.0.1/24"},
         {"address", "10.1.0.1/24"},
         {"description", "gateway"},
         {"status", status("active")}},
        {{"id", 1001},
         {"display", "10.1.0.2/24"},
         {"address", "10.1.0.2/24"},
         {"description", "db"},
         {"status", status("active")}}}},
  };
}

json phpipam_fixture() {
  return {
      {"l2domains", {{{"id", "1"}, {"name", "default"}, {"description", "Default L2 domain"}}}},
      {"vlans",
       {{{"vlanId", "3"}, {"domainId", "1"}, {"name", "Users"}, {"number", "120"}, {"description", "Office"}}}},
      {"subnets",
       {{{"id", "7"}, {"subnet", "10.30.1.0"}, {"mask", "24"}, {"description", "Users A"}, {"isFolder", "0"}},
        {{"id", "8"}, {"subnet", "10.30.2.0"}, {"mask", "24"}, {"description", "Users B"}, {"isFolder", "0"}}}},
      {"addresses",
       {{{"id", "21"}, {"subnetId", "7"}, {"ip", "10.30.1.5"}, {"description", "gateway"}, {"tag", "2"}},
        {{"id", "22"}, {"subnetId", "7"}, {"ip", "10.30.1.6"}, {"description", "db"}, {"tag", "2"}}}},
  };
}

json& find(json& list, const char* key, const json& id) {
  for (auto& obj : list) {
    if (obj[key] == id) return obj;
  }
  ADD_FAILURE() << "no object " << id;
  static json none;
  return none;
}

const std::vector<std::string> kTabs{"vlan_groups", "vlans", "prefixes", "ip_addresses"};

class WritebackEditsTest : public SourcePeersTest {
 protected:
  void SetUp() override { start_with(netbox_fixture(), phpipam_fixture()); }

  json sync(const std::string& source) {
    return ok("ipam_sync_sources", {{"request", {{"sources", {source}}, {"config", config()}}}});
  }
  std::vector<std::string> ids(const std::string& type) {
    // Each object type is named as its table.
    std::vector<std::string> out;
    auto db = raw();
    auto rows = db.query(fmt::format("SELECT id FROM {} ORDER BY rowid", type));
    while (rows && rows->step().value_or(false)) out.push_back(rows->text(0));
    return out;
  }
  json request(const std::string& target, const std::string& type, const json& resolutions = json::array(),
               bool recreate = false, bool allow_create = false) {
    return {{"target", target},
            {"object_type", type},
            {"local_ids", ids(type)},
            {"allow_create_unmatched", allow_create},
            {"config", config()},
            {"resolutions", resolutions},
            {"recreate_deleted", recreate}};
  }
  json preview(const json& r) { return ok("ipam_writeback_preview", {{"request", r}}); }
  // Previews and executes what was previewed, as the dialog does.
  json write_back(const json& r) {
    const json seen = preview(r);
    json confirmed = json::array();
    for (const auto& item : seen["items"]) {
      json fields = json::array();
      for (const auto& f : item["fields"]) {
        if (f["resolution"] != "remote") fields.push_back({{"field", f["field"]}, {"new", f["new"]}});
      }
      confirmed.push_back({{"local_id", item["local_id"]},
                           {"title", item["title"]["text"]},
                           {"status", item["status"]},
                           {"remote_id", item["remote_id"]},
                           {"fields", fields}});
    }
    json with = r;
    with["confirmed_items"] = confirmed;
    return ok("ipam_writeback_execute", {{"request", with}});
  }
  static SourcePeer& peer(const std::string& target) { return target == "netbox" ? *netbox_ : *phpipam_; }
  // Sets a prefix object's text at the fake, in that server's own form.
  static void set_prefix(const std::string& target, json& server, const std::string& object, const std::string& to) {
    if (target == "netbox") {
      find(server["prefixes"], "id", std::stoi(object))["prefix"] = to;
    } else {
      auto& subnet = find(server["subnets"], "id", object);
      subnet["subnet"] = to.substr(0, to.find('/'));
      subnet["mask"] = to.substr(to.find('/') + 1);
    }
  }
  // "METHOD path body" of every write the fake got (sign-ins aside).
  static std::vector<std::string> writes(const std::string& target) {
    std::vector<std::string> out;
    for (const auto& entry : peer(target).requests()) {
      const auto method = entry["method"].get<std::string>();
      const auto path = entry["path"].get<std::string>();
      if ((method == "POST" && !path.ends_with("/user/")) || method == "PATCH" || method == "DELETE") {
        out.push_back(method + " " + path + " " + entry["body"].get<std::string>());
      }
    }
    return out;
  }
  // Title -> "status fields" of a preview's items that are not unchanged.
  static void note_previewed(const json& seen, std::map<std::string, std::string>& previewed) {
    for (const auto& item : seen["items"]) {
      if (item["status"] == "unchanged") continue;
      previewed[item["title"]["text"].get<std::string>()] = item["status"].get<std::string>() + " " + fields_of(item);
    }
  }
  // "field:old>new" of one item's changes, conflicts marked "!".
  static std::string fields_of(const json& item) {
    std::string out;
    for (const auto& f : item["fields"]) {
      out += fmt::format("{}{}{}:{}>{}", out.empty() ? "" : " ", f["conflict"].get<bool>() ? "!" : "",
                         f["field"].get<std::string>(), f["old"].dump(), f["new"].dump());
    }
    return out;
  }
};

struct EditCase {
  const char* name;
  std::string target;
  std::function<void(json& server)> at_server;   // after the sync
  std::vector<std::string> here;                 // SQL edits of the local records
  std::function<void(json& server)> expected;    // the server after the write-back, from the state before it
  std::vector<std::string> sent;                 // the writes, in tab order
  std::map<std::string, std::string> previewed;  // title -> "status fields" of the items that are not unchanged
};

TEST_F(WritebackEditsTest, OnlyWhatWasEditedHereIsWritten) {
  const auto none = [](json&) {};
  const std::vector<EditCase> cases{
      {"nothing edited", "netbox", none, {}, none, {}, {}},
      {"nothing edited", "phpipam", none, {}, none, {}, {}},
      {"edited at the server only",
       "netbox",
       [](json& s) {
         find(s["prefixes"], "id", 100)["description"] = "colleague";
         find(s["vlans"], "id", 10)["name"] = "Staff";
         find(s["ip_addresses"], "id", 1000)["status"] = status("reserved");
         find(s["vlan_groups"], "id", 1)["description"] = "edited there";
       },
       {},
       none,
       {},
       {}},
      {"edited at the server only",
       "phpipam",
       [](json& s) {
         find(s["subnets"], "id", "7")["description"] = "colleague";
         find(s["addresses"], "id", "21")["tag"] = "3";
         find(s["vlans"], "vlanId", "3")["name"] = "Staff";
         find(s["l2domains"], "id", "1")["description"] = "edited there";
       },
       {},
       none,
       {},
       {}},
      {"one field edited here, others at the server",
       "netbox",
       [](json& s) {
         find(s["ip_addresses"], "id", 1000)["status"] = status("reserved");
         find(s["prefixes"], "id", 101)["description"] = "colleague";
       },
       {"UPDATE ip_addresses SET description = 'core gateway' WHERE address_cidr = '10.1.0.1/24'",
        "UPDATE vlans SET name = 'Staff' WHERE vlan_id = 120"},
       [](json& s) {
         find(s["ip_addresses"], "id", 1000)["description"] = "core gateway";
         auto& vlan = find(s["vlans"], "id", 10);
         vlan["name"] = "Staff";
         vlan["display"] = "Staff (120)";
       },
       {R"(PATCH /api/ipam/vlans/10/ {"name":"Staff"})",
        R"(PATCH /api/ipam/ip-addresses/1000/ {"description":"core gateway"})"},
       {{"VLAN 120 · Staff", "ready_update name:\"Users\">\"Staff\""},
        {"10.1.0.1/24", "ready_update description:\"gateway\">\"core gateway\""}}},
      {"one field edited here, others at the server",
       "phpipam",
       [](json& s) {
         find(s["addresses"], "id", "21")["tag"] = "3";
         find(s["subnets"], "id", "8")["description"] = "colleague";
       },
       {"UPDATE ip_addresses SET description = 'core gateway' WHERE address_cidr = '10.30.1.5/32'",
        "UPDATE prefixes SET description = 'mine' WHERE prefix_cidr = '10.30.1.0/24'"},
       [](json& s) {
         find(s["addresses"], "id", "21")["description"] = "core gateway";
         find(s["subnets"], "id", "7")["description"] = "mine";
       },
       {R"(PATCH /api/kalv/subnets/ {"description":"mine","id":"7"})",
        R"(PATCH /api/kalv/addresses/21/ {"description":"core gateway","tag":3})"},
       {{"10.30.1.0/24", "ready_update description:\"Users A\">\"mine\""},
        {"10.30.1.5/32", "ready_update description:\"gateway\">\"core gateway\""}}},
      {"the same edit on both sides",
       "netbox",
       [](json& s) { find(s["prefixes"], "id", 100)["description"] = "agreed"; },
       {"UPDATE prefixes SET description = 'agreed' WHERE prefix_cidr = '10.1.0.0/24'"},
       none,
       {},
       {}},
      {"a field edited on both sides waits",
       "netbox",
       [](json& s) { find(s["prefixes"], "id", 100)["description"] = "theirs"; },
       {"UPDATE prefixes SET description = 'mine' WHERE prefix_cidr = '10.1.0.0/24'"},
       none,
       {},
       {{"10.1.0.0/24", "conflict !description:\"theirs\">\"mine\""}}},
      {"a field edited on both sides waits",
       "phpipam",
       [](json& s) { find(s["addresses"], "id", "22")["tag"] = "4"; },
       {"UPDATE ip_addresses SET status = '3' WHERE address_cidr = '10.30.1.6/32'"},
       none,
       {},
       {{"10.30.1.6/32", "conflict !status:\"4\">\"3\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} on {}", c.name, c.target));
    SetUp();
    exec(
        "DELETE FROM external_refs; DELETE FROM vlans; DELETE FROM vlan_groups; DELETE FROM prefixes;"
        " DELETE FROM ip_addresses;");
    auto& fake = peer(c.target);
    const json synced = sync(c.target);
    ASSERT_EQ(synced["failed"], 0) << synced.dump();
    json server = fake.data();
    c.at_server(server);
    fake.set_data(server);
    for (const auto& sql : c.here) exec(sql);
    const json before = fake.data();
    fake.clear_log();

    std::map<std::string, std::string> previewed;
    for (const auto& tab : kTabs) {
      const json seen = preview(request(c.target, tab));
      note_previewed(seen, previewed);
      std::uint64_t changed = 0;
      for (const auto& item : seen["items"]) changed += item["status"] == "ready_update" ? 1 : 0;
      EXPECT_EQ(seen["ready_update"], changed) << tab;
    }
    EXPECT_EQ(previewed, c.previewed);
    fake.clear_log();
    for (const auto& tab : kTabs) write_back(request(c.target, tab));
    EXPECT_EQ(writes(c.target), c.sent);
    json expected = before;
    c.expected(expected);
    EXPECT_EQ(fake.data(), expected) << "server holds " << fake.data().dump();
  }
}

// Edits here not yet written back survive a sync on every field the page edits, while the server's changes to
// other fields come in; a field changed on both sides stays as it is here, marked a conflict that waits for the
// person's pick. The write-back then sends exactly the edits kept.
TEST_F(WritebackEditsTest, ASyncKeepsEditsNotYetWrittenBack) {
  struct SyncCase {
    std::string target;
    std::function<void(json& server)> at_server;
    std::vector<std::string> here;
    std::string counts;                            // the re-sync's "+added ~updated !conflicts"
    std::string kept;                              // the records after the re-sync
    std::map<std::string, std::string> previewed;  // title -> "status fields" of the items that are not unchanged
    std::function<void(json& server)> expected;    // the server after the write-back, from the state before it
  };
  const std::string state_sql =
      "SELECT (SELECT group_concat(name || '|' || ifnull(slug, '-') || '|' || description, ';') FROM vlan_groups)"
      " || ' / ' || (SELECT group_concat(name || '|' || description, ';') FROM vlans)"
      " || ' / ' || (SELECT group_concat(prefix_cidr || '|' || description || '|' || source_status, ';')"
      " FROM (SELECT * FROM prefixes ORDER BY prefix_cidr))"
      " || ' / ' || (SELECT group_concat(address_cidr || '|' || description || '|' || status || '|' || source_status,"
      " ';') FROM (SELECT * FROM ip_addresses ORDER BY address_cidr))";
  const std::vector<SyncCase> cases{
      {"netbox",
       [](json& s) {
         find(s["vlan_groups"], "id", 1)["name"] = "Campus2";
         find(s["vlans"], "id", 10)["name"] = "Staff";
         find(s["prefixes"], "id", 101)["description"] = "colleague";
         find(s["ip_addresses"], "id", 1000)["description"] = "colleague";
         find(s["ip_addresses"], "id", 1001)["description"] = "theirs";
       },
       {"UPDATE vlan_groups SET description = 'my group', slug = 'campus-x'",
        "UPDATE vlans SET description = 'my vlan'",
        "UPDATE prefixes SET description = 'my prefix' WHERE prefix_cidr = '10.1.0.0/24'",
        "UPDATE ip_addresses SET status = 'reserved' WHERE address_cidr = '10.1.0.1/24'",
        "UPDATE ip_addresses SET description = 'mine' WHERE address_cidr = '10.1.0.2/24'"},
       "+0 ~5 !1",
       "Campus2|campus-x|my group / Staff|my vlan / 10.1.0.0/24|my prefix|synced;10.2.0.0/24|colleague|synced"
       " / 10.1.0.1/24|colleague|reserved|synced;10.1.0.2/24|mine|active|conflict",
       {{"Campus2", "ready_update slug:\"campus\">\"campus-x\" description:\"Campus access\">\"my group\""},
        {"VLAN 120 · Staff", "ready_update description:\"Office\">\"my vlan\""},
        {"10.1.0.0/24", "ready_update description:\"Users A\">\"my prefix\""},
        {"10.1.0.1/24", "ready_update status:\"active\">\"reserved\""},
        {"10.1.0.2/24", "conflict !description:\"theirs\">\"mine\""}},
       [](json& s) {
         auto& group = find(s["vlan_groups"], "id", 1);
         group["description"] = "my group";
         group["slug"] = "campus-x";
         group["display"] = "Campus2";  // the server words it anew on every write
         auto& vlan = find(s["vlans"], "id", 10);
         vlan["description"] = "my vlan";
         vlan["display"] = "Staff (120)";
         find(s["prefixes"], "id", 100)["description"] = "my prefix";
         find(s["ip_addresses"], "id", 1000)["status"] = status("reserved");
       }},
      {"phpipam",
       [](json& s) {
         find(s["l2domains"], "id", "1")["name"] = "default2";
         find(s["vlans"], "vlanId", "3")["name"] = "Staff";
         find(s["subnets"], "id", "8")["description"] = "colleague";
         find(s["addresses"], "id", "21")["description"] = "colleague";
         find(s["addresses"], "id", "22")["description"] = "theirs";
       },
       {"UPDATE vlan_groups SET description = 'my group'", "UPDATE vlans SET description = 'my vlan'",
        "UPDATE prefixes SET description = 'my prefix' WHERE prefix_cidr = '10.30.1.0/24'",
        "UPDATE ip_addresses SET status = '3' WHERE address_cidr = '10.30.1.5/32'",
        "UPDATE ip_addresses SET description = 'mine' WHERE address_cidr = '10.30.1.6/32'"},
       "+0 ~5 !1",
       "default2|-|my group / Staff|my vlan / 10.30.1.0/24|my prefix|synced;10.30.2.0/24|colleague|synced"
       " / 10.30.1.5/32|colleague|3|synced;10.30.1.6/32|mine|2|conflict",
       {{"default2", "ready_update description:\"Default L2 domain\">\"my group\""},
        {"VLAN 120 · Staff", "ready_update description:\"Office\">\"my vlan\""},
        {"10.30.1.0/24", "ready_update description:\"Users A\">\"my prefix\""},
        {"10.30.1.5/32", "ready_update status:\"2\">\"3\""},
        {"10.30.1.6/32", "conflict !description:\"theirs\">\"mine\""}},
       [](json& s) {
         find(s["l2domains"], "id", "1")["description"] = "my group";
         find(s["vlans"], "vlanId", "3")["description"] = "my vlan";
         find(s["subnets"], "id", "7")["description"] = "my prefix";
         find(s["addresses"], "id", "21")["tag"] = "3";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    SetUp();
    exec(
        "DELETE FROM external_refs; DELETE FROM vlans; DELETE FROM vlan_groups; DELETE FROM prefixes;"
        " DELETE FROM ip_addresses;");
    auto& fake = peer(c.target);
    ASSERT_EQ(sync(c.target)["failed"], 0);
    for (const auto& sql : c.here) exec(sql);
    json server = fake.data();
    c.at_server(server);
    fake.set_data(server);
    const json resynced = sync(c.target);
    EXPECT_EQ(fmt::format("+{} ~{} !{}", resynced["added"].get<int>(), resynced["updated"].get<int>(),
                          resynced["conflicts"].get<int>()),
              c.counts)
        << resynced.dump();
    EXPECT_EQ(text(state_sql), c.kept);
    // Unchanged since: nothing counts, and the edits and the conflict stay.
    const json again = sync(c.target);
    EXPECT_EQ(again["updated"], 0);
    EXPECT_EQ(text(state_sql), c.kept);

    std::map<std::string, std::string> previewed;
    for (const auto& tab : kTabs) note_previewed(preview(request(c.target, tab)), previewed);
    EXPECT_EQ(previewed, c.previewed);
    const json before = fake.data();
    for (const auto& tab : kTabs) write_back(request(c.target, tab));
    json expected = before;
    c.expected(expected);
    EXPECT_EQ(fake.data(), expected) << "server holds " << fake.data().dump();
  }
}

// A conflict is written only once the person picks: "local" writes this side's value, "remote" keeps the
// server's and settles, so the next preview has nothing left.
TEST_F(WritebackEditsTest, AConflictIsWrittenOnlyAsPicked) {
  for (const std::string take : {"local", "remote"}) {
    SCOPED_TRACE(take);
    SetUp();
    exec("DELETE FROM external_refs; DELETE FROM prefixes;");
    sync("netbox");
    json server = netbox_->data();
    find(server["prefixes"], "id", 100)["description"] = "theirs";
    netbox_->set_data(server);
    exec("UPDATE prefixes SET description = 'mine' WHERE prefix_cidr = '10.1.0.0/24'");
    const std::string id = text("SELECT id FROM prefixes WHERE prefix_cidr = '10.1.0.0/24'");
    const json pick = json::array({{{"local_id", id}, {"field", "description"}, {"take", take}}});

    const json waiting = write_back(request("netbox", "prefixes"));
    EXPECT_EQ(waiting["updated"], 0);
    netbox_->clear_log();
    const json picked = preview(request("netbox", "prefixes", pick));
    EXPECT_EQ(picked["conflicts"], 0);
    EXPECT_EQ(picked["ready_update"], 1);
    write_back(request("netbox", "prefixes", pick));
    const std::string kept = take == "local" ? "mine" : "theirs";
    EXPECT_EQ(find(netbox_->data()["prefixes"], "id", 100)["description"], kept);
    EXPECT_EQ(writes("netbox"),
              take == "local" ? std::vector<std::string>{R"(PATCH /api/ipam/prefixes/100/ {"description":"mine"})"}
                              : std::vector<std::string>{});
    const json after = preview(request("netbox", "prefixes"));
    EXPECT_EQ(after["unchanged"], 2) << after.dump();
  }
}

// A field changed at the server and here, seen by a sync, is a conflict the preview shows and the write-back
// leaves alone until the person picks: "local" writes this side's value, "remote" takes the server's into the
// record. Either way the server's state is compared whole, the record is settled and the next sync and preview
// find nothing to do.
struct PickCase {
  std::string target;
  std::string tab;
  std::string field;
  std::string local_row;                         // WHERE of the local record
  std::function<json&(json& server)> object;     // the remote object
  std::function<void(json& object)> theirs;      // the colleague's change
  std::string mine_sql;                          // SET of the edit here
  std::function<void(json& object)> mine_there;  // the object once "local" was written
  std::string column;                            // the local column the field is kept in
  std::string mine;
  std::string theirs_here;  // the column once "remote" was taken
};

TEST_F(WritebackEditsTest, ASyncConflictIsSettledByThePick) {
  const std::vector<PickCase> cases{
      {"netbox", "prefixes", "description", "prefix_cidr = '10.1.0.0/24'",
       [](json& s) -> json& { return find(s["prefixes"], "id", 100); }, [](json& o) { o["description"] = "theirs"; },
       "description = 'mine'", [](json& o) { o["description"] = "mine"; }, "description", "mine", "theirs"},
      {"netbox", "ip_addresses", "status", "address_cidr = '10.1.0.2/24'",
       [](json& s) -> json& { return find(s["ip_addresses"], "id", 1001); },
       [](json& o) { o["status"] = status("reserved"); }, "status = 'deprecated'",
       [](json& o) { o["status"] = status("deprecated"); }, "status", "deprecated", "reserved"},
      {"phpipam", "prefixes", "description", "prefix_cidr = '10.30.1.0/24'",
       [](json& s) -> json& { return find(s["subnets"], "id", "7"); }, [](json& o) { o["description"] = "theirs"; },
       "description = 'mine'", [](json& o) { o["description"] = "mine"; }, "description", "mine", "theirs"},
      {"phpipam", "ip_addresses", "status", "address_cidr = '10.30.1.6/32'",
       [](json& s) -> json& { return find(s["addresses"], "id", "22"); }, [](json& o) { o["tag"] = "3"; },
       "status = '4'", [](json& o) { o["tag"] = "4"; }, "status", "4", "3"},
  };
  for (const auto& c : cases) {
    for (const std::string take : {"local", "remote"}) {
      SCOPED_TRACE(c.target + " " + c.tab + " " + take);
      SetUp();
      exec("DELETE FROM external_refs; DELETE FROM prefixes; DELETE FROM ip_addresses;");
      sync(c.target);
      auto& fake = peer(c.target);
      json server = fake.data();
      c.theirs(c.object(server));
      fake.set_data(server);
      exec(fmt::format("UPDATE {} SET {} WHERE {}", c.tab, c.mine_sql, c.local_row));
      const std::string id = text(fmt::format("SELECT id FROM {} WHERE {}", c.tab, c.local_row));
      const auto local = [&] {
        return text(fmt::format("SELECT {} || ' ' || source_status FROM {} WHERE id = '{}'", c.column, c.tab, id));
      };
      EXPECT_EQ(sync(c.target)["conflicts"], 1);
      EXPECT_EQ(local(), c.mine + " conflict");

      const json waiting = preview(request(c.target, c.tab));
      EXPECT_EQ(waiting["conflicts"], 1) << waiting.dump();
      for (const auto& item : waiting["items"]) {
        if (item["local_id"] != id) continue;
        EXPECT_EQ(item["status"], "conflict");
        ASSERT_EQ(item["fields"].size(), 1u) << item.dump();
        EXPECT_EQ(item["fields"][0]["field"], c.field);
        EXPECT_EQ(item["fields"][0]["conflict"], true);
      }
      const json before = fake.data();
      fake.clear_log();
      write_back(request(c.target, c.tab));
      EXPECT_EQ(writes(c.target), std::vector<std::string>{});

      const json pick = json::array({{{"local_id", id}, {"field", c.field}, {"take", take}}});
      const json picked = write_back(request(c.target, c.tab, pick));
      EXPECT_EQ(picked["updated"], 1) << picked.dump();
      json expected = before;
      if (take == "local") c.mine_there(c.object(expected));
      EXPECT_EQ(fake.data(), expected) << "server holds " << fake.data().dump();
      EXPECT_EQ(writes(c.target).size(), take == "local" ? 1u : 0u);
      EXPECT_EQ(local(), (take == "local" ? c.mine : c.theirs_here) + " synced");

      const json after = preview(request(c.target, c.tab));
      EXPECT_EQ(after["unchanged"], after["total"]) << after.dump();
      const json again = sync(c.target);
      EXPECT_EQ(again["conflicts"], 0);
      EXPECT_EQ(again["updated"], 0);
      EXPECT_EQ(local(), (take == "local" ? c.mine : c.theirs_here) + " synced");
    }
  }
}

// A sync that finds the server as it left it rewrites no stored remote copy and no base; an object changed at the
// server rewrites its own binding alone. A trigger notes every write of a binding.
TEST_F(WritebackEditsTest, AnUnchangedSyncRewritesNoBinding) {
  const std::vector<std::tuple<std::string, std::function<void(json&)>, std::string>> cases{
      {"netbox", [](json& s) { find(s["prefixes"], "id", 100)["description"] = "colleague"; }, "prefix 100"},
      {"phpipam", [](json& s) { find(s["subnets"], "id", "7")["description"] = "colleague"; }, "prefix 7"},
  };
  for (const auto& [target, at_server, rewritten] : cases) {
    SCOPED_TRACE(target);
    SetUp();
    exec("DELETE FROM external_refs;");
    ASSERT_EQ(sync(target)["failed"], 0);
    exec(
        "CREATE TABLE IF NOT EXISTS binding_writes (what TEXT); DELETE FROM binding_writes;"
        "CREATE TRIGGER IF NOT EXISTS note_binding_write AFTER UPDATE ON external_refs BEGIN"
        " INSERT INTO binding_writes VALUES (new.external_type || ' ' || new.external_id); END;");
    const json again = sync(target);
    EXPECT_EQ(again["updated"], 0);
    EXPECT_EQ(text("SELECT count(*) FROM binding_writes"), "0");
    auto& fake = peer(target);
    json server = fake.data();
    at_server(server);
    fake.set_data(server);
    EXPECT_EQ(sync(target)["updated"], 1);
    EXPECT_EQ(text("SELECT group_concat(DISTINCT what) FROM binding_writes"), rewritten);
    exec("DROP TRIGGER note_binding_write; DROP TABLE binding_writes;");
  }
}

// An object deleted at the server is marked by the next sync, counted once, and never created again by a
// write-back unless the person asks for it.
TEST_F(WritebackEditsTest, DeletionsAtTheServerAreSeenAndNotRecreated) {
  for (const std::string target : {"netbox", "phpipam"}) {
    SCOPED_TRACE(target);
    SetUp();
    exec("DELETE FROM external_refs; DELETE FROM ip_addresses;");
    sync(target);
    json server = peer(target).data();
    auto& addresses = server[target == "netbox" ? "ip_addresses" : "addresses"];
    addresses.erase(addresses.begin());
    peer(target).set_data(server);
    const json first = sync(target);
    EXPECT_EQ(first["removed"], 1) << first.dump();
    EXPECT_EQ(first["added"], 0);
    EXPECT_EQ(first["updated"], 0);
    const json again = sync(target);
    EXPECT_EQ(again["removed"], 0);
    EXPECT_EQ(text("SELECT group_concat(source_status) FROM ip_addresses ORDER BY rowid"), "remote_deleted,synced");

    peer(target).clear_log();
    const json plain = write_back(request(target, "ip_addresses", json::array(), false, true));
    EXPECT_EQ(plain["created"], 0);
    EXPECT_EQ(plain["items"][0]["action"], "skipped");
    EXPECT_TRUE(writes(target).empty());
    const json recreated = write_back(request(target, "ip_addresses", json::array(), true));
    EXPECT_EQ(recreated["created"], 1) << recreated.dump();
  }
}

// A prefix deleted at the server while the pages are read shifts the later pages, so a live prefix is missed: the
// sync still succeeds, stores what came, says so, and marks nothing deleted from that read; the next sync marks
// only the prefix really gone. From an empty store and from one bound before alike.
TEST_F(WritebackEditsTest, APrefixDeletedWhilePagesAreReadMarksNothingWrong) {
  json server = netbox_fixture();
  server["prefixes"] = json::array();
  for (int i = 0; i < 5; ++i) {
    const std::string prefix = fmt::format("10.{}.0.0/24", 10 + i);
    server["prefixes"].push_back({{"id", 100 + i}, {"prefix", prefix}, {"display", prefix}, {"description", "p"}});
  }
  const auto states = [&] {
    return text(
        "SELECT group_concat(prefix_cidr || ' ' || source_status, ', ') FROM (SELECT * FROM prefixes"
        " ORDER BY prefix_cidr)");
  };
  for (const bool bound_before : {false, true}) {
    SCOPED_TRACE(bound_before ? "bound before" : "from an empty store");
    start_with(server, phpipam_fixture());
    if (bound_before) sync("netbox");
    const json paged =
        ok("ipam_sync_sources", {{"request", {{"sources", {"netbox"}}, {"config", config("delete-while-paging")}}}});
    EXPECT_EQ(paged["success"], true);
    EXPECT_EQ(paged["failed"], 0);
    EXPECT_EQ(paged["removed"], 0);
    EXPECT_TRUE(std::any_of(paged["messages"].begin(), paged["messages"].end(), [](const json& line) {
      return line["text"] ==
             "NetBox prefixes 在分页期间有变动：首页报告 5 条，实际拉取 4 条；已按实际拉取的对象合并，"
             "本次不据此判定远端删除";
    })) << paged.dump();
    EXPECT_EQ(states(), bound_before ? "10.10.0.0/24 synced, 10.11.0.0/24 synced, 10.12.0.0/24 synced, "
                                       "10.13.0.0/24 synced, 10.14.0.0/24 synced"
                                     : "10.10.0.0/24 synced, 10.11.0.0/24 synced, 10.13.0.0/24 synced, "
                                       "10.14.0.0/24 synced");
    const json next = sync("netbox");
    EXPECT_EQ(next["removed"], 1);
    EXPECT_EQ(next["added"], bound_before ? 0 : 1);
    EXPECT_EQ(states(),
              "10.10.0.0/24 remote_deleted, 10.11.0.0/24 synced, 10.12.0.0/24 synced, 10.13.0.0/24 synced, "
              "10.14.0.0/24 synced");
  }
}

// A rename at the server alone is taken in, and an unchanged sync counts nothing; a rename at the server of a
// name edited here too is a conflict that stays, uncounted by unchanged syncs, until the two agree; an edit here
// alone survives a sync for the write-back to send.
TEST_F(WritebackEditsTest, SyncCountsAndConflictsThatStay) {
  for (const std::string target : {"netbox", "phpipam"}) {
    SCOPED_TRACE(target);
    SetUp();
    exec("DELETE FROM external_refs; DELETE FROM vlans; DELETE FROM vlan_groups;");
    sync(target);
    const auto counts = [&] {
      const json r = sync(target);
      return fmt::format("+{} ~{} !{} x{}", r["added"].get<int>(), r["updated"].get<int>(), r["conflicts"].get<int>(),
                         r["failed"].get<int>());
    };
    EXPECT_EQ(counts(), "+0 ~0 !0 x0");
    const auto rename = [&](const char* name) {
      json server = peer(target).data();
      find(server["vlans"], target == "netbox" ? "id" : "vlanId", target == "netbox" ? json(10) : json("3"))["name"] =
          name;
      peer(target).set_data(server);
    };
    const auto state = [&] { return text("SELECT name || ' ' || source_status FROM vlans"); };
    rename("Staff");
    EXPECT_EQ(counts(), "+0 ~1 !0 x0");
    EXPECT_EQ(state(), "Staff synced");
    EXPECT_EQ(counts(), "+0 ~0 !0 x0");

    exec("UPDATE vlans SET name = 'Mine'");
    EXPECT_EQ(counts(), "+0 ~0 !0 x0");
    EXPECT_EQ(state(), "Mine synced");  // edited here only: kept for the write-back
    rename("Theirs");
    EXPECT_EQ(counts(), "+0 ~1 !1 x0");
    EXPECT_EQ(state(), "Mine conflict");
    EXPECT_EQ(counts(), "+0 ~0 !0 x0");
    EXPECT_EQ(state(), "Mine conflict");
    exec("UPDATE vlans SET name = 'Theirs'");
    EXPECT_EQ(counts(), "+0 ~1 !0 x0");
    EXPECT_EQ(state(), "Theirs synced");
  }
}

// Two prefixes and two addresses swap their values at the server: the sync follows each object by its id in one
// transaction, so an edit afterwards goes to the object that holds the edited value.
TEST_F(WritebackEditsTest, RenumberingAtTheServerIsFollowedById) {
  sync("netbox");
  json server = netbox_->data();
  find(server["prefixes"], "id", 100)["prefix"] = "10.2.0.0/24";
  find(server["prefixes"], "id", 101)["prefix"] = "10.1.0.0/24";
  find(server["ip_addresses"], "id", 1000)["address"] = "10.1.0.2/24";
  find(server["ip_addresses"], "id", 1001)["address"] = "10.1.0.1/24";
  netbox_->set_data(server);
  const json resynced = sync("netbox");
  EXPECT_EQ(resynced["failed"], 0) << resynced.dump();
  EXPECT_EQ(resynced["updated"], 4);
  EXPECT_EQ(sync("netbox")["updated"], 0);
  exec("UPDATE prefixes SET description = 'edited' WHERE prefix_cidr = '10.1.0.0/24'");
  netbox_->clear_log();
  write_back(request("netbox", "prefixes"));
  EXPECT_EQ(writes("netbox"), std::vector<std::string>{R"(PATCH /api/ipam/prefixes/101/ {"description":"edited"})"});
}

// An address held by two NetBox objects is one local record; once one of them is deleted, a write-back without a
// sync still writes nothing onto the other, and after a sync the survivor owns the record with its own values.
TEST_F(WritebackEditsTest, AFoldedRecordNeverWritesOneObjectWithAnothersData) {
  json server = netbox_fixture();
  server["ip_addresses"] = {
      {{"id", 70}, {"address", "10.1.0.9/24"}, {"description", "HSRP VIP core-a"}, {"status", status("active")}},
      {{"id", 71}, {"address", "10.1.0.9/24"}, {"description", "HSRP VIP core-b"}, {"status", status("reserved")}}};
  netbox_->set_data(server);
  sync("netbox");
  server["ip_addresses"].erase(server["ip_addresses"].begin());
  netbox_->set_data(server);
  const json before = netbox_->data();
  netbox_->clear_log();
  const json plain = write_back(request("netbox", "ip_addresses"));
  EXPECT_EQ(plain["updated"], 0);
  EXPECT_TRUE(writes("netbox").empty());
  EXPECT_EQ(netbox_->data(), before);

  sync("netbox");
  EXPECT_EQ(text("SELECT description || ' ' || status FROM ip_addresses"), "HSRP VIP core-b reserved");
  const json after = preview(request("netbox", "ip_addresses"));
  EXPECT_EQ(after["unchanged"], 1) << after.dump();
}

// A bound prefix meets its object on its own text, never on a sibling spelling of its block an older file keeps
// beside it: an edit within the block is an edit here, kept by the sync and written back to NetBox, and the
// server's other spelling of the block is no change at all; at either source.
TEST_F(WritebackEditsTest, ABoundPrefixMeetsItsObjectOnItsOwnText) {
  struct Case {
    std::string name;
    bool sibling;
    std::string edited, server, kept;
  };
  const std::string block = "2001:db8:a::/64";
  const std::vector<Case> cases = {
      {"edited within its block, beside an older sibling", true, "2001:db8:a::5/64", block, "2001:db8:a::5/64"},
      {"edited within its block, alone", false, "2001:db8:a::5/64", block, "2001:db8:a::5/64"},
      {"the server's other spelling, beside an older sibling", true, "", "2001:db8:a:0:0::/64", block},
      {"the server's other spelling, alone", false, "", "2001:DB8:A::/64", block},
  };
  for (const auto& [target, object] : {std::pair<std::string, std::string>{"netbox", "100"}, {"phpipam", "7"}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " at " + target);
      json server = peer(target).data();
      set_prefix(target, server, object, block);
      peer(target).set_data(server);
      exec("DELETE FROM external_refs; DELETE FROM prefixes;");
      sync(target);
      const std::string id = text("SELECT local_id FROM external_refs WHERE source_name = '" + target +
                                  "' AND external_type = 'prefix' AND external_id = '" + object + "'");
      if (c.sibling) {
        exec(
            "INSERT INTO prefixes (id, prefix_cidr, family, source_status, review_status, created_at, updated_at) "
            "VALUES ('older', '2001:db8:a::1/64', 6, 'local', 'approved', '2000-01-01', '2000-01-01')");
      }
      if (!c.edited.empty())
        ok("ipam_upsert_prefix", {{"input", {{"id", id}, {"prefix_cidr", c.edited}, {"description", "Users A"}}}});
      set_prefix(target, server, object, c.server);
      peer(target).set_data(server);

      for (int round = 0; round < 2; ++round) {
        const json synced = sync(target);
        EXPECT_EQ(synced["conflicts"], 0) << synced.dump();
        EXPECT_EQ(synced["failed"], 0) << synced.dump();
        EXPECT_EQ(text("SELECT prefix_cidr FROM prefixes WHERE id = '" + id + "'"), c.kept);
      }
      EXPECT_EQ(text("SELECT count(*) FROM prefixes WHERE id NOT IN ('" + id + "', 'older') AND family = 6"), "0");
      json bound_only = request(target, "prefixes");
      bound_only["local_ids"] = {id};
      const json seen = preview(bound_only);
      // A phpIPAM subnet is its network address and length: a spelling within the block is no change there.
      if (c.edited.empty() || target == "phpipam") {
        EXPECT_EQ(seen["unchanged"], 1) << seen.dump();
      } else {
        EXPECT_EQ(seen["ready_update"], 1) << seen.dump();
        EXPECT_EQ(seen["items"][0]["fields"].dump(), json::array({{{"field", "prefix"},
                                                                   {"old", block},
                                                                   {"new", c.edited},
                                                                   {"conflict", false},
                                                                   {"resolution", nullptr}}})
                                                         .dump())
            << seen.dump();
      }
    }
  }
}

// A record whose key finds an object bound to another record (renumbered here, not yet written back) is not written
// over that object: the preview skips it naming the object, nothing is sent and the binding stays where it was.
TEST_F(WritebackEditsTest, AKeyMatchOfAnObjectBoundToAnotherRecordIsSkipped) {
  struct Case {
    std::string target, object, block;
  };
  for (const auto& c : std::vector<Case>{{"netbox", "100", "10.1.0.0/24"}, {"phpipam", "7", "10.30.1.0/24"}}) {
    SCOPED_TRACE(c.target);
    exec("DELETE FROM external_refs; DELETE FROM prefixes;");
    sync(c.target);
    const std::string binding = "SELECT local_id FROM external_refs WHERE source_name = '" + c.target +
                                "' AND external_type = 'prefix' AND external_id = '" + c.object + "'";
    const std::string bound = text(binding);
    ok("ipam_upsert_prefix", {{"input", {{"id", bound}, {"prefix_cidr", "10.99.0.0/24"}}}});
    ok("ipam_upsert_prefix", {{"input", {{"id", "typed"}, {"prefix_cidr", c.block}, {"description", "typed here"}}}});
    peer(c.target).clear_log();
    json typed_only = request(c.target, "prefixes");
    typed_only["local_ids"] = {"typed"};

    const json seen = preview(typed_only);
    ASSERT_EQ(seen["items"].size(), 1u) << seen.dump();
    EXPECT_EQ(seen["items"][0]["status"], "skip_ambiguous_match") << seen.dump();
    EXPECT_NE(seen["items"][0]["messages"].dump().find("ipam.matchBoundElsewhere"), std::string::npos) << seen.dump();
    EXPECT_EQ(seen["ready_update"], 0);
    write_back(typed_only);
    EXPECT_EQ(writes(c.target), std::vector<std::string>{});
    EXPECT_EQ(text(binding), bound);
    EXPECT_EQ(text("SELECT count(*) FROM external_refs WHERE local_id = 'typed'"), "0");
  }
}

// An object the server renumbers onto a block another record holds under another text is refused as a typed
// prefix is, its record and binding left as they were, and so is one whose holder's object keeps it in that block
// under the server's other spelling; when the holder's own object moves it away in the same run (two objects
// swapping their blocks among them), the renumbering goes through. Syncing the same data again changes nothing.
TEST_F(WritebackEditsTest, ARenumberingOntoABlockHeldUnderAnotherTextMeetsTheHolder) {
  enum class Holder { Typed, MovesAway, KeepsTheBlock, Swaps };
  struct Case {
    std::string name;
    Holder holder;
    // The holder's object at the server before and after, and the holder's text once synced twice.
    std::string other_before, other_after, held_after;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"held by a record typed here", Holder::Typed, "2001:db8:b::/64", "2001:db8:b::/64", "2001:db8:c::1/64", true},
      {"held by a record whose object moves away", Holder::MovesAway, "2001:db8:c::1/64", "2001:db8:e::/64",
       "2001:db8:e::/64", false},
      {"held under its own text by a record whose object keeps the block", Holder::KeepsTheBlock, "2001:db8:c::/64",
       "2001:db8:c::/64", "2001:db8:c::7/64", true},
      {"held by a record whose object takes the renumbered one's block", Holder::Swaps, "2001:db8:c::/64",
       "2001:db8:a::/64", "2001:db8:a::/64", false},
  };
  for (const auto& [target, object, other] :
       {std::tuple<std::string, std::string, std::string>{"netbox", "100", "101"}, {"phpipam", "7", "8"}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " at " + target);
      start_with(netbox_fixture(), phpipam_fixture());
      json server = peer(target).data();
      set_prefix(target, server, object, "2001:db8:a::/64");
      set_prefix(target, server, other, c.other_before);
      peer(target).set_data(server);
      exec("DELETE FROM external_refs; DELETE FROM prefixes;");
      sync(target);
      const auto bound_to = [&](const std::string& remote) {
        return text("SELECT local_id FROM external_refs WHERE source_name = '" + target +
                    "' AND external_type = 'prefix' AND external_id = '" + remote + "'");
      };
      const std::string id = bound_to(object);
      std::string holder = bound_to(other);
      if (c.holder == Holder::Typed) {
        holder = "typed";
        ok("ipam_upsert_prefix", {{"input", {{"id", holder}, {"prefix_cidr", "2001:db8:c::1/64"}}}});
      } else if (c.holder == Holder::KeepsTheBlock) {
        ok("ipam_upsert_prefix", {{"input", {{"id", holder}, {"prefix_cidr", c.held_after}}}});
      }
      set_prefix(target, server, object, "2001:db8:c::/64");
      set_prefix(target, server, other, c.other_after);
      peer(target).set_data(server);

      const auto prefix_of = [&](const std::string& record) {
        return text("SELECT prefix_cidr FROM prefixes WHERE id = '" + record + "'");
      };
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the renumbering" : "the same data again");
        const json synced = sync(target);
        EXPECT_EQ(synced["failed"], c.refused ? 1 : 0) << synced.dump();
        EXPECT_EQ(synced["conflicts"], 0) << synced.dump();
        if (c.refused) {
          EXPECT_NE(synced.dump().find("ipam.prefixBlockHeld"), std::string::npos) << synced.dump();
        }
        if (round == 1) {
          EXPECT_EQ(fmt::format("{}/{}", synced["added"].get<int>(), synced["updated"].get<int>()), "0/0")
              << synced.dump();
        }
        EXPECT_EQ(prefix_of(id), c.refused ? "2001:db8:a::/64" : "2001:db8:c::/64");
        EXPECT_EQ(prefix_of(holder), c.held_after);
        EXPECT_EQ(bound_to(object), id);
        EXPECT_EQ(text("SELECT count(*) FROM prefixes WHERE prefix_cidr LIKE '2001:db8:c:%'"), "1");
        EXPECT_EQ(text("SELECT count(*) FROM prefixes WHERE prefix_cidr LIKE '% (moving)'"), "0");
      }
    }
  }
}

// The server's prefix a person picks in a conflict is refused when another record of the table holds its block
// under another spelling, before anything is written to the server (the record's own edited description with it):
// the record keeps its own text and no second record of the block appears.
TEST_F(WritebackEditsTest, TakingTheServersPrefixIsRefusedWhereAnotherRecordHoldsTheBlock) {
  json server = netbox_fixture();
  find(server["prefixes"], "id", 100)["prefix"] = "2001:db8:a::/64";
  netbox_->set_data(server);
  exec("DELETE FROM external_refs; DELETE FROM prefixes;");
  sync("netbox");
  const std::string id = text("SELECT id FROM prefixes WHERE prefix_cidr = '2001:db8:a::/64'");
  ok("ipam_upsert_prefix", {{"input", {{"prefix_cidr", "2001:db8:c::1/64"}}}});
  find(server["prefixes"], "id", 100)["prefix"] = "2001:db8:c::/64";
  netbox_->set_data(server);
  exec("UPDATE prefixes SET prefix_cidr = '2001:db8:d::/64' WHERE id = '" + id + "'");
  EXPECT_EQ(sync("netbox")["conflicts"], 1);
  exec("UPDATE prefixes SET description = 'edited here' WHERE id = '" + id + "'");
  netbox_->clear_log();

  const json pick = json::array({{{"local_id", id}, {"field", "prefix"}, {"take", "remote"}}});
  const json picked = write_back(request("netbox", "prefixes", pick));
  EXPECT_EQ(picked["failed"], 1) << picked.dump();
  EXPECT_NE(picked.dump().find("VRF 全局 中已有前缀 2001:db8:c::1/64 占用同一网段"), std::string::npos)
      << picked.dump();
  EXPECT_NE(picked.dump().find("ipam.prefixBlockHeld"), std::string::npos) << picked.dump();
  EXPECT_EQ(writes("netbox"), std::vector<std::string>{});
  EXPECT_EQ(find(netbox_->data()["prefixes"], "id", 100)["prefix"], "2001:db8:c::/64");
  EXPECT_EQ(text("SELECT group_concat(prefix_cidr, ' ') FROM (SELECT * FROM prefixes WHERE family = 6 ORDER BY "
                 "prefix_cidr)"),
            "2001:db8:c::1/64 2001:db8:d::/64");
}

}  // namespace
}  // namespace kalvenor::ipam::test
