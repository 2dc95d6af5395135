// Importing remote IPAM objects into ipam.db. Every object takes one of three ways: update the local record
// bound to it, adopt a local record with the same natural key, or insert a new one; then its binding is written.
// A bad object fails alone (counted, one message line, nothing of it stored) and the merge goes on; the whole merge
// commits once. The source's bindings are read once per merge and followed as it writes them. A bound record is
// read only for the columns its conflict test needs, and an update counts only when it changed a stored value.
//
// A savepoint per object costs a copy of every page the object touches, most of a merge's time. So a merge first
// runs without them: each statement is atomic on its own, and an object's statements are ordered so that the one
// that may refuse it (a changing update meeting a unique key) comes before its other writes. An object that fails
// having written nothing needs no undo. Should one fail after writing, the quick run is rolled back and the merge
// runs again with a savepoint per object.
//
// NetBox keeps the same prefix or address apart in each VRF; the store keys them by text alone. When one key
// comes in several VRFs, the objects of the first VRF met keep the record, marked as a conflict, and the others
// are skipped with the reason, so no record ever mixes two VRFs. NetBox pages are merged as they arrive; should a
// later page bring a key already judged into one more VRF, the run is rolled back and the merge runs again over
// every object received, so the verdicts are always those of the whole collection.
//
// Other remote objects may still share one local record (the same address twice in one VRF, a subnet in two
// phpIPAM sections, two VLAN groups of one name in different scopes). The first of them in a run owns the record
// and gives it its values; every later one is only bound to it and counted as skipped with the reason, so the
// record never flips between its copies. A record bound to more than one remote object is never written back.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <iterator>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>

#include "ipam/sources.hpp"

namespace kalvenor::ipam {

namespace {

// Runs a statement and gives back nothing or its error.
template <class... Args>
Result<void> run(IpamDatabase& db, std::string_view sql, const Args&... args) {
  auto changed = db.execute_cached(sql, args...);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// What one object's processing did, counted before its binding is written.
enum class Way { Bound, BoundConflict, Adopted, Inserted, Unchanged, Folded };

class Merge {
 public:
  // `careful`: a savepoint per object.
  Merge(IpamDatabase& db, std::string source, const DeviceMap& devices, bool careful)
      : db_(db), source_(std::move(source)), devices_(devices), careful_(careful) {}

  // Reads every binding of the source, so objects look theirs up without a statement each.
  Result<void> load_bindings() {
    auto rows = db_.read_rows(
        "SELECT external_type, external_id, local_id FROM external_refs WHERE source_name = ?1",
        [](const sqlite::Statement& s) { return std::pair(binding_key(s.text(0), s.text(1)), s.text(2)); }, source_);
    if (!rows) return std::unexpected(rows.error());
    bindings_.reserve(rows->size());
    for (auto& [key, local_id] : *rows) bindings_.insert_or_assign(std::move(key), std::move(local_id));
    return {};
  }

  // Runs `body` for one object; an error becomes `failure_line` with its text, and the object leaves nothing in
  // the store. A quick merge stops at an object that failed after writing (see `finish`), and any merge stops
  // once SQLite has rolled the whole transaction back.
  template <class Body>
  void object(std::string_view failure_line, Body body) {
    if (stopped()) return;
    pending_.reset();
    claimed_.reset();
    const auto written_before = sqlite3_total_changes64(db_.raw().handle());
    Result<void> done = careful_ ? in_savepoint(body) : body();
    // A binding written by an object that rolled back is gone from the store, so it stays out of the map too.
    if (done && pending_) bindings_.insert_or_assign(std::move(pending_->first), std::move(pending_->second));
    pending_.reset();
    if (done) return;
    // An object that failed owns nothing: a later copy takes the record.
    if (claimed_) owners_.erase(*claimed_);
    if (sqlite3_get_autocommit(db_.raw().handle()) != 0) {
      lost_ = done.error();
      return;
    }
    if (!careful_ && sqlite3_total_changes64(db_.raw().handle()) != written_before) {
      redo_ = true;
      return;
    }
    ++totals_.failed;
    totals_.messages.push_back(fmt::format(fmt::runtime(failure_line), done.error().message));
  }

  // The totals; none when a quick merge must run again carefully; an error when the transaction was lost.
  Result<std::optional<SyncTotals>> finish() {
    if (lost_) return std::unexpected(*lost_);
    if (redo_) return std::optional<SyncTotals>();
    return std::optional<SyncTotals>(std::move(totals_));
  }

  std::optional<std::string> binding(std::string_view type, const std::string& external_id) const {
    auto it = bindings_.find(binding_key(type, external_id));
    if (it == bindings_.end()) return std::nullopt;
    return it->second;
  }

  void count(Way way) {
    switch (way) {
      case Way::BoundConflict:
        ++totals_.conflicts;
        [[fallthrough]];
      case Way::Bound:
      case Way::Adopted:
        ++totals_.updated;
        break;
      case Way::Inserted:
        ++totals_.added;
        break;
      case Way::Folded:
        ++totals_.skipped;
        break;
      case Way::Unchanged:
        break;
    }
  }
  void conflict(std::string line) {
    ++totals_.conflicts;
    totals_.messages.push_back(std::move(line));
  }
  void skip(std::string line) {
    ++totals_.skipped;
    totals_.messages.push_back(std::move(line));
  }

  // Counts the way taken, then writes the binding stamped `now`, as the record was. A binding that stays on the
  // record it was read with (`bound`) is only refreshed.
  Result<void> bind(Way way, bool bound, std::string_view type, const std::string& external_id,
                    const std::string& local_id, const json& fingerprint, const json& raw, const std::string& now) {
    count(way);
    const std::string print = fingerprint.dump(-1, ' ', false, json::error_handler_t::replace);
    if (bound) {
      auto refreshed = db_.refresh_external_ref(source_, type, external_id, print, raw, now);
      if (!refreshed) return std::unexpected(refreshed.error());
      if (*refreshed) return {};
    }
    auto written = db_.upsert_external_ref(source_, type, external_id, type, local_id, print, raw, now);
    if (written) pending_.emplace(binding_key(type, external_id), local_id);
    return written;
  }

  // The id of the first row of a natural-key query, or none.
  template <class... Args>
  Result<std::optional<std::string>> natural(std::string_view sql, const Args&... args) {
    return db_.read_row_cached(
        sql, [](const sqlite::Statement& s) { return s.text(0); }, args...);
  }

  std::optional<std::string> device_for(const std::string& host) const {
    auto it = devices_.find(host);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
  }

  // The remote object that owns `local_id` in this run: the first one to reach it. Answers the owner when it is
  // another object, none when `external_id` owns the record (now or from before).
  std::optional<std::string> claim(std::string_view type, const std::string& local_id, const std::string& external_id) {
    auto [it, first] = owners_.try_emplace(binding_key(type, local_id), external_id);
    if (first) claimed_ = it->first;
    if (first || it->second == external_id) return std::nullopt;
    return it->second;
  }

  IpamDatabase& db() { return db_; }
  void message(std::string line) { totals_.messages.push_back(std::move(line)); }

 private:
  bool stopped() const { return redo_ || lost_; }

  template <class Body>
  Result<void> in_savepoint(Body body) {
    Result<void> done = run(db_, "SAVEPOINT merge_object");
    if (!done) return done;
    done = body();
    if (!done) (void)run(db_, "ROLLBACK TO merge_object");
    if (auto released = run(db_, "RELEASE merge_object"); !released && done) done = released;
    return done;
  }

  // No type holds the separator, so the first one splits the key whatever the remote id holds.
  static std::string binding_key(std::string_view type, std::string_view external_id) {
    std::string key;
    key.reserve(type.size() + 1 + external_id.size());
    key.append(type).push_back('\x1f');
    key.append(external_id);
    return key;
  }

  IpamDatabase& db_;
  std::string source_;
  const DeviceMap& devices_;
  bool careful_;
  SyncTotals totals_;
  std::unordered_map<std::string, std::string> bindings_;       // type and remote id -> local id
  std::optional<std::pair<std::string, std::string>> pending_;  // the binding the current object wrote
  std::unordered_map<std::string, std::string> owners_;         // type and local id -> owning remote id
  std::optional<std::string> claimed_;                          // the record the current object came to own
  bool redo_ = false;                                           // a quick merge met an object that failed after writing
  std::optional<Error> lost_;                                   // SQLite rolled the transaction back
};

json or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

Result<std::string> required(const std::optional<std::string>& value, std::string_view missing) {
  if (!value) return fail(std::string(missing));
  return *value;
}

// An update that counts only when it changes a stored value: `sets` are its column = expression pairs. `change`
// writes the values, `last_seen_at` and `updated_at` only where some column would change; `touch` marks an
// unchanged row seen (its change count tells whether the row exists). Both take ?1 for the id; `touch` takes the
// time as ?2.
struct Set {
  std::string_view column;
  std::string_view value;
};

struct ChangingUpdate {
  std::string touch;
  std::string change;
};

ChangingUpdate changing_update(std::string_view table, std::initializer_list<Set> sets, std::string_view now) {
  std::string assign;
  std::string same;
  for (const auto& set : sets) {
    assign += fmt::format("{}{} = {}", assign.empty() ? "" : ", ", set.column, set.value);
    same += fmt::format("{}{} IS {}", same.empty() ? "" : " AND ", set.column, set.value);
  }
  // The WHERE reads the row as it is, so it compares the stored values with the new ones.
  return {fmt::format("UPDATE {} SET last_seen_at = ?2 WHERE id = ?1", table),
          fmt::format("UPDATE {} SET {}, last_seen_at = {}, updated_at = {} WHERE id = ?1 AND NOT ({})", table, assign,
                      now, now, same)};
}

// Runs a changing update (`args` are its change statement's parameters): whether it changed the row, none when
// there is no such row. The change, which a unique key may refuse, runs first, so a refused update wrote nothing.
template <class... Args>
Result<std::optional<bool>> update(IpamDatabase& db, const ChangingUpdate& sql, const std::string& id,
                                   const std::string& now, const Args&... args) {
  auto changed = db.execute_cached(sql.change, args...);
  if (!changed) return std::unexpected(changed.error());
  if (*changed > 0) return std::optional<bool>(true);
  auto touched = db.execute_cached(sql.touch, id, now);
  if (!touched) return std::unexpected(touched.error());
  if (*touched == 0) return std::optional<bool>();
  return std::optional<bool>(false);
}

// Decimal digits with an optional sign (`allow_minus` also "-"), nothing else.
template <class T>
std::optional<T> decimal(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::string digits = (negative ? "-" : "") + std::string(text);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// ---- Shared statements ------------------------------------------------------------------------------------------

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
Result<void> take_way(Merge& m, std::string_view type, const std::string& external_id, const json& fingerprint,
                      const json& raw, Bound bound, Unbound order, std::string_view natural_sql, Adopt adopt,
                      Insert insert, Label label, const Key&... key) {
  const auto binding = m.binding(type, external_id);
  const std::string now = store_time();
  std::string local_id;
  Way way = Way::Inserted;
  // Whether another remote object owns `local_id`; then this one is folded into it.
  auto folded = [&]() {
    auto owner = m.claim(type, local_id, external_id);
    if (!owner) return false;
    way = Way::Folded;
    m.message(fmt::format("{}与远端 id {} 对应同一本地记录：已绑定，未导入其字段；该记录不参与反写", label(), *owner));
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
        if (!found) return fail("本地记录的自然键已占用，却查不到该记录");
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
  return m.bind(way, binding.has_value(), type, external_id, local_id, fingerprint, raw, now);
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

const char* status_of(bool conflict) { return conflict ? "conflict" : "synced"; }

// Names one remote object in a message: its kind, key, id and scope (VRF, group, section).
using Label = std::function<std::string()>;

// A prefix: bound (not loaded first), adopted or inserted; "synced", or "conflict" when its key is split by VRF.
Result<void> merge_prefix(Merge& m, const std::string& external_id, const std::string& prefix,
                          const std::optional<std::string>& description, const json& fingerprint, const json& raw,
                          const Label& label, bool vrf_conflict = false) {
  auto family = ip_family_for_cidr(prefix);
  if (!family) return std::unexpected(family.error());
  const std::int64_t fam = *family;
  const char* status = status_of(vrf_conflict);
  return take_way(
      m, "prefix", external_id, fingerprint, raw,
      [&](const std::string& id, const std::string& now) {
        static const ChangingUpdate sql = changing_update("prefixes",
                                                          {{"prefix_cidr", "?2"},
                                                           {"family", "?3"},
                                                           {"description", "COALESCE(?4, description)"},
                                                           {"source_status", "?6"}},
                                                          "?5");
        return bound_way(update(m.db(), sql, id, now, id, prefix, fam, description, now, status), false);
      },
      Unbound::InsertFirst, "SELECT id FROM prefixes WHERE prefix_cidr = ?1",
      [&](const std::string& id, const std::string& now) {
        static const ChangingUpdate sql =
            changing_update("prefixes", {{"description", "COALESCE(?2, description)"}, {"source_status", "?4"}}, "?3");
        return adopted_way(update(m.db(), sql, id, now, id, description, now, status));
      },
      [&](const std::string& id, const std::string& now) {
        return inserted(m.db(),
                        "INSERT INTO prefixes (id, prefix_cidr, family, description, source_status, review_status,"
                        " last_seen_at, created_at, updated_at)"
                        " VALUES (?1, ?2, ?3, ?4, ?6, 'approved', ?5, ?5, ?5) ON CONFLICT (prefix_cidr) DO NOTHING",
                        id, prefix, fam, description, now, status);
      },
      label, prefix);
}

struct VlanValues {
  std::string external_id;
  std::int64_t number = 0;
  std::string name;
  std::optional<std::string> group_id;  // local
  std::optional<std::string> description;
  bool group_in_conflict_test = false;
};

Result<void> merge_vlan(Merge& m, const VlanValues& v, const json& fingerprint, const json& raw, const Label& label) {
  return take_way(
      m, "vlan", v.external_id, fingerprint, raw,
      [&](const std::string& id, const std::string& now) -> Result<Way> {
        auto local = m.db().read_row_cached(
            "SELECT vlan_id, name, vlan_group_id FROM vlans WHERE id = ?1",
            [](const sqlite::Statement& s) { return std::tuple(s.int64(0), s.text(1), s.optional_text(2)); }, id);
        if (!local) return std::unexpected(local.error());
        if (!*local) return fail("外部引用对应的 VLAN 不存在");
        const auto& [number, name, group_id] = **local;
        const bool conflict = number != v.number || (!name.empty() && name != v.name) ||
                              (v.group_in_conflict_test && group_id != v.group_id);
        static const ChangingUpdate sql = changing_update("vlans",
                                                          {{"vlan_id", "?2"},
                                                           {"name", "?3"},
                                                           {"vlan_group_id", "?4"},
                                                           {"description", "COALESCE(?5, description)"},
                                                           {"source_status", "?6"}},
                                                          "?7");
        return bound_way(
            update(m.db(), sql, id, now, id, v.number, v.name, v.group_id, v.description, status_of(conflict), now),
            conflict);
      },
      Unbound::LookUpFirst,
      "SELECT id FROM vlans WHERE vlan_id = ?1 AND lower(name) = lower(?2) AND vlan_group_id IS ?3",
      [&](const std::string& id, const std::string& now) {
        static const ChangingUpdate sql = changing_update("vlans",
                                                          {{"vlan_group_id", "COALESCE(?2, vlan_group_id)"},
                                                           {"description", "COALESCE(?3, description)"},
                                                           {"source_status", "'synced'"}},
                                                          "?4");
        return adopted_way(update(m.db(), sql, id, now, id, v.group_id, v.description, now));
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

struct AddressValues {
  std::string external_id;
  std::string address;  // normalised
  std::string host;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<std::string> device_id;
  std::string discovered_by;
  bool bound_update_approves = false;  // a bound update turns every review status but "pending" into "approved"
  bool vrf_conflict = false;           // its key is split by VRF: the record stays marked "conflict"
};

Result<void> merge_address(Merge& m, const AddressValues& a, const json& fingerprint, const json& raw,
                           const Label& label) {
  const char* kept_status = status_of(a.vrf_conflict);
  return take_way(
      m, "ip_address", a.external_id, fingerprint, raw,
      [&](const std::string& id, const std::string& now) -> Result<Way> {
        auto local = m.db().read_row_cached(
            "SELECT address_cidr, source_status FROM ip_addresses WHERE id = ?1",
            [](const sqlite::Statement& s) { return std::pair(s.text(0), s.text(1)); }, id);
        if (!local) return std::unexpected(local.error());
        if (!*local) return fail("外部引用对应的 IP 地址不存在");
        const bool conflict = (*local)->first != a.address && (*local)->second != "local";
        static const ChangingUpdate approving = changing_update(
            "ip_addresses",
            {{"address_cidr", "?2"},
             {"host_ip", "?3"},
             {"description", "COALESCE(?4, description)"},
             {"status", "COALESCE(?5, status)"},
             {"device_id", "COALESCE(?6, device_id)"},
             {"source_status", "?7"},
             {"review_status", "CASE WHEN review_status = 'pending' THEN review_status ELSE 'approved' END"},
             {"discovered_by", "?9"}},
            "?8");
        static const ChangingUpdate keeping = changing_update("ip_addresses",
                                                              {{"address_cidr", "?2"},
                                                               {"host_ip", "?3"},
                                                               {"description", "COALESCE(?4, description)"},
                                                               {"status", "COALESCE(?5, status)"},
                                                               {"device_id", "COALESCE(?6, device_id)"},
                                                               {"source_status", "?7"},
                                                               {"discovered_by", "?9"}},
                                                              "?8");
        return bound_way(
            update(m.db(), a.bound_update_approves ? approving : keeping, id, now, id, a.address, a.host, a.description,
                   a.status, a.device_id, conflict ? status_of(true) : kept_status, now, a.discovered_by),
            conflict);
      },
      Unbound::InsertFirst, "SELECT id FROM ip_addresses WHERE address_cidr = ?1",
      [&](const std::string& id, const std::string& now) {
        static const ChangingUpdate sql = changing_update("ip_addresses",
                                                          {{"host_ip", "?2"},
                                                           {"description", "COALESCE(?3, description)"},
                                                           {"status", "COALESCE(?4, status)"},
                                                           {"device_id", "COALESCE(?5, device_id)"},
                                                           {"source_status", "?8"},
                                                           {"discovered_by", "?7"}},
                                                          "?6");
        return adopted_way(update(m.db(), sql, id, now, id, a.host, a.description, a.status, a.device_id, now,
                                  a.discovered_by, kept_status));
      },
      [&](const std::string& id, const std::string& now) {
        return inserted(m.db(),
                        "INSERT INTO ip_addresses (id, address_cidr, host_ip, description, status, device_id,"
                        " source_status, review_status, discovered_by, last_seen_at, created_at, updated_at)"
                        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?9, 'approved', ?8, ?7, ?7, ?7)"
                        " ON CONFLICT (address_cidr) DO NOTHING",
                        id, a.address, a.host, a.description, a.status, a.device_id, now, a.discovered_by, kept_status);
      },
      label, a.address);
}

// A VLAN group: `slug` is given by NetBox only; phpIPAM groups have none and keep it untouched.
struct GroupValues {
  std::string external_id;
  std::string name;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  bool has_slug = false;
};

Result<void> merge_group(Merge& m, const GroupValues& g, const json& fingerprint, const json& raw, const Label& label) {
  return take_way(
      m, "vlan_group", g.external_id, fingerprint, raw,
      [&](const std::string& id, const std::string& now) -> Result<Way> {
        auto local_name = m.db().read_row_cached(
            "SELECT name FROM vlan_groups WHERE id = ?1", [](const sqlite::Statement& s) { return s.text(0); }, id);
        if (!local_name) return std::unexpected(local_name.error());
        if (!*local_name) return fail("外部引用对应的 VLAN 组不存在");
        const bool conflict = !(*local_name)->empty() && **local_name != g.name;
        if (g.has_slug) {
          static const ChangingUpdate sql = changing_update(
              "vlan_groups",
              {{"name", "?2"}, {"slug", "?3"}, {"description", "COALESCE(?4, description)"}, {"source_status", "?5"}},
              "?6");
          return bound_way(update(m.db(), sql, id, now, id, g.name, g.slug, g.description, status_of(conflict), now),
                           conflict);
        }
        static const ChangingUpdate sql = changing_update(
            "vlan_groups", {{"name", "?2"}, {"description", "COALESCE(?3, description)"}, {"source_status", "?4"}},
            "?5");
        return bound_way(update(m.db(), sql, id, now, id, g.name, g.description, status_of(conflict), now), conflict);
      },
      Unbound::LookUpFirst, "SELECT id FROM vlan_groups WHERE lower(name) = lower(?1)",
      [&](const std::string& id, const std::string& now) {
        static const ChangingUpdate sql = changing_update("vlan_groups",
                                                          {{"slug", "COALESCE(?2, slug)"},
                                                           {"description", "COALESCE(?3, description)"},
                                                           {"source_status", "'synced'"}},
                                                          "?4");
        return adopted_way(update(m.db(), sql, id, now, id, g.slug, g.description, now));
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

// ---- NetBox -----------------------------------------------------------------------------------------------------

Result<void> netbox_group(Merge& m, const json& obj) {
  auto id = required(remote_value_id(obj), "缺少 id");
  if (!id) return std::unexpected(id.error());
  GroupValues g{*id, member_string(obj, "name").value_or("未命名 VLAN 组"), member_string(obj, "slug"),
                member_string(obj, "description"), true};
  const json fingerprint{{"description", or_null(g.description)}, {"name", g.name}, {"slug", or_null(g.slug)}};
  return merge_group(m, g, fingerprint, obj, [&] {
    return fmt::format("NetBox VLAN 组 {}（id {}，{}）", g.name, g.external_id, netbox_group_scope(obj));
  });
}

Result<void> netbox_vlan(Merge& m, const json& obj) {
  auto id = required(remote_value_id(obj), "缺少 id");
  if (!id) return std::unexpected(id.error());
  const json* vid = obj.is_object() && obj.contains("vid") ? &obj["vid"] : nullptr;
  if (!vid || !vid->is_number_integer() ||
      (vid->is_number_unsigned() && vid->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
    return fail("缺少 VLAN ID");
  }
  VlanValues v;
  v.external_id = *id;
  v.number = vid->get<std::int64_t>();
  v.name = member_string(obj, "name").value_or(fmt::format("VLAN {}", v.number));
  v.description = member_string(obj, "description");
  std::optional<std::string> group_ref;
  if (auto group = obj.find("group"); group != obj.end() && !group->is_null()) {
    group_ref = group->is_object() ? member_string(*group, "id") : as_string(*group);
  }
  if (group_ref) v.group_id = m.binding("vlan_group", *group_ref);
  const json fingerprint{{"group", or_null(group_ref)}, {"name", v.name}, {"vlan_id", v.number}};
  return merge_vlan(m, v, fingerprint, obj, [&] {
    return fmt::format("NetBox VLAN {} {}（id {}，{}）", v.number, v.name, v.external_id, netbox_vlan_scope(obj));
  });
}

// Which VRFs each key of one collection comes in, in the order first met, as the collection's pages arrive. Each
// object's key (its `member` normalised by `key_of`, or why it has none) is worked out once here and kept for its
// merge.
class VrfSplits {
 public:
  VrfSplits(std::string_view kind, Result<std::string> (*key_of)(std::string_view), const char* member)
      : kind_(kind), key_of_(key_of), member_(member) {}

  // Takes in the objects from `first` on. A key already judged that meets one more VRF makes the splits stale:
  // the verdicts given so far no longer hold.
  void add(const std::vector<json>& objects, std::size_t first) {
    keys_.reserve(objects.size());
    for (std::size_t i = first; i < objects.size(); ++i) {
      const auto& obj = objects[i];
      auto text = member_string(obj, member_);
      keys_.push_back(text ? key_of_(*text) : fail(fmt::format("缺少 {}", member_)));
      const auto& key = keys_.back();
      if (!key) continue;
      auto& met = keys_met_[*key];
      NetBoxVrf vrf = netbox_vrf(obj);
      if (std::none_of(met.vrfs.begin(), met.vrfs.end(), [&](const NetBoxVrf& v) { return v.id == vrf.id; })) {
        met.vrfs.push_back(std::move(vrf));
        if (met.judged) stale_ = true;
      }
    }
  }

  bool stale() const { return stale_; }

  // Whether the object goes on: alone in its key, or of the first VRF met (then it is marked a conflict, counted
  // once per key). An object of any other VRF is counted as skipped with the reason.
  enum class Verdict { Alone, Kept, Skipped };
  Verdict judge(Merge& m, const std::string& key, const json& obj) {
    auto it = keys_met_.find(key);
    if (it == keys_met_.end()) return Verdict::Alone;
    it->second.judged = true;
    const auto& vrfs = it->second.vrfs;
    if (vrfs.size() < 2) return Verdict::Alone;
    const NetBoxVrf vrf = netbox_vrf(obj);
    if (vrf.id != vrfs.front().id) {
      m.skip(fmt::format("NetBox {} {}（VRF {}）已跳过：远端存在多个匹配对象（不同 VRF）", kind_, key, vrf.name));
      return Verdict::Skipped;
    }
    if (!it->second.announced) {
      it->second.announced = true;
      std::string names;
      for (const auto& v : vrfs) names += (names.empty() ? "" : "、") + v.name;
      m.conflict(fmt::format("NetBox {} {} 存在于多个 VRF（{}），本地只保留 VRF {} 的一条并标记为冲突", kind_, key,
                             names, vrfs.front().name));
    }
    return Verdict::Kept;
  }

  const Result<std::string>& key(std::size_t index) const { return keys_[index]; }

 private:
  struct KeyMet {
    std::vector<NetBoxVrf> vrfs;
    bool judged = false;     // an object of the key has been merged or skipped
    bool announced = false;  // its conflict line is written
  };

  std::string kind_;
  Result<std::string> (*key_of_)(std::string_view);
  const char* member_;
  std::vector<Result<std::string>> keys_;  // by object index
  std::unordered_map<std::string, KeyMet> keys_met_;
  bool stale_ = false;
};

Result<void> netbox_prefix(Merge& m, VrfSplits& splits, std::size_t index, const json& obj) {
  auto id = required(remote_value_id(obj), "缺少 id");
  if (!id) return std::unexpected(id.error());
  const auto& prefix = splits.key(index);
  if (!prefix) return std::unexpected(prefix.error());
  const auto verdict = splits.judge(m, *prefix, obj);
  if (verdict == VrfSplits::Verdict::Skipped) return {};
  std::optional<std::string> status;
  if (auto it = obj.find("status"); it != obj.end()) status = netbox_status_value(*it);
  const json fingerprint{{"prefix", *prefix}, {"status", or_null(status)}};
  return merge_prefix(
      m, *id, *prefix, member_string(obj, "description"), fingerprint, obj,
      [&] { return fmt::format("NetBox 前缀 {}（id {}，VRF {}）", *prefix, *id, netbox_vrf(obj).name); },
      verdict == VrfSplits::Verdict::Kept);
}

Result<void> netbox_address(Merge& m, VrfSplits& splits, std::size_t index, const json& obj) {
  auto id = required(remote_value_id(obj), "缺少 id");
  if (!id) return std::unexpected(id.error());
  const auto& address = splits.key(index);
  if (!address) return std::unexpected(address.error());
  auto host = extract_host_ip(*address);
  if (!host) return std::unexpected(host.error());
  const auto verdict = splits.judge(m, *address, obj);
  if (verdict == VrfSplits::Verdict::Skipped) return {};
  AddressValues a{*id,
                  *address,
                  *host,
                  member_string(obj, "description"),
                  std::nullopt,
                  m.device_for(*host),
                  "netbox",
                  true,
                  verdict == VrfSplits::Verdict::Kept};
  if (auto it = obj.find("status"); it != obj.end()) a.status = netbox_status_value(*it);
  const json fingerprint{{"address", a.address}, {"status", or_null(a.status)}};
  return merge_address(m, a, fingerprint, obj, [&] {
    return fmt::format("NetBox IP {}（id {}，VRF {}）", a.address, a.external_id, netbox_vrf(obj).name);
  });
}

// ---- phpIPAM ----------------------------------------------------------------------------------------------------

Result<void> phpipam_group(Merge& m, const json& obj) {
  auto id = required(phpipam_vlan_group_external_id(obj), "缺少 id");
  if (!id) return std::unexpected(id.error());
  GroupValues g{*id, member_string(obj, "name").value_or(fmt::format("VLAN 组 {}", *id)), std::nullopt,
                member_string(obj, "description"), false};
  const json fingerprint{{"description", or_null(g.description)}, {"name", g.name}, {"source", "phpipam"}};
  return merge_group(m, g, fingerprint, obj,
                     [&] { return fmt::format("phpIPAM VLAN 组 {}（id {}）", g.name, g.external_id); });
}

Result<void> phpipam_vlan(Merge& m, const json& obj) {
  auto id = required(phpipam_vlan_external_id(obj), "缺少 id");
  if (!id) return std::unexpected(id.error());
  auto number_text = member_string(obj, "number");
  auto number = number_text ? decimal<std::int64_t>(*number_text, true) : std::nullopt;
  if (!number) return fail("缺少 VLAN 编号");
  VlanValues v;
  v.external_id = *id;
  v.number = *number;
  v.name = member_string(obj, "name").value_or(fmt::format("VLAN {}", v.number));
  v.description = member_string(obj, "description");
  v.group_in_conflict_test = true;
  auto domain = member_string(obj, "domainId");
  if (!domain) domain = member_string(obj, "domain_id");
  if (domain) v.group_id = m.binding("vlan_group", *domain);
  const json fingerprint{{"domain_id", or_null(domain)}, {"name", v.name}, {"vlan_id", v.number}};
  return merge_vlan(m, v, fingerprint, obj, [&] {
    return fmt::format("phpIPAM VLAN {} {}（id {}，{}）", v.number, v.name, v.external_id, phpipam_vlan_scope(obj));
  });
}

Result<void> phpipam_subnet(Merge& m, const json& obj) {
  auto id = required(phpipam_prefix_external_id(obj), "缺少 id");
  if (!id) return std::unexpected(id.error());
  auto subnet = required(member_string(obj, "subnet"), "缺少 subnet");
  if (!subnet) return std::unexpected(subnet.error());
  auto mask_text = member_string(obj, "mask");
  auto mask = mask_text ? decimal<std::uint32_t>(*mask_text, false) : std::nullopt;
  if (!mask || *mask > 255) return fail("缺少 mask");
  auto prefix = normalize_cidr(fmt::format("{}/{}", *subnet, *mask));
  if (!prefix) return std::unexpected(prefix.error());
  auto description = member_string(obj, "description");
  if (!description) description = member_string(obj, "name");
  const json fingerprint{{"prefix", *prefix}};
  return merge_prefix(m, *id, *prefix, description, fingerprint, obj, [&] {
    return fmt::format("phpIPAM 前缀 {}（id {}，{}）", *prefix, *id, phpipam_subnet_scope(obj));
  });
}

Result<void> phpipam_address(Merge& m, const json& obj) {
  auto id = required(member_string(obj, "id"), "缺少 id");
  if (!id) return std::unexpected(id.error());
  auto ip = required(member_string(obj, "ip"), "缺少 ip");
  if (!ip) return std::unexpected(ip.error());
  auto address = normalize_host_cidr(*ip);
  if (!address) return std::unexpected(address.error());
  auto description = member_string(obj, "description");
  if (!description) description = member_string(obj, "hostname");
  // The API names an address's state "tag"; older answers call it "state".
  auto status = member_string(obj, "state");
  if (!status) status = member_string(obj, "tag");
  AddressValues a{*id, *address, *ip, description, status, m.device_for(*ip), "phpipam", false};
  const json fingerprint{{"address", a.address}, {"status", or_null(a.status)}};
  return merge_address(m, a, fingerprint, obj, [&] {
    return fmt::format("phpIPAM IP {}（id {}，{}）", a.address, a.external_id, phpipam_address_scope(obj, {}));
  });
}

}  // namespace

namespace {

// A merge rewrites most pages of the tables it touches. With the default page cache (2 MB) SQLite spills dirty
// pages into the log mid-transaction and reads them back; this cache (in KiB) holds a large import whole. The
// connection goes back to the pool with the size it had.
constexpr std::string_view kMergePageCache = "PRAGMA cache_size = -65536";

// How one run of a merge goes: the first NetBox run merges the pages as they come; a whole run merges every
// object received at once, and a careful one does so with a savepoint per object.
enum class Pass { Streaming, Whole, Careful };

// A run's totals, or the pass to run again with (its writes rolled back).
using PassOutcome = std::variant<SyncTotals, Pass>;

// The outcome of a merge's finish: a quick pass met an object that failed after writing, so it runs carefully.
Result<PassOutcome> outcome(Result<std::optional<SyncTotals>> finished) {
  if (!finished) return std::unexpected(finished.error());
  if (!*finished) return PassOutcome(Pass::Careful);
  return PassOutcome(std::move(**finished));
}

// Runs one merge in one transaction, from the `first` pass and, should a pass ask for it, again with the pass it
// names (see the top of this file): `body(pass)` gives the totals or the pass to run next. A failure to begin, to
// read the bindings or to commit ends the merge with nothing stored. The per-object savepoints keep their undo
// journals in memory rather than in a temporary file written page by page.
template <class Body>
Result<SyncTotals> in_transaction(IpamDatabase& db, Pass first, Body body) {
  if (auto memory = db.raw().exec_script("PRAGMA temp_store = MEMORY"); !memory) {
    return std::unexpected(sqlite::plain_error(memory.error()));
  }
  auto usual_cache = db.read_row("PRAGMA cache_size", [](const sqlite::Statement& s) { return s.int64(0); });
  if (!usual_cache) return std::unexpected(usual_cache.error());
  if (auto cache = db.raw().exec_script(kMergePageCache); !cache) {
    return std::unexpected(sqlite::plain_error(cache.error()));
  }
  auto merged = [&]() -> Result<SyncTotals> {
    Pass pass = first;
    // Each pass asks only for a later one, so three runs at most.
    for (int run = 0; run < 3; ++run) {
      auto transaction = sqlite::Transaction::begin(db.raw());
      if (!transaction) return std::unexpected(sqlite::plain_error(transaction.error()));
      auto done = body(pass);
      if (!done) return std::unexpected(done.error());
      if (auto* again = std::get_if<Pass>(&*done)) {
        if (*again <= pass) return fail("merge asked to run again the same way");
        pass = *again;
        continue;  // the transaction rolls back as it goes
      }
      if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(sqlite::plain_error(committed.error()));
      }
      return std::move(std::get<SyncTotals>(*done));
    }
    return fail("merge asked to run again the same way");
  }();
  if (*usual_cache) (void)db.raw().exec_script(fmt::format("PRAGMA cache_size = {}", **usual_cache));
  return merged;
}

// The objects of one page, `objects` from `first` on, in one collection's way.
void merge_netbox_objects(Merge& m, NetBoxCollectionKind kind, const std::vector<json>& objects, std::size_t first,
                          VrfSplits& prefix_vrfs, VrfSplits& address_vrfs) {
  for (std::size_t i = first; i < objects.size(); ++i) {
    const json& obj = objects[i];
    switch (kind) {
      case NetBoxCollectionKind::VlanGroups:
        m.object("NetBox VLAN 组处理失败: {}", [&] { return netbox_group(m, obj); });
        break;
      case NetBoxCollectionKind::Vlans:
        m.object("NetBox VLAN 处理失败: {}", [&] { return netbox_vlan(m, obj); });
        break;
      case NetBoxCollectionKind::Prefixes:
        m.object("NetBox 前缀处理失败: {}", [&] { return netbox_prefix(m, prefix_vrfs, i, obj); });
        break;
      case NetBoxCollectionKind::IpAddresses:
        m.object("NetBox IP 处理失败: {}", [&] { return netbox_address(m, address_vrfs, i, obj); });
        break;
    }
  }
}

}  // namespace

Result<SyncTotals> apply_netbox_pages(IpamDatabase& db, const NetBoxPages& next, const DeviceMap& devices) {
  NetBoxPayloads received;  // every object so far, for a run again
  return in_transaction(db, Pass::Streaming, [&](Pass pass) -> Result<PassOutcome> {
    Merge m(db, "netbox", devices, pass == Pass::Careful);
    if (auto loaded = m.load_bindings(); !loaded) return std::unexpected(loaded.error());
    VrfSplits prefix_vrfs("前缀", normalize_cidr, "prefix");
    VrfSplits address_vrfs("IP", normalize_host_cidr, "address");
    // Takes in the objects from `first` on and merges them, unless the merge so far must run again anyway.
    auto merge = [&](NetBoxCollectionKind kind, std::size_t first) {
      const auto& objects = netbox_collection(received, kind);
      if (kind == NetBoxCollectionKind::Prefixes) prefix_vrfs.add(objects, first);
      if (kind == NetBoxCollectionKind::IpAddresses) address_vrfs.add(objects, first);
      if (prefix_vrfs.stale() || address_vrfs.stale()) return;
      merge_netbox_objects(m, kind, objects, first, prefix_vrfs, address_vrfs);
    };
    if (pass == Pass::Streaming) {
      // Every page is taken in, even once the merge must run again, so that the run again has them all.
      while (true) {
        auto page = next();
        if (!page) return std::unexpected(page.error());
        if (!*page) break;
        auto& into = netbox_collection(received, (*page)->kind);
        const std::size_t first = into.size();
        into.insert(into.end(), std::make_move_iterator((*page)->objects.begin()),
                    std::make_move_iterator((*page)->objects.end()));
        merge((*page)->kind, first);
      }
      if (prefix_vrfs.stale() || address_vrfs.stale()) return PassOutcome(Pass::Whole);
    } else {
      // The whole collections: each one's VRF splits are known before any of its objects is judged.
      for (const auto kind : {NetBoxCollectionKind::VlanGroups, NetBoxCollectionKind::Vlans,
                              NetBoxCollectionKind::Prefixes, NetBoxCollectionKind::IpAddresses}) {
        merge(kind, 0);
      }
    }
    m.message(fmt::format("NetBox IP 拉取 {} 条", received.ip_addresses.size()));
    m.message("NetBox 同步完成");
    return outcome(m.finish());
  });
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
          if (!objects.empty()) return std::optional<NetBoxPage>(NetBoxPage{kind, std::exchange(objects, {})});
        }
        return std::optional<NetBoxPage>();
      },
      devices);
}

Result<SyncTotals> apply_phpipam_payloads(IpamDatabase& db, PhpIpamPayloads payloads, const DeviceMap& devices) {
  return in_transaction(db, Pass::Whole, [&](Pass pass) -> Result<PassOutcome> {
    Merge m(db, "phpipam", devices, pass == Pass::Careful);
    if (auto loaded = m.load_bindings(); !loaded) return std::unexpected(loaded.error());
    for (const auto& obj : payloads.l2domains) {
      m.object("phpIPAM VLAN 组处理失败: {}", [&] { return phpipam_group(m, obj); });
    }
    for (const auto& obj : payloads.vlans) m.object("phpIPAM VLAN 处理失败: {}", [&] { return phpipam_vlan(m, obj); });
    for (const auto& obj : payloads.subnets) {
      if (phpipam_is_folder(obj)) continue;
      m.object("phpIPAM 前缀处理失败: {}", [&] { return phpipam_subnet(m, obj); });
    }
    for (const auto& obj : payloads.addresses) {
      m.object("phpIPAM IP 处理失败: {}", [&] { return phpipam_address(m, obj); });
    }
    m.message("phpIPAM 同步完成（范围同步依赖外部系统能力，v1.0.4 暂不自动导入范围）");
    return outcome(m.finish());
  });
}

}  // namespace kalvenor::ipam
