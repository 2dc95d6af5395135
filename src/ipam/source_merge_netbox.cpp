// Merging NetBox's collections once every page is read, each prefix and address in its VRF.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ipam/source_merge.hpp"

namespace kalvenor::ipam {

using detail::AddressValues;
using detail::GroupValues;
using detail::in_transaction;
using detail::Merge;
using detail::merge_address;
using detail::merge_group;
using detail::merge_prefix;
using detail::merge_vlan;
using detail::outcome;
using detail::Pass;
using detail::PassOutcome;
using detail::required;
using detail::sent_or_cleared;
using detail::VlanValues;

namespace {

Result<void> netbox_group(Merge& m, const json& obj) {
  auto id = required(remote_value_id(obj), "id");
  if (!id) return std::unexpected(id.error());
  auto description = sent_or_cleared(m, "vlan_group", *id, obj, member_string(obj, "description"), {"description"});
  if (!description) return std::unexpected(description.error());
  // A group sent without a name is stored without one; the page words it in the reader's language.
  GroupValues g{*id, member_string(obj, "name").value_or(""), member_string(obj, "slug"), std::move(*description),
                true};
  return merge_group(m, g, obj, [&] {
    return error_with_cause(error_kind("ipam.object.netboxGroup"), {{"name", g.name}, {"id", g.external_id}}, "scope",
                            netbox_group_scope(obj));
  });
}

std::optional<std::string> vlan_group_ref(const json& vlan) {
  if (!vlan.is_object()) return std::nullopt;
  auto group = vlan.find("group");
  if (group == vlan.end() || group->is_null()) return std::nullopt;
  return group->is_object() ? member_string(*group, "id") : as_string(*group);
}

Result<void> netbox_vlan(Merge& m, const json& obj) {
  auto id = required(remote_value_id(obj), "id");
  if (!id) return std::unexpected(id.error());
  const json* vid = obj.is_object() && obj.contains("vid") ? &obj["vid"] : nullptr;
  if (!vid || !vid->is_number_integer() ||
      (vid->is_number_unsigned() && vid->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
    return fail(error_kind("ipam.missingField"), {{"field", "VLAN ID"}});
  }
  VlanValues v;
  v.external_id = *id;
  v.number = vid->get<std::int64_t>();
  v.name = member_string(obj, "name").value_or(fmt::format("VLAN {}", v.number));
  auto description = sent_or_cleared(m, "vlan", *id, obj, member_string(obj, "description"), {"description"});
  if (!description) return std::unexpected(description.error());
  v.description = std::move(*description);
  if (auto group_ref = vlan_group_ref(obj)) v.group_id = m.binding("vlan_group", *group_ref);
  return merge_vlan(m, v, obj, [&] {
    return error_with_cause(error_kind("ipam.object.netboxVlan"),
                            {{"vid", std::to_string(v.number)}, {"name", v.name}, {"id", v.external_id}}, "scope",
                            netbox_vlan_scope(obj));
  });
}

// Each object's key (its `member` normalised by `key_of`, or why it has none), worked out once as the collection's
// pages arrive and kept for its merge.
class ObjectKeys {
 public:
  ObjectKeys(Result<std::string> (*key_of)(std::string_view), const char* member) : key_of_(key_of), member_(member) {}

  // Takes in the objects from `first` on.
  void add(const std::vector<json>& objects, std::size_t first) {
    keys_.reserve(objects.size());
    for (std::size_t i = first; i < objects.size(); ++i) {
      auto text = member_string(objects[i], member_);
      keys_.push_back(text ? key_of_(*text) : fail(error_kind("ipam.missingField"), {{"field", std::string(member_)}}));
    }
  }

  const Result<std::string>& key(std::size_t index) const { return keys_[index]; }

 private:
  Result<std::string> (*key_of_)(std::string_view);
  const char* member_;
  std::vector<Result<std::string>> keys_;  // by object index
};

Result<void> netbox_prefix(Merge& m, const ObjectKeys& keys, std::size_t index, const json& obj) {
  auto id = required(remote_value_id(obj), "id");
  if (!id) return std::unexpected(id.error());
  const auto& prefix = keys.key(index);
  if (!prefix) return std::unexpected(prefix.error());
  auto description = sent_or_cleared(m, "prefix", *id, obj, member_string(obj, "description"), {"description"});
  if (!description) return std::unexpected(description.error());
  return merge_prefix(m, {*id, *prefix, netbox_vrf_name(obj), std::move(*description)}, obj, [&] {
    return make_error(error_kind("ipam.object.netboxPrefix"),
                      {{"prefix", *prefix}, {"id", *id}, {"vrf", netbox_vrf(obj).name}});
  });
}

Result<void> netbox_address(Merge& m, const ObjectKeys& keys, std::size_t index, const json& obj) {
  auto id = required(remote_value_id(obj), "id");
  if (!id) return std::unexpected(id.error());
  const auto& address = keys.key(index);
  if (!address) return std::unexpected(address.error());
  auto host = extract_host_ip(*address);
  if (!host) return std::unexpected(host.error());
  auto description = sent_or_cleared(m, "ip_address", *id, obj, member_string(obj, "description"), {"description"});
  if (!description) return std::unexpected(description.error());
  AddressValues a{*id,
                  *address,
                  *host,
                  std::move(*description),
                  std::nullopt,
                  m.device_for(*host),
                  "netbox",
                  true,
                  netbox_vrf_name(obj)};
  if (auto it = obj.find("status"); it != obj.end()) a.status = netbox_status_value(*it);
  return merge_address(m, a, obj, [&] {
    return make_error(error_kind("ipam.object.netboxIp"),
                      {{"address", a.address}, {"id", a.external_id}, {"vrf", netbox_vrf(obj).name}});
  });
}

// One object of a collection, the `index`th, in its collection's way; `text` is its stored text, empty where none
// was made beforehand.
void merge_netbox_object(Merge& m, NetBoxCollectionKind kind, const json& obj, std::string_view text, std::size_t index,
                         const ObjectKeys& prefix_keys, const ObjectKeys& address_keys) {
  switch (kind) {
    case NetBoxCollectionKind::VlanGroups:
      m.object(
          error_kind("ipam.objectFailed.vlanGroup"), "NetBox", [&] { return netbox_group(m, obj); }, text);
      break;
    case NetBoxCollectionKind::Vlans:
      m.object(
          error_kind("ipam.objectFailed.vlan"), "NetBox", [&] { return netbox_vlan(m, obj); }, text);
      break;
    case NetBoxCollectionKind::Prefixes:
      m.object(
          error_kind("ipam.objectFailed.prefix"), "NetBox", [&] { return netbox_prefix(m, prefix_keys, index, obj); },
          text);
      break;
    case NetBoxCollectionKind::IpAddresses:
      m.object(
          error_kind("ipam.objectFailed.ip"), "NetBox", [&] { return netbox_address(m, address_keys, index, obj); },
          text);
      break;
  }
}

}  // namespace

Result<SyncTotals> apply_netbox_pages(IpamDatabase& db, const NetBoxPages& next, const DeviceMap& devices) {
  // Every page is read before the merge's transaction begins: a slow server then holds no write lock that another
  // IPAM write would wait on (and fail after SQLite's busy wait), and a failed read stores nothing. What the merge
  // needs of the whole collections (each object's id and key) is taken as the pages arrive; an object whose stored
  // text was made beforehand is then kept as that text alone (null here) and parsed again only as it is merged, so
  // a large import holds its pages as text rather than parsed.
  NetBoxPayloads received;
  std::array<std::vector<std::string>, 4> texts;               // their stored texts, by collection kind and index
  std::array<std::vector<std::optional<std::string>>, 4> ids;  // their remote ids, by kind and index
  std::array<std::vector<std::string>, 4> vrfs;  // each prefix's and address's VRF name, by kind and index
  std::set<NetBoxCollectionKind> unsure;         // the collections that moved while they were read
  ObjectKeys prefix_keys(normalize_cidr, "prefix");
  ObjectKeys address_keys(normalize_host_cidr, "address");
  const auto kind_index = [](NetBoxCollectionKind kind) { return static_cast<std::size_t>(kind); };
  bool read_all = false;
  const auto read_pages = [&](Pass) -> Result<void> {
    if (read_all) return {};
    while (true) {
      auto page = next();
      if (!page) return std::unexpected(page.error());
      if (!*page) break;
      const NetBoxCollectionKind kind = (*page)->kind;
      if ((*page)->moved) unsure.insert(kind);
      auto& into = netbox_collection(received, kind);
      const std::size_t first = into.size();
      into.insert(into.end(), std::make_move_iterator((*page)->objects.begin()),
                  std::make_move_iterator((*page)->objects.end()));
      auto& made = texts[kind_index(kind)];
      const bool texts_made = (*page)->texts.size() == into.size() - first;
      if (texts_made) {
        made.insert(made.end(), std::make_move_iterator((*page)->texts.begin()),
                    std::make_move_iterator((*page)->texts.end()));
      } else {
        made.resize(into.size());
      }
      auto& page_ids = ids[kind_index(kind)];
      for (std::size_t i = first; i < into.size(); ++i) page_ids.push_back(remote_value_id(into[i]));
      const auto keyed = [&](ObjectKeys& keys) {
        keys.add(into, first);
        auto& names = vrfs[kind_index(kind)];
        for (std::size_t i = first; i < into.size(); ++i) names.push_back(netbox_vrf_name(into[i]));
      };
      if (kind == NetBoxCollectionKind::Prefixes) keyed(prefix_keys);
      if (kind == NetBoxCollectionKind::IpAddresses) keyed(address_keys);
      if (texts_made) {
        // Freed on a task of their own, off the reader's way.
        std::vector<json> parsed;
        parsed.reserve(into.size() - first);
        for (std::size_t i = first; i < into.size(); ++i) parsed.push_back(std::exchange(into[i], nullptr));
        detail::free_later(std::move(parsed));
      }
    }
    read_all = true;
    return {};
  };
  auto totals = in_transaction(db, "netbox", Pass::Whole, read_pages, [&](Pass pass) -> Result<PassOutcome> {
    Merge m(db, "netbox", devices, pass == Pass::Careful);
    if (auto loaded = m.load_bindings(); !loaded) return std::unexpected(loaded.error());
    // Every prefix's and address's key, told only once a renumbering asks for them (most syncs have none).
    m.incoming_when_asked([&] {
      const std::tuple<const char*, NetBoxCollectionKind, const ObjectKeys&> keyed[] = {
          {"prefix", NetBoxCollectionKind::Prefixes, prefix_keys},
          {"ip_address", NetBoxCollectionKind::IpAddresses, address_keys}};
      for (const auto& [type, kind, keys] : keyed) {
        const auto& kind_ids = ids[kind_index(kind)];
        const auto& names = vrfs[kind_index(kind)];
        for (std::size_t i = 0; i < kind_ids.size(); ++i) {
          if (kind_ids[i] && keys.key(i)) m.incoming(type, *kind_ids[i], Merge::vrf_key(*keys.key(i), names[i]));
        }
      }
    });
    for (const auto kind : {NetBoxCollectionKind::VlanGroups, NetBoxCollectionKind::Vlans,
                            NetBoxCollectionKind::Prefixes, NetBoxCollectionKind::IpAddresses}) {
      const auto& objects = netbox_collection(received, kind);
      const auto& made = texts[kind_index(kind)];
      for (std::size_t i = 0; i < objects.size(); ++i) {
        if (!objects[i].is_null() || made[i].empty()) {
          merge_netbox_object(m, kind, objects[i], made[i], i, prefix_keys, address_keys);
          continue;
        }
        const json parsed = parse_stored_json(made[i]);
        merge_netbox_object(m, kind, parsed, made[i], i, prefix_keys, address_keys);
      }
    }
    // Every remote id received; a collection that moved while it was read tells no deletion.
    Merge::Present present;
    const std::pair<const char*, NetBoxCollectionKind> lists[] = {{"vlan_group", NetBoxCollectionKind::VlanGroups},
                                                                  {"vlan", NetBoxCollectionKind::Vlans},
                                                                  {"prefix", NetBoxCollectionKind::Prefixes},
                                                                  {"ip_address", NetBoxCollectionKind::IpAddresses}};
    for (const auto& [type, kind] : lists) {
      if (unsure.contains(kind)) continue;
      for (const auto& id : ids[kind_index(kind)]) {
        if (id) present[type].insert(*id);
      }
    }
    if (auto settled = m.settle_gone("NetBox", present); !settled) return std::unexpected(settled.error());
    m.message(make_error(error_kind("ipam.netboxFetched"), {{"count", std::to_string(received.ip_addresses.size())}}));
    m.message(make_error(error_kind("ipam.netboxDone"), {}));
    return outcome(m.finish());
  });
  detail::free_later(std::pair(std::move(received), std::move(texts)));
  return totals;
}

Result<SyncTotals> apply_netbox_payloads(IpamDatabase& db, NetBoxPayloads payloads, const DeviceMap& devices) {
  std::optional<NetBoxPayloads> pending(std::move(payloads));
  return apply_netbox_pages(
      db,
      [&]() -> Result<std::optional<NetBoxPage>> {
        // The whole payload as one page per collection, in order.
        for (const auto kind : {NetBoxCollectionKind::VlanGroups, NetBoxCollectionKind::Vlans,
                                NetBoxCollectionKind::Prefixes, NetBoxCollectionKind::IpAddresses}) {
          auto& objects = netbox_collection(*pending, kind);
          if (!objects.empty())
            return std::optional<NetBoxPage>(NetBoxPage{kind, std::exchange(objects, {}), false, {}});
        }
        return std::optional<NetBoxPage>();
      },
      devices);
}

}  // namespace kalvenor::ipam
