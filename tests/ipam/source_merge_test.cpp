// The NetBox and phpIPAM merges on a real ipam.db: the three ways (bound, adopted, inserted), conflicts, the
// COALESCE column rules, the device map, the fingerprints and the per-object failures.
#include <algorithm>
#include <functional>

#include "ipam/sources.hpp"
#include "ipam/store_fixture.hpp"
#include "support/captured_output.hpp"
#include "support/kinded_lines.hpp"

namespace kalvenor::ipam::test {
namespace {

using kalvenor::test::kinds;
using kalvenor::test::texts;

class SourceMergeTest : public IpamTest {
 protected:
  SyncTotals netbox(NetBoxPayloads payloads, const DeviceMap& devices = {}) {
    auto db = store();
    const auto cache = page_cache(db);
    auto totals = apply_netbox_payloads(db, std::move(payloads), devices);
    EXPECT_TRUE(totals);
    EXPECT_EQ(page_cache(db), cache);  // the merge's larger page cache stays off the pooled connection
    return totals ? *totals : SyncTotals{};
  }
  // The payload merged one object a page with its stored texts, and how often the merge ran again.
  std::pair<Result<SyncTotals>, std::size_t> netbox_paged_runs_again(const NetBoxPayloads& payloads) {
    kalvenor::test::CapturedOutput output;
    auto totals = netbox_paged(payloads, 1, true);
    (void)output.text_so_far();
    return {std::move(totals), output.count("merge runs again")};
  }
  // The payload handed over in pages of `page_size` objects per collection, as the NetBox client reads it; with
  // `texts`, each page brings its objects' stored texts, as the client's page reader makes them.
  Result<SyncTotals> netbox_paged(NetBoxPayloads payloads, std::size_t page_size, bool texts = false) {
    auto db = store();
    std::vector<NetBoxPage> pages;
    for (const auto kind : {NetBoxCollectionKind::VlanGroups, NetBoxCollectionKind::Vlans,
                            NetBoxCollectionKind::Prefixes, NetBoxCollectionKind::IpAddresses}) {
      const auto& objects = netbox_collection(payloads, kind);
      for (std::size_t at = 0; at < objects.size(); at += page_size) {
        const auto end = objects.begin() + static_cast<std::ptrdiff_t>(std::min(objects.size(), at + page_size));
        NetBoxPage page{kind, std::vector<json>(objects.begin() + static_cast<std::ptrdiff_t>(at), end), false, {}};
        if (texts) {
          for (const auto& obj : page.objects) page.texts.push_back(stored_payload_text(obj));
        }
        pages.push_back(std::move(page));
      }
    }
    std::size_t handed = 0;
    return apply_netbox_pages(db,
                              [&]() -> Result<std::optional<NetBoxPage>> {
                                if (handed < pages.size()) return std::optional<NetBoxPage>(pages[handed++]);
                                return std::optional<NetBoxPage>();
                              },
                              {});
  }
  SyncTotals phpipam(PhpIpamPayloads payloads, const DeviceMap& devices = {}) {
    auto db = store();
    const auto cache = page_cache(db);
    auto totals = apply_phpipam_payloads(db, std::move(payloads), devices);
    EXPECT_TRUE(totals);
    EXPECT_EQ(page_cache(db), cache);  // the merge's larger page cache stays off the pooled connection
    return totals ? *totals : SyncTotals{};
  }
  static std::int64_t page_cache(IpamDatabase& db) {
    auto size = db.read_row("PRAGMA cache_size", [](const sqlite::Statement& s) { return s.int64(0); });
    return size && *size ? **size : 0;
  }
  static std::string counts(const SyncTotals& t) {
    return fmt::format("+{} ~{} !{} x{}", t.added, t.updated, t.conflicts, t.failed) +
           (t.skipped ? fmt::format(" -{}", t.skipped) : "");
  }
  std::string binding(const std::string& source, const std::string& type, const std::string& external_id,
                      const std::string& column = "local_id") {
    return text(
        fmt::format("SELECT {} FROM external_refs WHERE source_name = '{}' AND external_type = '{}' AND "
                    "external_id = '{}'",
                    column, source, type, external_id));
  }
};

NetBoxPayloads campus() {
  NetBoxPayloads p;
  p.vlan_groups = {json{{"id", 1}, {"name", "Campus"}, {"slug", "campus"}, {"description", "Campus access"}}};
  p.vlans = {json{{"id", 10}, {"vid", 120}, {"name", "Users"}, {"group", {{"id", 1}}}, {"description", "Office"}},
             json{{"id", 11}, {"vid", 999}, {"group", nullptr}}};
  p.prefixes = {json{{"id", 100}, {"prefix", "10.20.1.5/24"}, {"status", {{"value", "active"}, {"label", "Active"}}}}};
  p.ip_addresses = {json{
      {"id", 1000}, {"address", "10.20.1.1/24"}, {"status", {{"value", "active"}}}, {"description", "Core gateway"}}};
  return p;
}

TEST_F(SourceMergeTest, NetBoxInsertsThenUpdatesItsBoundRecords) {
  auto first = netbox(campus(), {{"10.20.1.1", "dev-core"}});
  EXPECT_EQ(counts(first), "+5 ~0 !0 x0");
  EXPECT_EQ(texts(first.messages), (std::vector<std::string>{"NetBox IP 拉取 1 条", "NetBox 同步完成"}));
  EXPECT_EQ(text("SELECT name || ' ' || vlan_id || ' ' || vlan_group_id FROM vlans WHERE vlan_id = 120"),
            "Users 120 " + binding("netbox", "vlan_group", "1"));
  EXPECT_EQ(text("SELECT name FROM vlans WHERE vlan_id = 999"), "VLAN 999");
  EXPECT_EQ(text("SELECT prefix_cidr || ' ' || family FROM prefixes"), "10.20.1.0/24 4");
  EXPECT_EQ(text("SELECT address_cidr || ' ' || host_ip || ' ' || status || ' ' || device_id || ' ' || discovered_by"
                 " || ' ' || source_status || ' ' || review_status FROM ip_addresses"),
            "10.20.1.1/24 10.20.1.1 active dev-core netbox synced approved");
  // Each binding's base: the record's values as the sync left them.
  EXPECT_EQ(binding("netbox", "vlan_group", "1", "fingerprint"),
            R"({"name":"Campus","slug":"campus","description":"Campus access"})");
  EXPECT_EQ(binding("netbox", "vlan", "10", "fingerprint"),
            R"({"vlan_id":120,"name":"Users","vlan_group_name":"Campus","description":"Office","vlan_group_id":")" +
                binding("netbox", "vlan_group", "1") + R"("})");
  EXPECT_EQ(binding("netbox", "prefix", "100", "fingerprint"), R"({"prefix":"10.20.1.0/24","description":null})");
  EXPECT_EQ(binding("netbox", "ip_address", "1000", "raw_payload"),
            R"({"address":"10.20.1.1/24","description":"Core gateway","id":1000,"status":{"value":"active"}})");

  // Again with an empty device map and no description: the device stays, and the description NetBox sent before and
  // now leaves out was cleared there, so it is cleared here; nothing is added, and the prefix, whose description is
  // new, and the address count as updated.
  const std::string before = "2000-01-01T00:00:00+00:00";
  exec("UPDATE vlans SET last_seen_at = '" + before + "', updated_at = '" + before + "'");
  auto again = campus();
  again.ip_addresses[0].erase("description");
  again.prefixes[0]["description"] = "moved";
  EXPECT_EQ(counts(netbox(std::move(again))), "+0 ~2 !0 x0");
  // An unchanged record is not written, but its list says it was seen by the merge.
  EXPECT_EQ(text("SELECT updated_at || ' ' || last_seen_at FROM vlans WHERE vlan_id = 120"), before + " " + before);
  const std::string sighting = text("SELECT seen_at FROM sync_sightings WHERE source_name = 'netbox'");
  EXPECT_GT(sighting, before);
  for (const auto& vlan : ok("ipam_list_vlans")) EXPECT_EQ(vlan["last_seen_at"], sighting) << vlan["vlan_id"];
  EXPECT_EQ(text("SELECT '[' || description || '] ' || device_id FROM ip_addresses"), "[] dev-core");
  EXPECT_EQ(text("SELECT count(*) FROM external_refs"), "5");
}

// The stored remote copy is the object as last sent, byte for byte, whatever changed in it: a member the merge
// reads or one it does not, the copy alone (the record unchanged), or one object sent twice in one answer (the
// later copy stays, as a second write of the binding leaves it). A copy the server sent again as it was is not
// written.
TEST_F(SourceMergeTest, TheStoredCopyIsTheObjectAsLastSent) {
  const auto address = [](const json& extra) {
    json obj{{"id", 1000}, {"address", "10.20.1.1/24"}, {"status", {{"value", "active"}}}};
    if (extra.is_object()) obj.update(extra);
    return obj;
  };
  struct Case {
    std::string name;
    std::vector<json> sent;
    std::string counts;
  };
  const std::vector<Case> cases{
      {"as it was", {address(json::object())}, "+0 ~0 !0 x0"},
      {"a member the merge does not read", {address({{"comments", "racked"}})}, "+0 ~0 !0 x0"},
      {"a member the merge reads", {address({{"description", "gateway"}})}, "+0 ~1 !0 x0"},
      {"sent twice, the later differing", {address(json::object()), address({{"comments", "second"}})}, "+0 ~0 !0 x0"},
      {"sent twice, the earlier differing", {address({{"comments", "first"}}), address(json::object())}, "+0 ~0 !0 x0"},
  };
  (void)store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM external_refs; DELETE FROM ip_addresses;");
    NetBoxPayloads first;
    first.ip_addresses = {address(json::object())};
    EXPECT_EQ(counts(netbox(std::move(first))), "+1 ~0 !0 x0");
    exec("UPDATE external_refs SET updated_at = 'before'");
    NetBoxPayloads again;
    again.ip_addresses = c.sent;
    EXPECT_EQ(counts(netbox(std::move(again))), c.counts);
    EXPECT_EQ(binding("netbox", "ip_address", "1000", "raw_payload"), stored_payload_text(c.sent.back()));
    const bool resent = std::ranges::all_of(c.sent, [&](const json& obj) { return obj == address(json::object()); });
    EXPECT_EQ(binding("netbox", "ip_address", "1000", "updated_at") == "before", resent);
  }
}

TEST_F(SourceMergeTest, NetBoxAdoptsLocalRecordsByNaturalKey) {
  ok("ipam_upsert_vlan_group", {{"input", {{"name", "CAMPUS"}, {"description", "kept"}}}});
  // Written as a host whose mask nothing gave: the server's address gives it.
  ok("ipam_upsert_ip_address",
     {{"input", {{"address_cidr", "10.20.1.1/24"}, {"review_status", "pending"}, {"mask_unknown", true}}}});
  const std::string local_prefix =
      ok("ipam_upsert_prefix", {{"input", {{"prefix_cidr", "10.20.1.0/24"}}}})["prefix"]["id"];
  auto payloads = campus();
  payloads.vlan_groups[0].erase("description");
  EXPECT_EQ(counts(netbox(std::move(payloads))), "+2 ~3 !0 x0");
  EXPECT_EQ(binding("netbox", "prefix", "100"), local_prefix);
  EXPECT_EQ(text("SELECT count(*) || ' ' || source_status FROM prefixes"), "1 synced");
  // The local name stays; the description is not cleared by an absent one; the slug arrives.
  EXPECT_EQ(text("SELECT name || ' ' || slug || ' ' || description || ' ' || source_status FROM vlan_groups"),
            "CAMPUS campus kept synced");
  EXPECT_EQ(text("SELECT source_status || ' ' || review_status || ' ' || mask_unknown FROM ip_addresses"),
            "synced pending 0");
}

TEST_F(SourceMergeTest, NetBoxConflictsAndColumnRules) {
  netbox(campus());
  // Local edits the next run sees, while NetBox keeps its values: the edits stay for a write-back to send.
  exec("UPDATE vlans SET vlan_id = 121 WHERE vlan_id = 120");
  exec("UPDATE ip_addresses SET address_cidr = '10.20.1.2/24', review_status = 'rejected'");
  exec("UPDATE vlan_groups SET name = ''");
  auto payloads = campus();
  payloads.vlan_groups[0]["description"] = "";  // a present empty text clears
  payloads.vlans[0].erase("group");             // the group link goes
  auto totals = netbox(std::move(payloads));
  // VLAN 999 and the prefix come unchanged: they are seen, not counted.
  EXPECT_EQ(counts(totals), "+0 ~3 !0 x0");
  EXPECT_EQ(text("SELECT name || '|' || description || '|' || source_status FROM vlan_groups"), "||synced");
  EXPECT_EQ(text("SELECT vlan_id || ' ' || source_status || ' ' || ifnull(vlan_group_id, '-') FROM vlans WHERE name = "
                 "'Users'"),
            "121 synced -");
  EXPECT_EQ(text("SELECT address_cidr || ' ' || source_status || ' ' || review_status FROM ip_addresses"),
            "10.20.1.2/24 synced approved");

  // NetBox moves the address too (and has its group's description and the VLAN's group back): a conflict that
  // keeps the local value, counted once, until the two agree.
  auto moved = campus();
  moved.ip_addresses[0]["address"] = "10.20.1.9/24";
  EXPECT_EQ(counts(netbox(moved)), "+0 ~3 !1 x0");
  EXPECT_EQ(text("SELECT address_cidr || ' ' || source_status FROM ip_addresses"), "10.20.1.2/24 conflict");
  EXPECT_EQ(counts(netbox(moved)), "+0 ~0 !0 x0");
  EXPECT_EQ(text("SELECT source_status FROM ip_addresses"), "conflict");
  const auto id = text("SELECT id FROM ip_addresses");
  ok("ipam_upsert_ip_address",
     {{"input",
       {{"id", id}, {"address_cidr", "10.20.1.9/24"}, {"description", "Core gateway"}, {"status", "active"}}}});
  EXPECT_EQ(counts(netbox(moved)), "+0 ~1 !0 x0");
  EXPECT_EQ(text("SELECT address_cidr || ' ' || source_status FROM ip_addresses"), "10.20.1.9/24 synced");
}

// NetBox keeps 10.0.0.0/24 and 10.0.0.1/24 in VRF BLUE and in VRF RED: each VRF's copy is a record of its own,
// with its own values. The same address twice in one VRF stays one record bound to both, with the values of the
// first.
TEST_F(SourceMergeTest, NetBoxPrefixesAndAddressesAreKeptOncePerVrf) {
  const json blue{{"id", 20}, {"name", "BLUE"}};
  const json red{{"id", 21}, {"name", "RED"}, {"rd", "65000:21"}};
  NetBoxPayloads p;
  p.prefixes = {json{{"id", 20}, {"prefix", "10.0.0.0/24"}, {"vrf", blue}, {"description", "blue net"}},
                json{{"id", 21}, {"prefix", "10.0.0.0/24"}, {"vrf", red}, {"description", "red net"}},
                json{{"id", 22}, {"prefix", "10.0.1.0/24"}, {"vrf", red}}};
  p.ip_addresses = {json{{"id", 30}, {"address", "10.0.0.1/24"}, {"vrf", blue}, {"status", {{"value", "active"}}}},
                    json{{"id", 31}, {"address", "10.0.0.1/24"}, {"vrf", red}, {"status", {{"value", "reserved"}}}},
                    json{{"id", 32}, {"address", "10.0.0.9/24"}, {"vrf", nullptr}, {"description", "twice"}},
                    json{{"id", 33}, {"address", "10.0.0.9/24"}, {"vrf", nullptr}, {"description", "twice"}}};
  create_store();
  // Whole, and page by page: with one object a page, RED's objects arrive after BLUE's were merged.
  for (const std::size_t page_size : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(page_size);
    exec("DELETE FROM prefixes; DELETE FROM ip_addresses; DELETE FROM external_refs");
    SyncTotals totals;
    if (page_size == 0) {
      totals = netbox(p);
    } else {
      auto paged = netbox_paged(p, page_size);
      ASSERT_TRUE(paged) << paged.error().message;
      totals = *paged;
    }
    EXPECT_EQ(counts(totals), "+6 ~0 !0 x0 -1");
    EXPECT_EQ(texts(totals.messages),
              (std::vector<std::string>{
                  "NetBox IP 10.0.0.9/24（id 33，VRF 全局）与远端 id 32 对应同一本地记录：已绑定，"
                  "未导入其字段；该记录不参与反写",
                  "NetBox IP 拉取 4 条",
                  "NetBox 同步完成",
              }));
    // Each with its kind; the folded object's name is quoted with its own.
    EXPECT_EQ(kinds(totals.messages),
              "ipam.foldedOnSync(object: ipam.object.netboxIp) | ipam.netboxFetched | ipam.netboxDone");
    EXPECT_EQ(text("SELECT group_concat(prefix_cidr || ' [' || vrf || '] ' || ifnull(description, '-') || ' ' || "
                   "source_status, ';') FROM (SELECT * FROM prefixes ORDER BY prefix_cidr, vrf)"),
              "10.0.0.0/24 [BLUE] blue net synced;10.0.0.0/24 [RED] red net synced;10.0.1.0/24 [RED] - synced");
    EXPECT_EQ(text("SELECT group_concat(address_cidr || ' [' || vrf || '] ' || ifnull(status, '-') || ' ' || "
                   "source_status, ';') FROM (SELECT * FROM ip_addresses ORDER BY address_cidr, vrf)"),
              "10.0.0.1/24 [BLUE] active synced;10.0.0.1/24 [RED] reserved synced;10.0.0.9/24 [] - synced");
    EXPECT_EQ(text("SELECT group_concat(external_type || ':' || external_id, ',') FROM (SELECT * FROM external_refs "
                   "ORDER BY external_type, CAST(external_id AS INTEGER))"),
              "ip_address:30,ip_address:31,ip_address:32,ip_address:33,prefix:20,prefix:21,prefix:22");
    EXPECT_NE(binding("netbox", "prefix", "20"), binding("netbox", "prefix", "21"));
    EXPECT_NE(binding("netbox", "ip_address", "30"), binding("netbox", "ip_address", "31"));
    EXPECT_EQ(binding("netbox", "ip_address", "32"), binding("netbox", "ip_address", "33"));
  }

  // Unchanged again: nothing counts as updated.
  EXPECT_EQ(counts(netbox(p)), "+0 ~0 !0 x0 -1");

  // Prefixes and addresses that swap their VRFs at the server take them; each binding keeps its record.
  p.prefixes[0]["vrf"] = red;
  p.prefixes[1]["vrf"] = blue;
  p.ip_addresses[1]["vrf"] = blue;
  p.ip_addresses[0]["vrf"] = red;
  EXPECT_EQ(counts(netbox(p)), "+0 ~4 !0 x0 -1");
  EXPECT_EQ(
      text("SELECT vrf || ' ' || description FROM prefixes WHERE id = '" + binding("netbox", "prefix", "21") + "'"),
      "BLUE red net");
  EXPECT_EQ(text("SELECT vrf FROM ip_addresses WHERE id = '" + binding("netbox", "ip_address", "31") + "'"), "BLUE");
  EXPECT_EQ(text("SELECT vrf FROM ip_addresses WHERE id = '" + binding("netbox", "ip_address", "30") + "'"), "RED");
}

// Remote objects that share one local record, as real servers allow: two VLAN groups named "access" in two scopes
// (so VLAN 10 "users" of each lands in the one local group), an HSRP address and a prefix twice in one VRF. The
// first of each owns the record and gives it its values; the others are bound to it, counted as skipped with a
// line naming them, and never change it, so an unchanged run again updates nothing. The ungrouped VLAN 10 "users"
// is a record of its own: the group is part of a VLAN's key.
TEST_F(SourceMergeTest, NetBoxObjectsSharingARecordNeverOverwriteIt) {
  NetBoxPayloads p;
  p.vlan_groups = {json{{"id", 1},
                        {"name", "access"},
                        {"slug", "access-a"},
                        {"scope_type", "dcim.site"},
                        {"scope", {{"id", 1}, {"name", "A"}}}},
                   json{{"id", 2},
                        {"name", "access"},
                        {"slug", "access-b"},
                        {"scope_type", "dcim.site"},
                        {"scope", {{"id", 2}, {"name", "B"}}}}};
  p.vlans = {json{{"id", 100},
                  {"vid", 10},
                  {"name", "users"},
                  {"group", {{"id", 1}, {"name", "access"}}},
                  {"description", "site A"}},
             json{{"id", 101},
                  {"vid", 10},
                  {"name", "users"},
                  {"group", {{"id", 2}, {"name", "access"}}},
                  {"description", "site B"}},
             json{{"id", 102}, {"vid", 10}, {"name", "users"}, {"group", nullptr}, {"description", "ungrouped"}}};
  p.prefixes = {json{{"id", 200}, {"prefix", "10.0.0.0/24"}, {"vrf", nullptr}, {"description", "core-a"}},
                json{{"id", 201}, {"prefix", "10.0.0.0/24"}, {"vrf", nullptr}, {"description", "core-b"}}};
  p.ip_addresses = {json{{"id", 300},
                         {"address", "10.0.0.254/24"},
                         {"role", {{"value", "hsrp"}}},
                         {"status", {{"value", "active"}}},
                         {"description", "core-a"}},
                    json{{"id", 301},
                         {"address", "10.0.0.254/24"},
                         {"role", {{"value", "hsrp"}}},
                         {"status", {{"value", "reserved"}}},
                         {"description", "core-b"}}};
  auto first = netbox(p);
  EXPECT_EQ(counts(first), "+5 ~0 !0 x0 -4");
  EXPECT_EQ(texts(first.messages),
            (std::vector<std::string>{"NetBox VLAN 组 access（id 2，范围 dcim.site B）与远端 id 1 "
                                      "对应同一本地记录：已绑定，未导入其字段；该记录不参与反写",
                                      "NetBox VLAN 10 users（id 101，VLAN 组 access）与远端 id 100 "
                                      "对应同一本地记录：已绑定，未导入其字段；该记录不参与反写",
                                      "NetBox 前缀 10.0.0.0/24（id 201，VRF 全局）与远端 id 200 "
                                      "对应同一本地记录：已绑定，未导入其字段；该记录不参与反写",
                                      "NetBox IP 10.0.0.254/24（id 301，VRF 全局）与远端 id 300 "
                                      "对应同一本地记录：已绑定，未导入其字段；该记录不参与反写",
                                      "NetBox IP 拉取 2 条", "NetBox 同步完成"}));
  EXPECT_EQ(kinds(first.messages),
            "ipam.foldedOnSync(object: ipam.object.netboxGroup(scope: ipam.scope.range)) | "
            "ipam.foldedOnSync(object: ipam.object.netboxVlan(scope: ipam.scope.group)) | "
            "ipam.foldedOnSync(object: ipam.object.netboxPrefix) | ipam.foldedOnSync(object: ipam.object.netboxIp) | "
            "ipam.netboxFetched | ipam.netboxDone");
  const auto kept = [&] {
    return text(
        "SELECT (SELECT slug FROM vlan_groups) || ' | ' || (SELECT group_concat(description, ',') FROM "
        "(SELECT description FROM vlans ORDER BY vlan_group_id IS NULL)) || ' | ' || "
        "(SELECT description FROM prefixes) || ' | ' || (SELECT status || ' ' || description FROM ip_addresses)");
  };
  EXPECT_EQ(kept(), "access-a | site A,ungrouped | core-a | active core-a");
  EXPECT_EQ(binding("netbox", "vlan", "101"), binding("netbox", "vlan", "100"));
  EXPECT_NE(binding("netbox", "vlan", "102"), binding("netbox", "vlan", "100"));
  EXPECT_EQ(binding("netbox", "ip_address", "301"), binding("netbox", "ip_address", "300"));
  // Again, and again with the objects in another order: the first met owns the record.
  EXPECT_EQ(counts(netbox(p)), "+0 ~0 !0 x0 -4");
  EXPECT_EQ(kept(), "access-a | site A,ungrouped | core-a | active core-a");
  std::reverse(p.ip_addresses.begin(), p.ip_addresses.end());
  EXPECT_EQ(counts(netbox(p)), "+0 ~1 !0 x0 -4");
  EXPECT_EQ(text("SELECT status || ' ' || description FROM ip_addresses"), "reserved core-b");
  EXPECT_EQ(counts(netbox(p)), "+0 ~0 !0 x0 -4");
}

// phpIPAM repeats a subnet and its address in two sections and a VLAN in two L2 domains: the Customers copies own
// the records and the lab copies are only bound; the VLAN is a record in each domain's group, and a run again
// changes nothing (no VLAN flips between its domains).
TEST_F(SourceMergeTest, PhpIpamObjectsSharingARecordNeverOverwriteIt) {
  PhpIpamPayloads p;
  p.l2domains = {json{{"id", "1"}, {"name", "default"}}, json{{"id", "2"}, {"name", "lab"}}};
  p.vlans = {json{{"vlanId", "5"}, {"domainId", "1"}, {"number", "10"}, {"name", "users"}},
             json{{"vlanId", "6"}, {"domainId", "2"}, {"number", "10"}, {"name", "users"}}};
  p.subnets = {
      json{{"id", "7"}, {"sectionId", "1"}, {"subnet", "10.40.0.0"}, {"mask", "24"}, {"description", "Customers"}},
      json{{"id", "8"}, {"sectionId", "2"}, {"subnet", "10.40.0.0"}, {"mask", "24"}, {"description", "lab copy"}}};
  p.addresses = {
      json{{"id", "21"}, {"subnetId", "7"}, {"ip", "10.40.0.5"}, {"hostname", "customer host"}, {"tag", "2"}},
      json{{"id", "22"}, {"subnetId", "8"}, {"ip", "10.40.0.5"}, {"hostname", "lab host"}, {"tag", "3"}}};
  auto first = phpipam(p);
  EXPECT_EQ(counts(first), "+6 ~0 !0 x0 -2");
  EXPECT_EQ(texts(first.messages),
            (std::vector<std::string>{"phpIPAM 前缀 10.40.0.0/24（id 8，section 2）与远端 id 7 "
                                      "对应同一本地记录：已绑定，未导入其字段；该记录不参与反写",
                                      "phpIPAM IP 10.40.0.5/32（id 22，subnet 8）与远端 id 21 "
                                      "对应同一本地记录：已绑定，未导入其字段；该记录不参与反写",
                                      "phpIPAM 同步完成（范围同步依赖外部系统能力，v1.0.4 暂不自动导入范围）"}));
  EXPECT_EQ(text("SELECT (SELECT description FROM prefixes) || ' | ' || (SELECT description || ' ' || status FROM "
                 "ip_addresses)"),
            "Customers | customer host 2");
  EXPECT_EQ(text("SELECT vlan_group_id FROM vlans WHERE id = '" + binding("phpipam", "vlan", "6") + "'"),
            binding("phpipam", "vlan_group", "2"));
  EXPECT_EQ(counts(phpipam(p)), "+0 ~0 !0 x0 -2");
  EXPECT_EQ(text("SELECT group_concat(source_status) FROM vlans"), "synced,synced");
}

// phpIPAM names a subnet's VRF by `vrfId` (the VRF controller's id; "0" or null for none) and an address by its
// subnet. The same range or address in two VRFs is two records; a VRF id or a subnet the server's lists lack fails
// that subnet or address alone rather than landing it in the global table. An address moved to a subnet of another
// VRF follows its binding into that VRF.
TEST_F(SourceMergeTest, PhpIpamSubnetsAndAddressesAreKeptOncePerVrf) {
  PhpIpamPayloads p;
  p.vrfs = {json{{"vrfId", "2"}, {"name", "vpn-a"}, {"rd", "65000:2"}},
            json{{"vrfId", "3"}, {"name", "vpn-b"}, {"rd", "65000:3"}}};
  const auto subnet = [](const char* id, json vrf) {
    return json{{"id", id}, {"sectionId", "1"}, {"subnet", "10.30.1.0"}, {"mask", "24"}, {"vrfId", std::move(vrf)}};
  };
  p.subnets = {subnet("7", "0"), subnet("12", "2"), subnet("13", "3"), subnet("14", nullptr), subnet("15", "9")};
  const auto address = [](const char* id, const char* subnet_id, const char* host) {
    return json{{"id", id}, {"subnetId", subnet_id}, {"ip", "10.30.1.5"}, {"hostname", host}, {"tag", "2"}};
  };
  p.addresses = {address("21", "7", "global"), address("31", "12", "tenant a"), address("32", "13", "tenant b"),
                 address("33", "15", "lost vrf"), address("34", "99", "lost subnet")};
  auto totals = phpipam(p);
  EXPECT_EQ(counts(totals), "+6 ~0 !0 x3 -1");
  EXPECT_EQ(texts(std::vector<Error>(totals.messages.begin(), totals.messages.begin() + 2)),
            (std::vector<std::string>{
                "phpIPAM 前缀 10.30.1.0/24（id 14，section 1）与远端 id 7 对应同一本地记录：已绑定，未导入其字段；"
                "该记录不参与反写",
                "phpIPAM 前缀处理失败: phpIPAM subnet 15 的 VRF id 9 不在 VRF 列表中，无法确定其所在的表"}));
  EXPECT_EQ(text("SELECT group_concat(prefix_cidr || ' [' || vrf || ']', ';') FROM (SELECT * FROM prefixes ORDER BY "
                 "vrf)"),
            "10.30.1.0/24 [];10.30.1.0/24 [vpn-a];10.30.1.0/24 [vpn-b]");
  EXPECT_EQ(texts(std::vector<Error>(totals.messages.end() - 3, totals.messages.end())),
            (std::vector<std::string>{
                "phpIPAM IP 处理失败: phpIPAM subnet 15 的 VRF id 9 不在 VRF 列表中，无法确定其所在的表",
                "phpIPAM IP 处理失败: phpIPAM 地址所在的 subnet 99 不在 subnet 列表中，无法确定其 VRF",
                "phpIPAM 同步完成（范围同步依赖外部系统能力，v1.0.4 暂不自动导入范围）"}));
  EXPECT_EQ(text("SELECT group_concat(address_cidr || ' [' || vrf || '] ' || description, ';') FROM (SELECT * FROM "
                 "ip_addresses ORDER BY vrf)"),
            "10.30.1.5/32 [] global;10.30.1.5/32 [vpn-a] tenant a;10.30.1.5/32 [vpn-b] tenant b");
  EXPECT_EQ(text("SELECT vrf FROM ip_addresses WHERE id = '" + binding("phpipam", "ip_address", "31") + "'"), "vpn-a");
  EXPECT_EQ(counts(phpipam(p)), "+0 ~0 !0 x3 -1");

  // Address 31 is moved into VRF vpn-b's subnet and 32 into vpn-a's: each binding takes its record along.
  p.addresses[1]["subnetId"] = "13";
  p.addresses[2]["subnetId"] = "12";
  EXPECT_EQ(counts(phpipam(p)), "+0 ~2 !0 x3 -1");
  EXPECT_EQ(text("SELECT vrf || ' ' || description FROM ip_addresses WHERE id = '" +
                 binding("phpipam", "ip_address", "31") + "'"),
            "vpn-b tenant a");
  EXPECT_EQ(text("SELECT vrf || ' ' || description FROM ip_addresses WHERE id = '" +
                 binding("phpipam", "ip_address", "32") + "'"),
            "vpn-a tenant b");
}

// An object whose binding cannot be written once its record is fails after writing, so the merge runs again with a
// savepoint per object: the object counts where it went and as failed, and leaves nothing behind; the others are
// kept.
TEST_F(SourceMergeTest, AFailedObjectIsRolledBackAlone) {
  create_store();
  exec(
      "CREATE TRIGGER refuse_ref BEFORE INSERT ON external_refs WHEN NEW.external_id = '1000' BEGIN "
      "SELECT RAISE(ABORT, 'binding refused'); END");
  auto totals = netbox(campus());
  EXPECT_EQ(counts(totals), "+4 ~0 !0 x1");  // the refused address counts as failed alone
  EXPECT_EQ(totals.messages.front().message, "NetBox IP 处理失败: 数据不满足数据库的约束");
  EXPECT_EQ(text("SELECT count(*) FROM ip_addresses"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM prefixes") + text("SELECT count(*) FROM vlans"), "12");
  EXPECT_EQ(text("SELECT count(*) FROM external_refs"), "4");
}

// A bound address renumbered onto one a local record holds is refused by the unique key before anything of it is
// written: it keeps its old values and is not even marked seen, while the object after it is stored.
TEST_F(SourceMergeTest, AnUpdateRefusedByAUniqueKeyLeavesItsRecordUntouched) {
  netbox(campus());
  ok("ipam_upsert_ip_address", {{"input", {{"address_cidr", "10.20.1.2/24"}, {"description", "local"}}}});
  exec("UPDATE ip_addresses SET last_seen_at = 'before'");
  NetBoxPayloads p;
  p.ip_addresses = {json{{"id", 1000}, {"address", "10.20.1.2/24"}, {"description", "renumbered"}},
                    json{{"id", 1001}, {"address", "10.20.1.3/24"}}};
  auto totals = netbox(std::move(p));
  EXPECT_EQ(counts(totals), "+1 ~0 !0 x1");
  EXPECT_EQ(totals.messages.front().message,
            "NetBox IP 处理失败: 已有相同的记录（ip_addresses.address_cidr, ip_addresses.vrf）");
  EXPECT_EQ(text("SELECT group_concat(address_cidr || ' ' || description || ' ' || last_seen_at, ', ') FROM "
                 "(SELECT * FROM ip_addresses WHERE address_cidr != '10.20.1.3/24' ORDER BY address_cidr)"),
            "10.20.1.1/24 Core gateway before, 10.20.1.2/24 local before");
  EXPECT_EQ(text("SELECT count(*) FROM ip_addresses WHERE address_cidr = '10.20.1.3/24'"), "1");
  EXPECT_EQ(binding("netbox", "ip_address", "1000"),
            text("SELECT id FROM ip_addresses WHERE address_cidr = '10.20.1.1/24'"));
}

// Two prefixes swapping their values at the server, the second arriving a page after the first needs it: every page
// is in before the merge begins, so it runs once and each record follows its remote object. An object failing
// after writing runs the merge again with a savepoint per object, the objects read back from their stored texts.
TEST_F(SourceMergeTest, ARenumberingAcrossPagesIsFollowedInOneRun) {
  NetBoxPayloads p;
  p.prefixes = {json{{"id", 1}, {"prefix", "10.1.0.0/24"}, {"description", "one"}},
                json{{"id", 2}, {"prefix", "10.2.0.0/24"}, {"description", "two"}}};
  create_store();
  ASSERT_TRUE(netbox_paged(p, 1, true));
  const std::string first = binding("netbox", "prefix", "1");
  const std::string second = binding("netbox", "prefix", "2");
  // Merges the payload, then answers each record's prefix and description, the first's then the second's.
  const auto merged = [&](std::size_t runs_again_wanted, const std::string& counted) {
    auto [totals, runs_again] = netbox_paged_runs_again(p);
    EXPECT_TRUE(totals);
    EXPECT_EQ(runs_again, runs_again_wanted);
    EXPECT_EQ(totals ? counts(*totals) : totals.error().message, counted);
    const auto record = [&](const std::string& id) {
      return text("SELECT prefix_cidr || ' ' || description FROM prefixes WHERE id = '" + id + "'");
    };
    return record(first) + ", " + record(second);
  };
  std::swap(p.prefixes[0]["prefix"], p.prefixes[1]["prefix"]);
  EXPECT_EQ(merged(0, "+0 ~2 !0 x0"), "10.2.0.0/24 one, 10.1.0.0/24 two");
  EXPECT_EQ(binding("netbox", "prefix", "1", "raw_payload"), stored_payload_text(p.prefixes[0]));
  EXPECT_EQ(binding("netbox", "prefix", "2", "fingerprint"), R"({"prefix":"10.1.0.0/24","description":"two"})");

  // Swapped back, with a new address whose binding is refused: the careful run takes every object from its text.
  exec(
      "CREATE TRIGGER refuse_ref BEFORE INSERT ON external_refs WHEN NEW.external_id = '1000' BEGIN "
      "SELECT RAISE(ABORT, 'binding refused'); END");
  std::swap(p.prefixes[0]["prefix"], p.prefixes[1]["prefix"]);
  p.prefixes[1]["description"] = "two again";
  p.ip_addresses = {json{{"id", 1000}, {"address", "10.1.0.1/24"}}, json{{"id", 1001}, {"address", "10.1.0.2/24"}}};
  EXPECT_EQ(merged(1, "+1 ~2 !0 x1"), "10.1.0.0/24 one, 10.2.0.0/24 two again");
  EXPECT_EQ(binding("netbox", "prefix", "2", "raw_payload"), stored_payload_text(p.prefixes[1]));
  EXPECT_EQ(binding("netbox", "ip_address", "1001", "raw_payload"), stored_payload_text(p.ip_addresses[1]));
  EXPECT_EQ(text("SELECT group_concat(address_cidr) FROM ip_addresses"), "10.1.0.2/24");
}

// A prefix moved at the server onto the value of one deleted there meets that one's record, which no later page
// can move: it fails alone and the merge runs once.
TEST_F(SourceMergeTest, APrefixMovedOntoADeletedOnesValueFailsWithoutRunningAgain) {
  NetBoxPayloads p;
  p.prefixes = {json{{"id", 1}, {"prefix", "10.1.0.0/24"}}, json{{"id", 2}, {"prefix", "10.2.0.0/24"}}};
  create_store();
  ASSERT_TRUE(netbox_paged(p, 1, true));
  p.prefixes[1]["prefix"] = "10.1.0.0/24";
  p.prefixes.erase(p.prefixes.begin());
  auto [totals, runs_again] = netbox_paged_runs_again(p);
  ASSERT_TRUE(totals);
  EXPECT_EQ(runs_again, 0u);
  EXPECT_EQ(counts(*totals), "+0 ~0 !0 x1");
  EXPECT_EQ(text("SELECT group_concat(prefix_cidr || ' ' || source_status, ', ') FROM (SELECT * FROM prefixes ORDER "
                 "BY prefix_cidr)"),
            "10.1.0.0/24 remote_deleted, 10.2.0.0/24 synced");
}

// Bindings are read once per merge and followed as it writes them: a remote object met again later in the same
// merge (pages that shifted while read) finds the binding its first copy wrote, unless that copy rolled back.
TEST_F(SourceMergeTest, BindingsWrittenInAMergeServeItsLaterObjects) {
  create_store();
  exec(
      "CREATE TRIGGER refuse_ref BEFORE INSERT ON external_refs WHEN NEW.raw_payload LIKE '%refused%' BEGIN "
      "SELECT RAISE(ABORT, 'binding refused'); END");
  NetBoxPayloads p;
  p.ip_addresses = {json{{"id", 1000}, {"address", "10.20.1.1/24"}, {"status", {{"value", "refused"}}}},
                    json{{"id", 1000}, {"address", "10.20.1.1/24"}, {"description", "first"}},
                    json{{"id", 1000}, {"address", "10.20.1.1/24"}, {"description", "second"}}};
  auto totals = netbox(std::move(p));
  EXPECT_EQ(counts(totals), "+1 ~1 !0 x1");  // a failed object counts as failed alone
  EXPECT_EQ(totals.messages.front().message, "NetBox IP 处理失败: 数据不满足数据库的约束");
  EXPECT_EQ(text("SELECT count(*) || ' ' || description FROM ip_addresses"), "1 second");
  EXPECT_EQ(binding("netbox", "ip_address", "1000"), text("SELECT id FROM ip_addresses"));
}

TEST_F(SourceMergeTest, NetBoxObjectFailuresStayAlone) {
  netbox(campus());
  exec("DELETE FROM vlan_groups");
  NetBoxPayloads p;
  p.vlan_groups = {json{{"id", 1}, {"name", "Campus"}}, json{{"name", "no id"}}};
  p.vlans = {json{{"id", 20}, {"vid", "120"}}, json{{"id", 21}, {"vid", 1.5}}, json{{"id", 22}, {"vid", 5}}};
  p.prefixes = {json{{"id", 200}, {"prefix", "10.0.0.0/33"}}, json{{"id", 201}}};
  p.ip_addresses = {json{{"id", 2000}, {"address", "bad"}}, json{{"id", 2001}, {"address", "10.9.9.9"}}};
  auto totals = netbox(std::move(p));
  EXPECT_EQ(counts(totals), "+2 ~0 !0 x7");
  EXPECT_EQ(texts(totals.messages),
            (std::vector<std::string>{
                "NetBox VLAN 组处理失败: 外部引用对应的 VLAN 组不存在",
                "NetBox VLAN 组处理失败: 缺少 id",
                "NetBox VLAN 处理失败: 缺少 VLAN ID",
                "NetBox VLAN 处理失败: 缺少 VLAN ID",
                "NetBox 前缀处理失败: IPv4 掩码长度无效: 10.0.0.0/33",
                "NetBox 前缀处理失败: 缺少 prefix",
                "NetBox IP 处理失败: invalid IP address syntax",
                // The payload stands for the whole server: the objects of the first one are gone.
                "NetBox 已不再有 4 个已绑定的对象：对应本地记录已标记为远端已删除",
                "NetBox IP 拉取 2 条",
                "NetBox 同步完成",
            }));
  EXPECT_EQ(text("SELECT address_cidr FROM ip_addresses WHERE host_ip = '10.9.9.9'"), "10.9.9.9/32");
  EXPECT_EQ(
      kinds(totals.messages),
      "ipam.objectFailed.vlanGroup(reason: ipam.boundGroupGone) | "
      "ipam.objectFailed.vlanGroup(reason: ipam.missingField) | ipam.objectFailed.vlan(reason: ipam.missingField) | "
      "ipam.objectFailed.vlan(reason: ipam.missingField) | ipam.objectFailed.prefix(reason: ipam.badIpv4Length) | "
      "ipam.objectFailed.prefix(reason: ipam.missingField) | ipam.objectFailed.ip(reason: ipam.badAddressSyntax) | "
      "ipam.remoteGone | ipam.netboxFetched | ipam.netboxDone");
}

TEST_F(SourceMergeTest, PhpIpamExternalIds) {
  struct Case {
    json value;
    std::optional<std::string> id;
  };
  const std::vector<Case> vlans{
      {{{"id", 7}, {"vlanId", "8"}}, "7"},
      {{{"vlanId", "8"}, {"number", "10"}}, "8"},
      {{{"number", "10"}, {"domainId", "3"}, {"name", "x"}}, "synthetic:3:10"},
      {{{"number", 10}, {"domain_id", nullptr}, {"name", " Core "}}, "synthetic:10:core"},
      {{{"number", "10"}, {"name", "  "}}, "synthetic:10"},
      {{{"name", "Core"}}, std::nullopt},
  };
  for (const auto& c : vlans) EXPECT_EQ(phpipam_vlan_external_id(c.value), c.id) << c.value.dump();
  EXPECT_EQ(phpipam_vlan_group_external_id(json{{"domainId", 4}}), "4");
  EXPECT_EQ(phpipam_prefix_external_id(json{{"subnet_id", "9"}}), "9");
  EXPECT_EQ(remote_external_id_for_value(IpamWritebackTarget::NetBox, IpamWritebackObjectType::Vlans,
                                         json{{"id", 5}, {"number", "1"}}),
            "5");
  EXPECT_EQ(remote_external_id_for_value(IpamWritebackTarget::PhpIpam, IpamWritebackObjectType::Vlans,
                                         json{{"number", "1"}, {"domainId", "2"}}),
            "synthetic:2:1");
  for (const auto& [flag, folder] : std::vector<std::pair<json, bool>>{
           {"Yes", true}, {" TRUE ", true}, {1, true}, {"0", false}, {nullptr, false}, {"no", false}}) {
    EXPECT_EQ(phpipam_is_folder(json{{"isFolder", flag}}), folder) << flag.dump();
  }
  EXPECT_FALSE(phpipam_is_folder(json::object()));
}

TEST_F(SourceMergeTest, ValueFunctions) {
  const std::vector<std::pair<json, std::optional<std::string>>> strings{{"", ""},
                                                                         {" a ", " a "},
                                                                         {17, "17"},
                                                                         {-3, "-3"},
                                                                         {3.0, "3"},
                                                                         {0.5, "0.5"},
                                                                         {1e20, "100000000000000000000"},
                                                                         {true, "true"},
                                                                         {nullptr, std::nullopt},
                                                                         {json::array(), std::nullopt},
                                                                         {json::object(), std::nullopt}};
  for (const auto& [value, text] : strings) EXPECT_EQ(as_string(value), text) << value.dump();
  EXPECT_EQ(netbox_status_value(json{{"value", "active"}, {"label", "Active"}}), "active");
  EXPECT_EQ(netbox_status_value(json{{"label", "Active"}}), "Active");
  EXPECT_EQ(netbox_status_value(json("reserved")), "reserved");
  EXPECT_EQ(netbox_status_value(json(nullptr)), std::nullopt);
  EXPECT_EQ(value_display_name(json{{"name", "n"}, {"prefix", "p"}}), "n");
  EXPECT_EQ(value_display_name(json{{"subnet", "s"}}), "s");
  EXPECT_EQ(value_display_name(json{{"other", "s"}}), std::nullopt);
}

PhpIpamPayloads php_campus() {
  PhpIpamPayloads p;
  p.l2domains = {json{{"id", "1"}, {"name", "default"}}, json{{"id", "4"}, {"name", nullptr}}};
  p.vlans = {json{{"vlanId", "3"}, {"domainId", "1"}, {"name", "Users"}, {"number", "0120"}},
             json{{"number", 10}, {"name", " Core "}}};
  p.subnets = {json{{"id", "7"}, {"subnet", "10.30.1.0"}, {"mask", "+24"}, {"name", "Users LAN"}, {"isFolder", "0"}},
               json{{"id", "9"}, {"isFolder", "Yes"}}};
  p.addresses = {json{{"id", "21"}, {"ip", "10.30.1.5"}, {"hostname", "sw1"}, {"tag", "2"}},
                 json{{"id", "22"}, {"ip", "10.30.1.6"}, {"state", "4"}, {"tag", "2"}}};
  return p;
}

TEST_F(SourceMergeTest, PhpIpamImportsWithItsOwnRules) {
  auto totals = phpipam(php_campus(), {{"10.30.1.5", "dev-sw1"}});
  EXPECT_EQ(counts(totals), "+7 ~0 !0 x0");
  EXPECT_EQ(texts(totals.messages),
            (std::vector<std::string>{"phpIPAM 同步完成（范围同步依赖外部系统能力，v1.0.4 暂不自动导入范围）"}));
  // The domain sent without a name is stored without one.
  EXPECT_EQ(text("SELECT group_concat('[' || name || ']', ',') FROM (SELECT name FROM vlan_groups ORDER BY name)"),
            "[],[default]");
  EXPECT_EQ(text("SELECT vlan_id || ' ' || vlan_group_id FROM vlans WHERE name = 'Users'"),
            "120 " + binding("phpipam", "vlan_group", "1"));
  EXPECT_EQ(binding("phpipam", "vlan", "synthetic:10:core", "fingerprint"),
            R"({"vlan_id":10,"name":" Core ","vlan_group_name":null,"description":null,"vlan_group_id":null})");
  EXPECT_EQ(text("SELECT prefix_cidr || ' ' || description FROM prefixes"), "10.30.1.0/24 Users LAN");
  EXPECT_EQ(text("SELECT count(*) FROM prefixes"), "1");  // the folder is skipped without a message
  // The API's "tag" is the state; "state" wins when both come.
  EXPECT_EQ(text("SELECT group_concat(address_cidr || ' ' || host_ip || ' ' || status || ' ' || ifnull(device_id, "
                 "'-') || ' ' || ifnull(description, '-') || ' ' || discovered_by, ';') FROM (SELECT * FROM "
                 "ip_addresses ORDER BY host_ip)"),
            "10.30.1.5/32 10.30.1.5 2 dev-sw1 sw1 phpipam;10.30.1.6/32 10.30.1.6 4 - - phpipam");
  EXPECT_EQ(binding("phpipam", "ip_address", "21", "fingerprint"),
            R"({"address":"10.30.1.5/32","description":"sw1","status":"2"})");
  EXPECT_EQ(binding("phpipam", "vlan_group", "1", "fingerprint"),
            R"({"name":"default","slug":null,"description":null})");

  // Again: all bound and nothing changed. A pending review stays pending on a bound update.
  exec("UPDATE ip_addresses SET review_status = 'pending'");
  EXPECT_EQ(counts(phpipam(php_campus())), "+0 ~0 !0 x0");
  EXPECT_EQ(text("SELECT group_concat(review_status) FROM ip_addresses"), "pending,pending");
}

// A re-sync after one field changed at the server takes that change and counts one update; sent again, nothing
// more. An edit here stays through syncs that bring the server's old value. Each case builds on the one before.
TEST_F(SourceMergeTest, EachFieldChangedAtTheServerIsTakenAlone) {
  struct Case {
    const char* name;
    std::function<void(PhpIpamPayloads&, NetBoxPayloads&)> change;
    const char* query;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"phpIPAM address's ip", [](PhpIpamPayloads& p, NetBoxPayloads&) { p.addresses[0]["ip"] = "10.30.1.8"; },
       "SELECT address_cidr FROM ip_addresses WHERE description = 'sw1'", "10.30.1.8/32"},
      {"phpIPAM address's hostname", [](PhpIpamPayloads& p, NetBoxPayloads&) { p.addresses[0]["hostname"] = "sw2"; },
       "SELECT description FROM ip_addresses WHERE host_ip = '10.30.1.8'", "sw2"},
      {"phpIPAM address's tag", [](PhpIpamPayloads& p, NetBoxPayloads&) { p.addresses[0]["tag"] = "3"; },
       "SELECT status FROM ip_addresses WHERE host_ip = '10.30.1.8'", "3"},
      {"phpIPAM address's state", [](PhpIpamPayloads& p, NetBoxPayloads&) { p.addresses[1]["state"] = "1"; },
       "SELECT status FROM ip_addresses WHERE host_ip = '10.30.1.6'", "1"},
      {"phpIPAM subnet's name", [](PhpIpamPayloads& p, NetBoxPayloads&) { p.subnets[0]["name"] = "Staff"; },
       "SELECT description FROM prefixes WHERE prefix_cidr LIKE '10.30.%'", "Staff"},
      {"phpIPAM subnet's mask", [](PhpIpamPayloads& p, NetBoxPayloads&) { p.subnets[0]["mask"] = "23"; },
       "SELECT prefix_cidr FROM prefixes WHERE prefix_cidr LIKE '10.30.%'", "10.30.0.0/23"},
      {"phpIPAM VLAN's name", [](PhpIpamPayloads& p, NetBoxPayloads&) { p.vlans[0]["name"] = "Staff"; },
       "SELECT name FROM vlans WHERE vlan_id = 120", "Staff"},
      {"phpIPAM VLAN's number", [](PhpIpamPayloads& p, NetBoxPayloads&) { p.vlans[0]["number"] = "121"; },
       "SELECT vlan_id FROM vlans WHERE name = 'Staff'", "121"},
      {"phpIPAM domain's name", [](PhpIpamPayloads& p, NetBoxPayloads&) { p.l2domains[0]["name"] = "core"; },
       "SELECT count(*) FROM vlan_groups WHERE name = 'core'", "1"},
      {"phpIPAM subnet's subnet", [](PhpIpamPayloads& p, NetBoxPayloads&) { p.subnets[0]["subnet"] = "10.32.0.0"; },
       "SELECT prefix_cidr FROM prefixes WHERE description = 'Staff'", "10.32.0.0/23"},
      {"phpIPAM subnet's description",
       [](PhpIpamPayloads& p, NetBoxPayloads&) { p.subnets[0]["description"] = "Staff floor"; },
       "SELECT description FROM prefixes WHERE prefix_cidr = '10.32.0.0/23'", "Staff floor"},
      {"phpIPAM subnet's VRF", [](PhpIpamPayloads& p, NetBoxPayloads&) { p.subnets[0]["vrfId"] = "1"; },
       "SELECT vrf FROM prefixes WHERE prefix_cidr = '10.32.0.0/23'", "blue"},
      {"phpIPAM address's description",
       [](PhpIpamPayloads& p, NetBoxPayloads&) { p.addresses[0]["description"] = "Edge switch"; },
       "SELECT description FROM ip_addresses WHERE host_ip = '10.30.1.8'", "Edge switch"},
      {"phpIPAM address moved to another VRF's subnet",
       [](PhpIpamPayloads& p, NetBoxPayloads&) { p.addresses[0]["subnetId"] = "7"; },
       "SELECT vrf FROM ip_addresses WHERE host_ip = '10.30.1.8'", "blue"},
      {"phpIPAM VLAN's description",
       [](PhpIpamPayloads& p, NetBoxPayloads&) { p.vlans[0]["description"] = "Staff VLAN"; },
       "SELECT description FROM vlans WHERE vlan_id = 121", "Staff VLAN"},
      {"phpIPAM VLAN's domain", [](PhpIpamPayloads& p, NetBoxPayloads&) { p.vlans[0]["domainId"] = "4"; },
       "SELECT r.external_id FROM vlans v JOIN external_refs r ON r.local_id = v.vlan_group_id AND r.source_name = "
       "'phpipam' AND r.external_type = 'vlan_group' WHERE v.vlan_id = 121",
       "4"},
      {"NetBox address's status",
       [](PhpIpamPayloads&, NetBoxPayloads& n) {
         n.ip_addresses[0]["status"] = {{"value", "reserved"}};
       },
       "SELECT status FROM ip_addresses WHERE discovered_by = 'netbox'", "reserved"},
      {"NetBox address's description",
       [](PhpIpamPayloads&, NetBoxPayloads& n) { n.ip_addresses[0]["description"] = "Edge gateway"; },
       "SELECT description FROM ip_addresses WHERE discovered_by = 'netbox'", "Edge gateway"},
      {"NetBox prefix's description",
       [](PhpIpamPayloads&, NetBoxPayloads& n) { n.prefixes[0]["description"] = "Office"; },
       "SELECT description FROM prefixes WHERE prefix_cidr = '10.20.1.0/24'", "Office"},
      {"NetBox VLAN's vid", [](PhpIpamPayloads&, NetBoxPayloads& n) { n.vlans[0]["vid"] = 130; },
       "SELECT vlan_id FROM vlans WHERE name = 'Users'", "130"},
      {"NetBox group's slug", [](PhpIpamPayloads&, NetBoxPayloads& n) { n.vlan_groups[0]["slug"] = "campus-a"; },
       "SELECT slug FROM vlan_groups WHERE name = 'Campus'", "campus-a"},
      {"NetBox prefix's text", [](PhpIpamPayloads&, NetBoxPayloads& n) { n.prefixes[0]["prefix"] = "10.20.2.0/24"; },
       "SELECT prefix_cidr FROM prefixes WHERE description = 'Office'", "10.20.2.0/24"},
      {"NetBox prefix's VRF",
       [](PhpIpamPayloads&, NetBoxPayloads& n) {
         n.prefixes[0]["vrf"] = {{"id", 5}, {"name", "green"}};
       },
       "SELECT vrf FROM prefixes WHERE prefix_cidr = '10.20.2.0/24'", "green"},
      {"NetBox address's text",
       [](PhpIpamPayloads&, NetBoxPayloads& n) { n.ip_addresses[0]["address"] = "10.20.1.2/24"; },
       "SELECT address_cidr FROM ip_addresses WHERE discovered_by = 'netbox'", "10.20.1.2/24"},
      {"NetBox address's VRF",
       [](PhpIpamPayloads&, NetBoxPayloads& n) {
         n.ip_addresses[0]["vrf"] = {{"id", 5}, {"name", "green"}};
       },
       "SELECT vrf FROM ip_addresses WHERE discovered_by = 'netbox'", "green"},
      {"NetBox VLAN's name", [](PhpIpamPayloads&, NetBoxPayloads& n) { n.vlans[0]["name"] = "Guests"; },
       "SELECT name FROM vlans WHERE vlan_id = 130", "Guests"},
      {"NetBox VLAN's group",
       [](PhpIpamPayloads&, NetBoxPayloads& n) {
         n.vlans[0]["group"] = {{"id", 2}};
       },
       "SELECT g.name FROM vlans v JOIN vlan_groups g ON g.id = v.vlan_group_id WHERE v.vlan_id = 130", "Branch"},
      {"NetBox group's name", [](PhpIpamPayloads&, NetBoxPayloads& n) { n.vlan_groups[0]["name"] = "Campus East"; },
       "SELECT slug FROM vlan_groups WHERE name = 'Campus East'", "campus-a"},
      {"NetBox group's description",
       [](PhpIpamPayloads&, NetBoxPayloads& n) { n.vlan_groups[0]["description"] = "East access"; },
       "SELECT description FROM vlan_groups WHERE slug = 'campus-a'", "East access"},
  };
  // The addresses start in a second subnet of their own VRF, so a change of the first subnet's VRF moves no address.
  auto php = php_campus();
  php.vrfs = {json{{"vrfId", "1"}, {"name", "blue"}}, json{{"vrfId", "2"}, {"name", "red"}}};
  php.subnets.push_back(json{{"id", "8"}, {"subnet", "10.40.0.0"}, {"mask", "24"}, {"vrfId", "2"}});
  for (auto& address : php.addresses) address["subnetId"] = "8";
  auto nb = campus();
  nb.vlan_groups.push_back(json{{"id", 2}, {"name", "Branch"}, {"slug", "branch"}});
  EXPECT_EQ(counts(phpipam(php)), "+8 ~0 !0 x0");
  EXPECT_EQ(counts(netbox(nb)), "+6 ~0 !0 x0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(php, nb);
    const bool on_phpipam = std::string_view(c.name).starts_with("phpIPAM");
    const auto sync = [&] { return on_phpipam ? phpipam(php) : netbox(nb); };
    EXPECT_EQ(counts(sync()), "+0 ~1 !0 x0");
    EXPECT_EQ(text(c.query), c.expected);
    EXPECT_EQ(counts(sync()), "+0 ~0 !0 x0");
  }
  // One object sent twice in one answer: the later copy meets the base the earlier one wrote, so both are taken
  // and the later copy's values stay.
  {
    auto twice = php;
    twice.addresses.push_back(twice.addresses[0]);
    twice.addresses[0]["description"] = "Twice A";
    twice.addresses.back()["description"] = "Twice B";
    EXPECT_EQ(counts(phpipam(twice)), "+0 ~2 !0 x0");
    EXPECT_EQ(text("SELECT description || ' ' || source_status FROM ip_addresses WHERE host_ip = '10.30.1.8'"),
              "Twice B synced");
    php.addresses[0]["description"] = "Twice B";
    EXPECT_EQ(counts(phpipam(php)), "+0 ~0 !0 x0");
    auto vlans = nb;
    vlans.vlans.push_back(vlans.vlans[0]);
    vlans.vlans[0]["description"] = "Twice A";
    vlans.vlans.back()["description"] = "Twice B";
    EXPECT_EQ(counts(netbox(vlans)), "+0 ~2 !0 x0");
    EXPECT_EQ(text("SELECT description || ' ' || source_status FROM vlans WHERE vlan_id = 130"), "Twice B synced");
    nb.vlans[0]["description"] = "Twice B";
    EXPECT_EQ(counts(netbox(nb)), "+0 ~0 !0 x0");
  }
  // An edit here is kept through a sync whose object did not change, and is no update.
  exec("UPDATE ip_addresses SET description = 'edited here' WHERE host_ip = '10.30.1.8'");
  EXPECT_EQ(counts(phpipam(php)), "+0 ~0 !0 x0");
  EXPECT_EQ(text("SELECT description || ' ' || source_status FROM ip_addresses WHERE host_ip = '10.30.1.8'"),
            "edited here synced");
}

// A description the server sent and now sends no value for (null, or the member left out) was cleared there: the
// records clear it too (empty, as NetBox sends a cleared one), unless it was edited here since, which is a conflict.
// One the server never sent leaves what was typed here. Each case syncs every kind of record of both sources with
// the description before, edits all of them here or not, syncs with the description after and compares them all.
TEST_F(SourceMergeTest, ADescriptionClearedAtTheServerIsClearedHereAndOneNeverSentIsKept) {
  const json kLeftOut = "(left out)";
  static constexpr const char* kNone = "(none)";  // the edit stores no description
  struct Case {
    const char* name;
    json before;
    json after;
    const char* edit;  // typed here between the syncs; none: no edit
    const char* records;
    const char* counts;
  };
  const std::vector<Case> cases{
      {"cleared (null)", "Old", nullptr, nullptr, "[] synced", "+0 ~4 !0 x0"},
      {"cleared (left out)", "Old", kLeftOut, nullptr, "[] synced", "+0 ~4 !0 x0"},
      {"cleared, edited here", "Old", nullptr, "Mine", "[Mine] conflict", "+0 ~4 !4 x0"},
      {"cleared, edited here to the same", "Old", kLeftOut, "", "[] synced", "+0 ~0 !0 x0"},
      {"cleared here (none) and there", "Old", nullptr, kNone, "[none] synced", "+0 ~0 !0 x0"},
      {"cleared here (none) and left out there", "Old", kLeftOut, kNone, "[none] synced", "+0 ~0 !0 x0"},
      {"never sent (null), typed here", nullptr, nullptr, "Mine", "[Mine] synced", "+0 ~0 !0 x0"},
      {"never sent (left out), typed here", kLeftOut, kLeftOut, "Mine", "[Mine] synced", "+0 ~0 !0 x0"},
      {"never sent, set at the server", nullptr, "New", nullptr, "[New] synced", "+0 ~4 !0 x0"},
      {"set at the server", "Old", "New", nullptr, "[New] synced", "+0 ~4 !0 x0"},
      {"unchanged", "Old", "Old", nullptr, "[Old] synced", "+0 ~0 !0 x0"},
      {"unchanged, edited here", "Old", "Old", "Mine", "[Mine] synced", "+0 ~0 !0 x0"},
  };
  const auto described = [&](json obj, const json& description) {
    if (description != kLeftOut) obj["description"] = description;
    return obj;
  };
  const auto php = [&](const json& d) {
    PhpIpamPayloads p;
    p.l2domains = {described({{"id", "1"}, {"name", "core"}}, d)};
    p.vlans = {described({{"vlanId", "3"}, {"domainId", "1"}, {"name", "Users"}, {"number", "120"}}, d)};
    p.subnets = {described({{"id", "7"}, {"subnet", "10.30.1.0"}, {"mask", "24"}}, d)};
    p.addresses = {described({{"id", "21"}, {"ip", "10.30.1.5"}, {"subnetId", "7"}, {"tag", "2"}}, d)};
    return p;
  };
  const auto nb = [&](const json& d) {
    NetBoxPayloads p;
    p.vlan_groups = {described({{"id", 1}, {"name", "Campus"}, {"slug", "campus"}}, d)};
    p.vlans = {described({{"id", 10}, {"vid", 120}, {"name", "Users"}, {"group", {{"id", 1}}}}, d)};
    p.prefixes = {described({{"id", 100}, {"prefix", "10.20.1.0/24"}}, d)};
    p.ip_addresses = {described({{"id", 1000}, {"address", "10.20.1.1/24"}, {"status", {{"value", "active"}}}}, d)};
    return p;
  };
  const std::vector<std::string> tables{"vlan_groups", "vlans", "prefixes", "ip_addresses"};
  for (const bool on_phpipam : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", on_phpipam ? "phpIPAM" : "NetBox", c.name));
      const auto sync = [&](const json& d) { return on_phpipam ? phpipam(php(d)) : netbox(nb(d)); };
      EXPECT_EQ(counts(sync(c.before)), "+4 ~0 !0 x0");
      if (c.edit) {
        const std::string value = c.edit == kNone ? "NULL" : fmt::format("'{}'", c.edit);
        for (const auto& table : tables) exec(fmt::format("UPDATE {} SET description = {}", table, value));
      }
      EXPECT_EQ(counts(sync(c.after)), c.counts);
      std::vector<std::string> records;
      for (const auto& table : tables) {
        records.push_back(
            text(fmt::format("SELECT '[' || ifnull(description, 'none') || '] ' || source_status FROM {}", table)));
      }
      EXPECT_EQ(records, std::vector<std::string>(tables.size(), c.records));
      // Sent again as it was, nothing changes.
      EXPECT_EQ(counts(sync(c.after)), "+0 ~0 !0 x0");
      exec(
          "DELETE FROM vlan_groups; DELETE FROM vlans; DELETE FROM prefixes; DELETE FROM ip_addresses; "
          "DELETE FROM external_refs;");
    }
  }
}

// A re-sync that brings nothing new changes no more rows than one over unedited records (each record only marked
// seen), also once records of every kind were edited here: the bases that keep those edits are not written again,
// and they still hold the values last agreed with the server.
TEST_F(SourceMergeTest, AnUnchangedResyncRewritesNoBaseOfRecordsEditedHere) {
  const std::vector<std::pair<const char*, std::function<Result<SyncTotals>(IpamDatabase&)>>> sources{
      {"phpIPAM", [](IpamDatabase& db) { return apply_phpipam_payloads(db, php_campus(), {}); }},
      {"NetBox", [](IpamDatabase& db) { return apply_netbox_payloads(db, campus(), {}); }},
  };
  // The rows one sync changes, on the store's own connection.
  const auto rows_changed = [&](const auto& sync) {
    auto db = store();
    const auto before = sqlite3_total_changes64(db.raw().handle());
    auto totals = sync(db);
    EXPECT_TRUE(totals && counts(*totals) == "+0 ~0 !0 x0") << (totals ? counts(*totals) : totals.error().message);
    return sqlite3_total_changes64(db.raw().handle()) - before;
  };
  std::vector<std::int64_t> unedited;
  for (const auto& [name, sync] : sources) {
    SCOPED_TRACE(name);
    auto db = store();
    ASSERT_TRUE(sync(db));
    unedited.push_back(rows_changed(sync));
    EXPECT_GT(unedited.back(), 0);
  }
  exec("UPDATE ip_addresses SET description = 'edited here'");
  exec("UPDATE prefixes SET description = 'edited here'");
  exec("UPDATE vlans SET name = name || ' here'");
  exec("UPDATE vlan_groups SET name = name || ' here'");
  for (std::size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i].first);
    (void)rows_changed(sources[i].second);  // keeps each edit, writing the bases that say so
    EXPECT_EQ(rows_changed(sources[i].second), unedited[i]);
  }
  EXPECT_EQ(text("SELECT count(*) FROM ip_addresses WHERE description = 'edited here' AND source_status = 'synced'"),
            "3");
  EXPECT_EQ(binding("phpipam", "ip_address", "21", "fingerprint"),
            R"({"address":"10.30.1.5/32","description":"sw1","status":"2"})");
  EXPECT_EQ(binding("phpipam", "prefix", "7", "fingerprint"), R"({"prefix":"10.30.1.0/24","description":"Users LAN"})");
  EXPECT_EQ(binding("netbox", "vlan_group", "1", "fingerprint"),
            R"({"name":"Campus","slug":"campus","description":"Campus access"})");
}

TEST_F(SourceMergeTest, PhpIpamVlanFollowsItsDomainAndFieldsFailAlone) {
  phpipam(php_campus());
  // The VLAN moves to domain 4, which is bound: nothing was edited here, so it takes the new group.
  auto moved = php_campus();
  moved.vlans[0]["domainId"] = "4";
  auto totals = phpipam(std::move(moved));
  EXPECT_EQ(counts(totals), "+0 ~1 !0 x0");
  EXPECT_EQ(text("SELECT source_status || ' ' || vlan_group_id FROM vlans WHERE name = 'Users'"),
            "synced " + binding("phpipam", "vlan_group", "4"));

  PhpIpamPayloads bad;
  bad.l2domains = {json{{"name", "nameless"}}};
  bad.vlans = {json{{"id", "30"}, {"number", "ten"}}, json{{"name", "x"}}};
  for (const json& mask : {json("300"), json("-1"), json(" 16"), json(nullptr)}) {
    bad.subnets.push_back(json{{"id", "40"}, {"subnet", "10.1.0.0"}, {"mask", mask}});
  }
  bad.subnets.push_back(json{{"id", "41"}, {"mask", "16"}});
  bad.subnets.push_back(json{{"id", "42"}, {"subnet", "10.1.0.0"}, {"mask", 16}});
  bad.addresses = {json{{"id", "50"}}, json{{"ip", "10.1.1.1"}}};
  totals = phpipam(std::move(bad));
  EXPECT_EQ(counts(totals), "+1 ~0 !0 x10");
  EXPECT_EQ(texts(totals.messages), (std::vector<std::string>{
                                        "phpIPAM VLAN 组处理失败: 缺少 id",
                                        "phpIPAM VLAN 处理失败: 缺少 VLAN 编号",
                                        "phpIPAM VLAN 处理失败: 缺少 id",
                                        "phpIPAM 前缀处理失败: 缺少 mask",
                                        "phpIPAM 前缀处理失败: 缺少 mask",
                                        "phpIPAM 前缀处理失败: 缺少 mask",
                                        "phpIPAM 前缀处理失败: 缺少 mask",
                                        "phpIPAM 前缀处理失败: 缺少 subnet",
                                        "phpIPAM IP 处理失败: 缺少 ip",
                                        "phpIPAM IP 处理失败: 缺少 id",
                                        "phpIPAM 已不再有 7 个已绑定的对象：对应本地记录已标记为远端已删除",
                                        "phpIPAM 同步完成（范围同步依赖外部系统能力，v1.0.4 暂不自动导入范围）",
                                    }));
  EXPECT_EQ(
      kinds(totals.messages),
      "ipam.objectFailed.vlanGroup(reason: ipam.missingField) | "
      "ipam.objectFailed.vlan(reason: ipam.missingVlanNumber) | ipam.objectFailed.vlan(reason: ipam.missingField) | "
      "ipam.objectFailed.prefix(reason: ipam.missingField) | ipam.objectFailed.prefix(reason: ipam.missingField) | "
      "ipam.objectFailed.prefix(reason: ipam.missingField) | ipam.objectFailed.prefix(reason: ipam.missingField) | "
      "ipam.objectFailed.prefix(reason: ipam.missingField) | ipam.objectFailed.ip(reason: ipam.missingField) | "
      "ipam.objectFailed.ip(reason: ipam.missingField) | ipam.remoteGone | ipam.phpipamDone");
  EXPECT_EQ(text("SELECT prefix_cidr FROM prefixes WHERE prefix_cidr LIKE '10.1.%'"), "10.1.0.0/16");
}

}  // namespace
}  // namespace kalvenor::ipam::test
