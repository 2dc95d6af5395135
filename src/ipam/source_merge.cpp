// The three ways of one remote object into its local record, for each kind of record the sources bring.
#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "ipam/source_merge.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::ipam::detail {

namespace {

// An update that counts only when it changes a stored value: `sets` are its column = expression pairs, ?1 is the
// id and `now` the time. `same` finds the row where its stored values are the new ones already, and writes
// nothing (the merge's sighting says it was seen, see last_seen_column); only where they are not does `change`
// write them, with `last_seen_at` and `updated_at`. A record the server left as it was costs one read, and a
// change a unique key refuses has written nothing.
struct Set {
  std::string_view column;
  std::string_view value;
};

struct ChangingUpdate {
  std::string same;
  std::string change;
  std::string agreed;  // `same` for a bound record that also holds its base's values (see seen_as_agreed)
};

// `type` and `base_param` (the first of the three parameters after the others, naming the binding) for a bound
// update: its `same` as `agreed` too.
ChangingUpdate changing_update(std::string_view table, std::initializer_list<Set> sets, std::string_view now,
                               std::string_view type = {}, int base_param = 0) {
  std::string assign;
  std::string same;
  for (const auto& set : sets) {
    assign += fmt::format("{}{} = {}", assign.empty() ? "" : ", ", set.column, set.value);
    same += fmt::format("{}{} IS {}", same.empty() ? "" : " AND ", set.column, set.value);
  }
  // `same` answers `now` only so that it takes every parameter `change` does.
  ChangingUpdate made{
      fmt::format("SELECT {} FROM {} WHERE id = ?1 AND {}", now, table, same),
      fmt::format("UPDATE {} SET {}, last_seen_at = {}, updated_at = {} WHERE id = ?1", table, assign, now, now),
      {}};
  if (base_param > 0) made.agreed = fmt::format("{} AND {}", made.same, Merge::holds_base(type, 1, base_param));
  return made;
}

constexpr std::string_view kSynced = "synced";

// A row of `same` or `agreed` was found.
constexpr auto kFound = [](const sqlite::Statement&) { return true; };

// A bound record that holds its base's values (no field of it is an edit here, see Merge::agreed) and the
// server's already, "synced", is found so by one read and left unwritten. `args` are the bound update's for such a
// record; answers whether it was, else the bound way runs in full.
template <class... Args>
Result<bool> seen_as_agreed(Merge& m, std::string_view type, const std::string& external_id, const ChangingUpdate& sql,
                            const Args&... args) {
  auto found = m.db().read_row_cached(sql.agreed, kFound, args..., m.source(), type, external_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  (void)m.agreed();
  return true;
}

// Runs a changing update with its parameters (both statements take the same): whether it changed the row, none
// when there is no such row.
template <class... Args>
Result<std::optional<bool>> update(IpamDatabase& db, const ChangingUpdate& sql, const Args&... args) {
  auto found = db.read_row_cached(sql.same, kFound, args...);
  if (!found) return std::unexpected(found.error());
  if (*found) return std::optional<bool>(false);
  auto changed = db.execute_cached(sql.change, args...);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::optional<bool>();
  return std::optional<bool>(true);
}

// How an object without a binding finds its record: by asking for its natural key first and inserting when there
// is none, or, where the natural key is a unique column, by inserting unless the key is taken and only then
// asking for it (most such objects are new, so most need one statement instead of two).
enum class Unbound { LookUpFirst, InsertFirst };

// The three ways of one object. `bound(local id, now)` updates the bound record and answers the way taken (a
// conflict, a change or none); `natural_sql` with `key...` finds a local record with the same natural key, which
// `adopt(id, now)` updates; otherwise `insert(new id, now)` adds one, answering whether it did (an insert-first
// one adds nothing when the key is taken). A record another remote object owns in this run is left as it is and
// only bound, with the line of `label()` (this object, named with its id and scope). Then the binding is written.
template <class Bound, class Adopt, class Insert, class Label, class... Key>
Result<void> take_way(Merge& m, std::string_view type, const std::string& external_id, const json& raw, Bound bound,
                      Unbound order, std::string_view natural_sql, Adopt adopt, Insert insert, Label label,
                      const Key&... key) {
  const auto binding = m.binding(type, external_id);
  const std::string now = store_time();
  std::string local_id;
  Way way = Way::Inserted;
  // Whether another remote object owns `local_id`; then this one is folded into it.
  auto folded = [&]() {
    auto owner = m.claim(type, local_id, external_id);
    if (!owner) return false;
    way = Way::Folded;
    m.message(error_with_cause(error_kind("ipam.foldedOnSync"), {{"owner", *owner}}, "object", label()));
    return true;
  };
  if (binding) {
    local_id = *binding;
    if (!folded()) {
      auto taken = bound(local_id, now);
      if (!taken) return std::unexpected(taken.error());
      way = *taken;
    }
  } else {
    std::optional<std::string> found;
    auto look_up = [&]() -> Result<void> {
      auto natural = m.natural(natural_sql, key...);
      if (!natural) return std::unexpected(natural.error());
      found = std::move(*natural);
      return {};
    };
    if (order == Unbound::LookUpFirst) {
      if (auto looked = look_up(); !looked) return looked;
    }
    if (!found) {
      local_id = new_id();
      auto inserted = insert(local_id, now);
      if (!inserted) return std::unexpected(inserted.error());
      if (*inserted) {
        (void)m.claim(type, local_id, external_id);
      } else {
        if (auto looked = look_up(); !looked) return looked;
        if (!found) return fail(error_kind("ipam.naturalKeyLost"));
      }
    }
    if (found) {
      local_id = std::move(*found);
      if (!folded()) {
        auto taken = adopt(local_id, now);
        if (!taken) return std::unexpected(taken.error());
        way = *taken;
      }
    }
  }
  return m.bind(way, binding.has_value(), type, external_id, local_id, raw, now);
}

// Runs an insert, answering whether it added the row.
template <class... Args>
Result<bool> inserted(IpamDatabase& db, std::string_view sql, const Args&... args) {
  auto changed = db.execute_cached(sql, args...);
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

// The way a bound update counts once it ran. An update that finds no row still counts (a bound prefix is not
// loaded first).
Result<Way> bound_way(const Result<std::optional<bool>>& changed, bool conflict) {
  if (!changed) return std::unexpected(changed.error());
  if (*changed && !**changed) return Way::Unchanged;
  return conflict ? Way::BoundConflict : Way::Bound;
}

Result<Way> adopted_way(const Result<std::optional<bool>>& changed) {
  if (!changed) return std::unexpected(changed.error());
  return *changed && !**changed ? Way::Unchanged : Way::Adopted;
}

// Whether a store's failure is SQLite's refusal of a key another row holds (a unique or primary key).
bool is_key_taken(const Error& error) {
  return std::ranges::any_of(error.causes, [](const ErrorCause& cause) {
    return cause.place == "reason" && cause.error.kind == error_kind("sqlite.unique").code;
  });
}

// A bound update that takes a key another record holds: when that record moves away in this run (renumbering at
// the server), it is moved aside and the update runs again.
template <class Update, class... Args>
Result<std::optional<bool>> taking_key(Merge& m, std::string_view type, std::string_view table, std::string_view column,
                                       const std::string& key, Update update, std::string_view holder_sql,
                                       const Args&... holder_args) {
  auto changed = update();
  if (changed || !is_key_taken(changed.error())) return changed;
  auto moved = m.move_aside(type, table, column, key, holder_sql, holder_args...);
  if (!moved) return std::unexpected(moved.error());
  return *moved ? update() : changed;
}

}  // namespace

json or_null(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

Result<std::optional<std::string>> sent_or_cleared(Merge& m, std::string_view type, const std::string& external_id,
                                                   const json& raw, std::optional<std::string> value,
                                                   std::initializer_list<std::string_view> members) {
  if (value || !m.binding(type, external_id)) return value;
  // The binding's stored copy is the object as the last sync met it: this run refreshes it only after the record.
  // One statement per record type, asked for both members (?4, ?5). While a conflict over the clear stands the
  // stored copy is not refreshed, so the conflict stays until someone settles it.
  static const auto cleared_sql = [](std::string_view table) {
    return fmt::format(
        "SELECT t.description IS NULL FROM external_refs r JOIN {} t ON t.id = r.local_id WHERE r.source_name = ?1"
        " AND r.external_type = ?2 AND r.external_id = ?3 AND r.raw_payload IS NOT ?6 AND json_valid(r.raw_payload)"
        " AND (ifnull(json_type(r.raw_payload, ?4), 'null') <> 'null'"
        " OR ifnull(json_type(r.raw_payload, ?5), 'null') <> 'null')",
        table);
  };
  static const std::string group = cleared_sql("vlan_groups");
  static const std::string vlan = cleared_sql("vlans");
  static const std::string prefix = cleared_sql("prefixes");
  static const std::string address = cleared_sql("ip_addresses");
  const std::string& sql = type == "vlan_group" ? group : type == "vlan" ? vlan : type == "prefix" ? prefix : address;
  std::vector<std::string> paths;
  for (const auto member : members) paths.push_back(fmt::format("$.\"{}\"", member));
  if (paths.empty()) return value;
  // An object sent as it was last seen cleared nothing: its stored copy is only compared, never parsed.
  auto cleared = m.natural(sql, m.source(), type, external_id, paths.front(), paths.back(), m.text_of(raw));
  if (!cleared) return std::unexpected(cleared.error());
  // A record without a description here agrees with the clear (none and empty are one, as write-back has them), so
  // it stays as it is.
  if (*cleared) return *cleared == "1" ? value : std::optional<std::string>(std::string());
  return value;
}

// A bound prefix meets the server's field by field (see Merge::meet); adopted or inserted it is "synced". The VRF is
// the server's: it is part of the key, which a bound record follows. A binding whose record is gone still counts
// its update. An unbound object's spelling of a block a record of the VRF holds is read as that record's text, so
// the object binds to it and leaves its text as it is, instead of adding a second record of the block.
Result<void> merge_prefix(Merge& m, const PrefixValues& given, const json& raw, const Label& label) {
  static constexpr std::string_view kByKey = "SELECT id FROM prefixes WHERE prefix_cidr = ?1 AND vrf = ?2";
  auto held = m.db().prefix_holding_block(given.prefix, given.vrf);
  if (!held) return std::unexpected(held.error());
  PrefixValues p = given;
  if (*held) p.prefix = (*held)->prefix_cidr;
  auto family = ip_family_for_cidr(p.prefix);
  if (!family) return std::unexpected(family.error());
  const std::int64_t fam = *family;
  return take_way(
      m, "prefix", p.external_id, raw,
      [&](const std::string& id, const std::string& now) -> Result<Way> {
        static const ChangingUpdate sql = changing_update("prefixes",
                                                          {{"prefix_cidr", "?2"},
                                                           {"family", "?3"},
                                                           {"description", "COALESCE(?4, description)"},
                                                           {"source_status", "?6"},
                                                           {"vrf", "?7"}},
                                                          "?5", "prefix", 8);
        // A bound object is met with its own record, never a sibling spelling: the server's spelling of the block
        // last agreed on is no change there, so an edit of the record within its block is met as an edit here.
        std::string there = given.prefix;
        if (!*held || (*held)->id != id || (*held)->prefix_cidr != given.prefix) {
          const json base = m.base("prefix", p.external_id);
          const auto was = base.is_object() ? base.find("prefix") : base.end();
          const auto given_block = prefix_block(given.prefix);
          if (was != base.end() && was->is_string()) {
            const auto base_block = prefix_block(was->get<std::string>());
            if (given_block && base_block && *base_block == *given_block) there = was->get<std::string>();
          } else if (*held && (*held)->id == id) {
            there = (*held)->prefix_cidr;
          }
        }
        auto seen = seen_as_agreed(m, "prefix", p.external_id, sql, id, there, fam, p.description, now, kSynced, p.vrf);
        if (!seen) return std::unexpected(seen.error());
        if (*seen) return Way::Unchanged;
        static const std::string read =
            fmt::format("SELECT prefix_cidr, description, source_status, {} FROM prefixes WHERE id = ?1",
                        Merge::agrees_with_base("prefix"));
        auto local = m.db().read_row_cached(
            read,
            [](const sqlite::Statement& s) {
              return std::tuple(s.text(0), s.optional_text(1), s.text(2), s.int64(3) != 0);
            },
            id, m.source(), "prefix", p.external_id);
        if (!local) return std::unexpected(local.error());
        Merge::Met met;
        std::string key = there;
        std::optional<std::string> text = p.description;
        if (*local) {
          const auto& [moved_prefix, here_description, current, agrees] = **local;
          const std::string here_prefix = Merge::unmoved(moved_prefix);
          met = agrees ? m.agreed()
                       : m.meet(m.base("prefix", p.external_id),
                                {{"prefix", here_prefix}, {"description", or_null(here_description)}},
                                {{"prefix", there},
                                 {"description", or_null(p.description ? p.description : here_description)}});
          if (met.keeps("prefix")) key = here_prefix;
          if (met.keeps("description")) text = here_description;
        }
        // A record moved onto a block another record of the VRF holds under another text meets that record as its
        // exact text meets the unique key: refused, unless the holder's object moves it away in this run. A record
        // that keeps its block is never refused for a sibling spelling an older file holds beside it.
        if (*local) {
          const auto from = prefix_block(Merge::unmoved(std::get<0>(**local)));
          const auto to = prefix_block(key);
          if (!from || !to || *from != *to) {
            auto holder = m.db().prefix_holding_block(key, p.vrf, id);
            if (!holder) return std::unexpected(holder.error());
            if (*holder && (*holder)->prefix_cidr != key) {
              const std::string held = (*holder)->prefix_cidr;
              auto moved =
                  m.move_aside("prefix", "prefixes", "prefix_cidr", Merge::vrf_key(held, p.vrf), kByKey, held, p.vrf);
              if (!moved) return std::unexpected(moved.error());
              if (!*moved) return std::unexpected(prefix_block_taken(**holder, p.vrf));
            }
          }
        }
        const std::string state = *local ? met.status(std::get<2>(**local)) : "synced";
        return bound_way(
            taking_key(
                m, "prefix", "prefixes", "prefix_cidr", Merge::vrf_key(key, p.vrf),
                [&] { return update(m.db(), sql, id, key, fam, text, now, state, p.vrf); }, kByKey, key, p.vrf),
            met.conflict);
      },
      Unbound::InsertFirst, kByKey,
      [&](const std::string& id, const std::string& now) {
        static const ChangingUpdate sql = changing_update(
            "prefixes", {{"description", "COALESCE(?2, description)"}, {"source_status", "'synced'"}}, "?3");
        return adopted_way(update(m.db(), sql, id, p.description, now));
      },
      [&](const std::string& id, const std::string& now) {
        return inserted(m.db(),
                        "INSERT INTO prefixes (id, prefix_cidr, family, description, source_status, review_status,"
                        " last_seen_at, created_at, updated_at, vrf)"
                        " VALUES (?1, ?2, ?3, ?4, 'synced', 'approved', ?5, ?5, ?5, ?6)"
                        " ON CONFLICT (prefix_cidr, vrf) DO NOTHING",
                        id, p.prefix, fam, p.description, now, p.vrf);
      },
      label, p.prefix, p.vrf);
}

Result<void> merge_vlan(Merge& m, const VlanValues& v, const json& raw, const Label& label) {
  return take_way(
      m, "vlan", v.external_id, raw,
      [&](const std::string& id, const std::string& now) -> Result<Way> {
        static const ChangingUpdate sql = changing_update("vlans",
                                                          {{"vlan_id", "?2"},
                                                           {"name", "?3"},
                                                           {"vlan_group_id", "?4"},
                                                           {"description", "COALESCE(?5, description)"},
                                                           {"source_status", "?6"}},
                                                          "?7", "vlan", 8);
        auto seen = seen_as_agreed(m, "vlan", v.external_id, sql, id, v.number, v.name, v.group_id, v.description,
                                   kSynced, now);
        if (!seen) return std::unexpected(seen.error());
        if (*seen) return Way::Unchanged;
        static const std::string read =
            fmt::format("SELECT vlan_id, name, vlan_group_id, description, source_status, {} FROM vlans WHERE id = ?1",
                        Merge::agrees_with_base("vlan"));
        auto local = m.db().read_row_cached(
            read,
            [](const sqlite::Statement& s) {
              return std::tuple(s.int64(0), s.text(1), s.optional_text(2), s.optional_text(3), s.text(4),
                                s.int64(5) != 0);
            },
            id, m.source(), "vlan", v.external_id);
        if (!local) return std::unexpected(local.error());
        if (!*local) return fail(error_kind("ipam.boundVlanGone"));
        const auto& [number, name, group_id, here_description, current, agrees] = **local;
        // The group link is met by the group record it names, so a group renamed since is no edit of the link.
        json base = agrees ? json(nullptr) : m.base("vlan", v.external_id);
        if (base.is_object()) base.erase("vlan_group_name");
        const auto met = agrees ? m.agreed()
                                : m.meet(base,
                                         {{"vlan_id", number},
                                          {"name", name},
                                          {"vlan_group_id", or_null(group_id)},
                                          {"description", or_null(here_description)}},
                                         {{"vlan_id", v.number},
                                          {"name", v.name},
                                          {"vlan_group_id", or_null(v.group_id)},
                                          {"description", or_null(v.description ? v.description : here_description)}});
        return bound_way(update(m.db(), sql, id, met.keeps("vlan_id") ? number : v.number,
                                met.keeps("name") ? name : v.name, met.keeps("vlan_group_id") ? group_id : v.group_id,
                                met.keeps("description") ? here_description : v.description, met.status(current), now),
                         met.conflict);
      },
      Unbound::LookUpFirst,
      "SELECT id FROM vlans WHERE vlan_id = ?1 AND lower(name) = lower(?2) AND vlan_group_id IS ?3",
      [&](const std::string& id, const std::string& now) {
        static const ChangingUpdate sql = changing_update("vlans",
                                                          {{"vlan_group_id", "COALESCE(?2, vlan_group_id)"},
                                                           {"description", "COALESCE(?3, description)"},
                                                           {"source_status", "'synced'"}},
                                                          "?4");
        return adopted_way(update(m.db(), sql, id, v.group_id, v.description, now));
      },
      [&](const std::string& id, const std::string& now) {
        return inserted(m.db(),
                        "INSERT INTO vlans (id, vlan_id, name, vlan_group_id, description, source_status,"
                        " review_status, last_seen_at, created_at, updated_at)"
                        " VALUES (?1, ?2, ?3, ?4, ?5, 'synced', 'approved', ?6, ?6, ?6)",
                        id, v.number, v.name, v.group_id, v.description, now);
      },
      label, v.number, v.name, v.group_id);
}

Result<void> merge_address(Merge& m, const AddressValues& a, const json& raw, const Label& label) {
  // The VRF is the server's: it is part of the key, which a bound record follows. The server's address carries its
  // mask, so a host a scan or an ARP table first wrote bare is bare no longer.
  static constexpr std::string_view kByKey = "SELECT id FROM ip_addresses WHERE address_cidr = ?1 AND vrf = ?2";
  return take_way(
      m, "ip_address", a.external_id, raw,
      [&](const std::string& id, const std::string& now) -> Result<Way> {
        static const ChangingUpdate approving = changing_update(
            "ip_addresses",
            {{"address_cidr", "?2"},
             {"host_ip", "?3"},
             {"description", "COALESCE(?4, description)"},
             {"status", "COALESCE(?5, status)"},
             {"device_id", "COALESCE(?6, device_id)"},
             {"source_status", "?7"},
             {"review_status", "CASE WHEN review_status = 'pending' THEN review_status ELSE 'approved' END"},
             {"discovered_by", "?9"},
             {"vrf", "?10"},
             {"mask_unknown", "0"}},
            "?8", "ip_address", 11);
        static const ChangingUpdate keeping = changing_update("ip_addresses",
                                                              {{"address_cidr", "?2"},
                                                               {"host_ip", "?3"},
                                                               {"description", "COALESCE(?4, description)"},
                                                               {"status", "COALESCE(?5, status)"},
                                                               {"device_id", "COALESCE(?6, device_id)"},
                                                               {"source_status", "?7"},
                                                               {"discovered_by", "?9"},
                                                               {"vrf", "?10"},
                                                               {"mask_unknown", "0"}},
                                                              "?8", "ip_address", 11);
        const ChangingUpdate& sql = a.bound_update_approves ? approving : keeping;
        auto seen = seen_as_agreed(m, "ip_address", a.external_id, sql, id, a.address, a.host, a.description, a.status,
                                   a.device_id, kSynced, now, a.discovered_by, a.vrf);
        if (!seen) return std::unexpected(seen.error());
        if (*seen) return Way::Unchanged;
        static const std::string read = fmt::format(
            "SELECT address_cidr, host_ip, description, status, source_status, {} FROM ip_addresses WHERE id = ?1",
            Merge::agrees_with_base("ip_address"));
        auto local = m.db().read_row_cached(
            read,
            [](const sqlite::Statement& s) {
              return std::tuple(s.text(0), s.text(1), s.optional_text(2), s.optional_text(3), s.text(4),
                                s.int64(5) != 0);
            },
            id, m.source(), "ip_address", a.external_id);
        if (!local) return std::unexpected(local.error());
        if (!*local) return fail(error_kind("ipam.boundAddressGone"));
        const auto& [moved_address, local_host, here_description, here_status, current, agrees] = **local;
        const std::string local_address = Merge::unmoved(moved_address);
        const auto met = agrees ? m.agreed()
                                : m.meet(m.base("ip_address", a.external_id),
                                         {{"address", local_address},
                                          {"description", or_null(here_description)},
                                          {"status", or_null(here_status)}},
                                         {{"address", a.address},
                                          {"description", or_null(a.description ? a.description : here_description)},
                                          {"status", or_null(a.status ? a.status : here_status)}});
        const bool take = !met.keeps("address");
        const std::string& address = take ? a.address : local_address;
        const std::string& host = take ? a.host : local_host;
        return bound_way(taking_key(
                             m, "ip_address", "ip_addresses", "address_cidr", Merge::vrf_key(address, a.vrf),
                             [&] {
                               return update(m.db(), sql, id, address, host,
                                             met.keeps("description") ? here_description : a.description,
                                             met.keeps("status") ? here_status : a.status, a.device_id,
                                             met.status(current), now, a.discovered_by, a.vrf);
                             },
                             kByKey, address, a.vrf),
                         met.conflict);
      },
      Unbound::InsertFirst, kByKey,
      [&](const std::string& id, const std::string& now) {
        static const ChangingUpdate sql = changing_update("ip_addresses",
                                                          {{"host_ip", "?2"},
                                                           {"description", "COALESCE(?3, description)"},
                                                           {"status", "COALESCE(?4, status)"},
                                                           {"device_id", "COALESCE(?5, device_id)"},
                                                           {"source_status", "'synced'"},
                                                           {"discovered_by", "?7"},
                                                           {"mask_unknown", "0"}},
                                                          "?6");
        return adopted_way(update(m.db(), sql, id, a.host, a.description, a.status, a.device_id, now, a.discovered_by));
      },
      [&](const std::string& id, const std::string& now) {
        return inserted(m.db(),
                        "INSERT INTO ip_addresses (id, address_cidr, host_ip, description, status, device_id,"
                        " source_status, review_status, discovered_by, last_seen_at, created_at, updated_at, vrf)"
                        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'synced', 'approved', ?8, ?7, ?7, ?7, ?9)"
                        " ON CONFLICT (address_cidr, vrf) DO NOTHING",
                        id, a.address, a.host, a.description, a.status, a.device_id, now, a.discovered_by, a.vrf);
      },
      label, a.address, a.vrf);
}

Result<void> merge_group(Merge& m, const GroupValues& g, const json& raw, const Label& label) {
  return take_way(
      m, "vlan_group", g.external_id, raw,
      [&](const std::string& id, const std::string& now) -> Result<Way> {
        static const ChangingUpdate sql = changing_update(
            "vlan_groups",
            {{"name", "?2"}, {"slug", "?3"}, {"description", "COALESCE(?4, description)"}, {"source_status", "?5"}},
            "?6", "vlan_group", 7);
        // A group without a slug of its own (phpIPAM's) keeps the one here, which only the read tells.
        if (g.has_slug) {
          auto seen =
              seen_as_agreed(m, "vlan_group", g.external_id, sql, id, g.name, g.slug, g.description, kSynced, now);
          if (!seen) return std::unexpected(seen.error());
          if (*seen) return Way::Unchanged;
        }
        static const std::string read =
            fmt::format("SELECT name, slug, description, source_status, {} FROM vlan_groups WHERE id = ?1",
                        Merge::agrees_with_base("vlan_group"));
        auto local = m.db().read_row_cached(
            read,
            [](const sqlite::Statement& s) {
              return std::tuple(s.text(0), s.optional_text(1), s.optional_text(2), s.text(3), s.int64(4) != 0);
            },
            id, m.source(), "vlan_group", g.external_id);
        if (!local) return std::unexpected(local.error());
        if (!*local) return fail(error_kind("ipam.boundGroupGone"));
        const auto& [here_name, here_slug, here_description, current, agrees] = **local;
        // phpIPAM's groups have no slug: it stays as it is here.
        const std::optional<std::string>& slug = g.has_slug ? g.slug : here_slug;
        const auto met =
            agrees
                ? m.agreed()
                : m.meet(
                      m.base("vlan_group", g.external_id),
                      {{"name", here_name}, {"slug", or_null(here_slug)}, {"description", or_null(here_description)}},
                      {{"name", g.name},
                       {"slug", or_null(slug)},
                       {"description", or_null(g.description ? g.description : here_description)}});
        return bound_way(
            update(m.db(), sql, id, met.keeps("name") ? here_name : g.name, met.keeps("slug") ? here_slug : slug,
                   met.keeps("description") ? here_description : g.description, met.status(current), now),
            met.conflict);
      },
      // Groups without a name are told apart by their bindings alone.
      Unbound::LookUpFirst, "SELECT id FROM vlan_groups WHERE name <> '' AND lower(name) = lower(?1)",
      [&](const std::string& id, const std::string& now) {
        static const ChangingUpdate sql = changing_update("vlan_groups",
                                                          {{"slug", "COALESCE(?2, slug)"},
                                                           {"description", "COALESCE(?3, description)"},
                                                           {"source_status", "'synced'"}},
                                                          "?4");
        return adopted_way(update(m.db(), sql, id, g.slug, g.description, now));
      },
      [&](const std::string& id, const std::string& now) {
        return inserted(m.db(),
                        "INSERT INTO vlan_groups (id, name, slug, description, source_status, review_status,"
                        " last_seen_at, created_at, updated_at)"
                        " VALUES (?1, ?2, ?3, ?4, 'synced', 'approved', ?5, ?5, ?5)",
                        id, g.name, g.slug, g.description, now);
      },
      label, g.name);
}

}  // namespace kalvenor::ipam::detail
