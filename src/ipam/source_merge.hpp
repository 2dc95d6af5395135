// Importing remote IPAM objects into ipam.db. Every object takes one of three ways: update the local record
// bound to it, adopt a local record with the same natural key, or insert a new one; then its binding is written.
// A bad object fails alone (counted, one message line, nothing of it stored) and the merge goes on; the whole merge
// commits once. The source's bindings are read once per merge and followed as it writes them. A bound record is
// read only for the columns its conflict test needs, and an update counts only when it changed a stored value.
//
// A savepoint per object costs a copy of every page the object touches, most of a merge's time. So a merge first
// runs without them: each statement is atomic on its own, and an object's statements are ordered so that the one
// that may refuse it (an insert or a changing update meeting a unique key) comes before its other writes. An object
// that fails having written nothing needs no undo. Should one fail
// after writing, the quick run is rolled back and the merge runs again with a savepoint per object.
//
// NetBox and phpIPAM keep the same prefix or address apart in each VRF, and so does the store: each VRF's copy has
// its own record. NetBox's pages are all read before its merge begins; phpIPAM's addresses are merged as their
// list is read.
//
// Other remote objects may still share one local record (the same address twice in one VRF, a subnet in two
// phpIPAM sections, two VLAN groups of one name in different scopes). The first of them in a run owns the record
// and gives it its values; every later one is only bound to it and counted as skipped with the reason, so the
// record never flips between its copies. A record bound to more than one remote object is never written back.
//
// Shared by the merge's implementation files; not for other modules.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>
#include <variant>

#include "ipam/sources.hpp"
#include "ipam/writeback.hpp"
#include "platform/error_kinds.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace kalvenor::ipam::detail {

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
  // By binding type, the remote ids a run received.
  using Present = std::unordered_map<std::string, std::unordered_set<std::string>>;
  // Marks a key moved aside; no prefix or address holds a blank.
  static constexpr std::string_view kMovingMark = " (moving)";

  // `careful`: a savepoint per object.
  Merge(IpamDatabase& db, std::string source, const DeviceMap& devices, bool careful)
      : db_(db), source_(std::move(source)), devices_(devices), careful_(careful) {}

  // Reads every binding of the source, so objects look theirs up without a statement each. Their bases stay in the
  // store: a bound record's read compares its values with its base there (see agrees_with_base).
  Result<void> load_bindings() {
    auto rows = db_.read_rows(
        "SELECT external_type, external_id, local_id FROM external_refs WHERE source_name = ?1",
        [](const sqlite::Statement& s) { return std::pair(binding_key(s.text(0), s.text(1)), Bound{s.text(2)}); },
        source_);
    if (!rows) return std::unexpected(rows.error());
    bindings_.reserve(rows->size());
    for (auto& [key, bound] : *rows) bindings_.insert_or_assign(std::move(key), std::move(bound));
    return {};
  }

  // Runs `body` for one object of `source`; an error becomes a line of `failed` quoting it, and the object leaves
  // nothing in the store. A quick merge stops at an object that failed after writing (see `finish`), and any merge
  // stops once SQLite has rolled the whole transaction back. `text`: the object's stored text when it was made
  // beforehand (see NetBoxPage), else it is made when the binding is written.
  template <class Body>
  void object(const ErrorKind& failed, std::string_view source, Body body, std::string_view text = {}) {
    if (stopped()) return;
    pending_.reset();
    claimed_.reset();
    kept_base_ = nullptr;
    left_ = nullptr;
    agreed_ = false;
    text_ = text;
    made_.clear();
    const auto written_before = sqlite3_total_changes64(db_.raw().handle());
    const auto counts = [&] { return std::tie(totals_.added, totals_.updated, totals_.conflicts, totals_.skipped); };
    const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t> counted_before = counts();
    Result<void> done = careful_ ? in_savepoint(body) : body();
    // A binding written by an object that rolled back is gone from the store, so it stays out of the map too.
    if (done && pending_) bindings_.insert_or_assign(std::move(pending_->first), Bound{std::move(pending_->second)});
    pending_.reset();
    if (done) return;
    // An object that failed counts only as failed (its way was counted before a later write refused it), and owns
    // nothing: a later copy takes the record.
    counts() = counted_before;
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
    totals_.messages.push_back(error_with_cause(failed, {{"source", std::string(source)}}, "reason", done.error()));
  }

  // The totals; none when a quick merge must run again carefully; an error when the transaction was lost.
  Result<std::optional<SyncTotals>> finish() {
    if (lost_) return std::unexpected(*lost_);
    if (redo_) return std::optional<SyncTotals>();
    return std::optional<SyncTotals>(std::move(totals_));
  }

  // The current object's stored text: made beforehand, or made once from `raw` (the object as sent).
  std::string_view text_of(const json& raw) {
    if (!text_.empty()) return text_;
    if (made_.empty()) made_ = stored_payload_text(raw);
    return made_;
  }

  std::optional<std::string> binding(std::string_view type, const std::string& external_id) const {
    auto it = bindings_.find(binding_key(type, external_id));
    if (it == bindings_.end()) return std::nullopt;
    return it->second.local_id;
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

  // Counts the way taken, then writes the binding stamped `now`, with the record's values as its base. A binding
  // that stays on the record it was read with (`bound`) is only refreshed.
  Result<void> bind(Way way, bool bound, std::string_view type, const std::string& external_id,
                    const std::string& local_id, const json& raw, const std::string& now) {
    count(way);
    const std::string_view text = text_of(raw);
    // A record that kept values of its own keeps the base of those fields and the object as last seen, so each
    // such edit stays an edit (and a conflict stays one) until someone settles it; its other fields take their new
    // base.
    if (kept_base_.is_object()) return keep_base(type, external_id);
    if (!bound) {
      // The base (the record's values as this sync left them: what a write-back compares a later edit with) is
      // read from the record by the binding's own statement.
      auto written = db_.upsert_external_ref_by(binding_upsert(type), source_, type, external_id, type, local_id,
                                                std::nullopt, text, now);
      if (!written) return written;
      pending_.emplace(binding_key(type, external_id), local_id);
      return {};
    }
    if (auto done = db_.refresh_external_ref(source_, type, external_id, text, now); !done) return done;
    // A record the object left as it was read, whose base holds those values already, keeps its base unwritten.
    if (way == Way::Unchanged && (agreed_ || (left_.is_object() && left_ == base(type, external_id)))) return {};
    return run(db_, writeback_base_statement(type), source_, type, external_id);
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

  // The bindings of this source whose remote object the server no longer has (`present`: by binding type, every
  // id it answered). A record still bound to another object that is there only loses the binding; any other is
  // marked "remote_deleted" and keeps its binding, so a write-back will not create the object again unasked.
  // Counts the records newly marked and says so.
  Result<void> settle_gone(std::string_view label, const Present& present) {
    std::vector<std::tuple<std::string, std::string, std::string>> gone;  // type, remote id, local id
    for (const auto& [key, bound] : bindings_) {
      if (present_in(present, key) != false) continue;
      const auto split = key.find('\x1f');
      gone.emplace_back(key.substr(0, split), key.substr(split + 1), bound.local_id);
    }
    if (gone.empty()) return {};
    // The records of the gone bindings that are still bound to an object the server has.
    std::unordered_set<std::string> live;  // type and local id
    for (const auto& [type, external_id, local_id] : gone) live.insert(binding_key(type, local_id));
    std::unordered_set<std::string> still_bound;
    for (const auto& [key, bound] : bindings_) {
      const auto split = key.find('\x1f');
      std::string record = binding_key(std::string_view(key).substr(0, split), bound.local_id);
      if (live.contains(record) && present_in(present, key) == true) still_bound.insert(std::move(record));
    }
    live = std::move(still_bound);
    std::uint64_t marked = 0;
    for (const auto& [type, external_id, local_id] : gone) {
      if (live.contains(binding_key(type, local_id))) {
        if (auto dropped = run(db_,
                               "DELETE FROM external_refs WHERE source_name = ?1 AND external_type = ?2"
                               " AND external_id = ?3",
                               source_, type, external_id);
            !dropped) {
          return dropped;
        }
        bindings_.erase(binding_key(type, external_id));
        continue;
      }
      // A record the server no longer has was last seen by the sync before this one, whose sighting is still the
      // stored one (this run's is written once the merge is done), or later by a change of its own.
      const std::string sql = fmt::format(
          "UPDATE {} SET source_status = 'remote_deleted', updated_at = ?2, last_seen_at = NULLIF(max(IFNULL("
          "last_seen_at, ''), IFNULL((SELECT seen_at FROM sync_sightings WHERE source_name = ?3), '')), '') WHERE "
          "id = ?1 AND source_status != 'remote_deleted'",
          record_table(type));
      auto changed = db_.execute_cached(sql, local_id, store_time(), source_);
      if (!changed) return std::unexpected(changed.error());
      marked += *changed;
    }
    totals_.removed += marked;
    if (marked > 0) {
      totals_.messages.push_back(make_error(error_kind("ipam.remoteGone"),
                                            {{"source", std::string(label)}, {"count", std::to_string(marked)}}));
    }
    return {};
  }

  // The binding's base (the record's values as last agreed with the object), or null.
  json base(std::string_view type, const std::string& external_id) {
    auto row = db_.read_row_cached(
        "SELECT fingerprint FROM external_refs WHERE source_name = ?1 AND external_type = ?2 AND external_id = ?3",
        [](const sqlite::Statement& s) { return s.optional_text(0); }, source_, type, external_id);
    if (!row || !*row) return nullptr;
    json parsed = parse_stored_json(**row);
    return parsed.is_object() ? parsed : json(nullptr);
  }
  // A key moved aside in this run (see move_aside), as it was before.
  static std::string unmoved(std::string key) {
    if (key.ends_with(kMovingMark)) key.resize(key.size() - kMovingMark.size());
    return key;
  }

  // How a bound record's fields meet the server's, each keyed as the binding's base: `here` holds the record's
  // values, `there` what this sync would store. A field edited here since the last sync (it differs from the base)
  // and unlike the server's value keeps the value here, as a conflict when the server's value left the base too;
  // every other field takes the server's.
  struct Met {
    std::vector<std::string> kept;
    bool conflict = false;
    bool keeps(std::string_view field) const { return std::find(kept.begin(), kept.end(), field) != kept.end(); }
    // The record's source status after the sync: a conflict; a record keeping an edit stays as it was (a settled
    // conflict becomes a local change); one that takes every value is "synced".
    std::string status(const std::string& current) const {
      if (conflict) return "conflict";
      if (kept.empty()) return "synced";
      return current == "conflict" || current == "remote_deleted" ? "local" : current;
    }
  };
  // A bound record read with `agrees_with_base` true holds its base's values exactly: no field of it is an edit
  // here, so it meets the server's without reading the base.
  Met agreed() {
    agreed_ = true;
    return {};
  }
  // The column a bound record's read adds (?1 its id; ?2, ?3 and ?4 the binding's source, type and remote id):
  // whether the record's values as a base would be written are the binding's stored base. The read is of the
  // record's own table, so most types take their base from the row read.
  static std::string agrees_with_base(std::string_view type) { return holds_base(type, 1, 2); }
  // The same test for a statement whose record id is ?`id_param` and whose binding is named by the three
  // parameters from ?`binding_param`.
  static std::string holds_base(std::string_view type, int id_param, int binding_param) {
    const std::string id = fmt::format("?{}", id_param);
    return fmt::format(
        "{} IS (SELECT fingerprint FROM external_refs WHERE source_name = ?{} AND external_type = ?{} AND "
        "external_id = ?{})",
        writeback_base_columns(type).value_or(fmt::format("({})", writeback_base_select(type, id))), binding_param,
        binding_param + 1, binding_param + 2);
  }
  const std::string& source() const { return source_; }

  Met meet(const json& base, const json& here, const json& there) {
    Met met;
    left_ = here;
    if (!base.is_object() || !here.is_object()) return met;
    for (const auto& [field, value] : here.items()) {
      auto was = base.find(field);
      if (was == base.end()) continue;  // an older base does not tell an edit of this field
      auto theirs = there.find(field);
      const json& remote = theirs == there.end() ? value : *theirs;
      if (value == *was || value == remote) continue;
      met.kept.push_back(field);
      if (remote != *was) met.conflict = true;
    }
    for (const auto& field : met.kept) {
      if (!kept_base_.is_object()) kept_base_ = json::object();
      kept_base_[field] = base[field];
    }
    return met;
  }

  // The key each remote object of this run brings (type, remote id -> its vrf_key).
  void incoming(std::string_view type, const std::string& external_id, const std::string& key) {
    incoming_.insert_or_assign(binding_key(type, external_id), key);
  }
  // For a merge holding every object before it starts: `tell` gives each object's key through `incoming`, run
  // only once a renumbering asks for them (most syncs have none).
  void incoming_when_asked(std::function<void()> tell) { tell_incoming_ = std::move(tell); }
  // A prefix or an address is keyed by its text and its VRF.
  static std::string vrf_key(std::string_view text, std::string_view vrf) { return fmt::format("{}\x1f{}", text, vrf); }

  // Renumbering at the server (two objects swapping their prefixes): the record that holds `key` in `table` (found
  // by `holder_sql` with `holder_args`) is moved aside when it is bound to an object of this run that brings it
  // elsewhere, so the bound update taking `key` can go on; that object's own update gives the record its new key later
  // in the run. Answers whether it moved one. A holder whose object has not arrived yet is noted: should it arrive
  // later in the run, the merge runs again over the whole collections (`whole_needed`); one the server no longer
  // has brings no key, and the update meets the record as it is.
  template <class... Args>
  Result<bool> move_aside(std::string_view type, std::string_view table, std::string_view column,
                          const std::string& key, std::string_view holder_sql, const Args&... holder_args) {
    auto holder = natural(holder_sql, holder_args...);
    if (!holder) return std::unexpected(holder.error());
    if (!*holder) return false;
    if (tell_incoming_) std::exchange(tell_incoming_, nullptr)();
    const std::string prefix = binding_key(type, "");
    bool moving = false;
    for (const auto& [bound, record] : bindings_) {
      if (record.local_id != **holder || !bound.starts_with(prefix)) continue;
      auto brought = incoming_.find(bound);
      if (brought == incoming_.end()) {
        unarrived_.push_back(bound);
        return false;
      }
      moving = moving || !stays_at(type, brought->second, key);
    }
    if (!moving) return false;
    auto moved =
        run(db_, fmt::format("UPDATE {0} SET {1} = {1} || '{2}' WHERE id = ?1", table, column, kMovingMark), **holder);
    if (!moved) return std::unexpected(moved.error());
    return true;
  }
  // Whether a holder move_aside met before its object arrived came later in the run (`present`: by binding type,
  // every remote id received).
  bool whole_needed(const Present& present) const {
    return std::any_of(unarrived_.begin(), unarrived_.end(),
                       [&](const std::string& key) { return present_in(present, key) == true; });
  }

  // Whether an object bringing `brought` leaves its record where `held` is. A prefix stays in its block within its
  // VRF whatever its spelling there ("2001:db8:0:2::/64" keeps a record typed "2001:db8:0:2::7/64" where it is);
  // anything else stays only on the same text.
  static bool stays_at(std::string_view type, std::string_view brought, std::string_view held) {
    if (brought == held) return true;
    if (type != "prefix") return false;
    const auto brought_vrf = brought.find('\x1f');
    const auto held_vrf = held.find('\x1f');
    if (brought_vrf == std::string_view::npos || held_vrf == std::string_view::npos ||
        brought.substr(brought_vrf) != held.substr(held_vrf)) {
      return false;
    }
    const auto brought_block = prefix_block(brought.substr(0, brought_vrf));
    const auto held_block = prefix_block(held.substr(0, held_vrf));
    return brought_block && held_block && *brought_block == *held_block;
  }

  IpamDatabase& db() { return db_; }
  void message(Error line) { totals_.messages.push_back(std::move(line)); }

 private:
  bool stopped() const { return redo_ || lost_; }

  // Whether `present` holds the binding `key`'s remote object; none when it does not list the binding's type.
  static std::optional<bool> present_in(const Present& present, std::string_view key) {
    const auto split = key.find('\x1f');
    auto kept = present.find(std::string(key.substr(0, split)));
    if (kept == present.end()) return std::nullopt;
    return kept->second.contains(std::string(key.substr(split + 1)));
  }

  // The binding's base with the fields the record kept at their old base, every other field at the record's value.
  // It is put together by the store in the text its base statements write, so a later read finds the record
  // agreeing with it in SQL, and written only when it differs: an unchanged re-sync of an edited record writes
  // nothing.
  Result<void> keep_base(std::string_view type, const std::string& external_id) {
    const auto text = [](const sqlite::Statement& s) { return s.optional_text(0); };
    // The base the binding's record holds now.
    auto fresh = db_.read_row_cached(
        fmt::format("SELECT ({}) FROM external_refs WHERE source_name = ?1 AND external_type = ?2 AND external_id = ?3",
                    writeback_base_select(type, "external_refs.local_id")),
        text, source_, type, external_id);
    if (!fresh) return std::unexpected(fresh.error());
    std::optional<std::string> merged = fresh->value_or(std::nullopt);
    for (const auto& [field, value] : kept_base_.items()) {
      if (!merged) break;
      // A kept value is bound as its own kind, so the store writes it as its base statements do.
      static constexpr std::string_view kSet = "SELECT json_set(?1, ?2, ?3)";
      const std::string path = fmt::format("$.\"{}\"", field);
      Result<std::optional<std::optional<std::string>>> set =
          value.is_string() ? db_.read_row_cached(kSet, text, *merged, path, value.get_ref<const std::string&>())
          : value.is_number_integer() ? db_.read_row_cached(kSet, text, *merged, path, value.get<std::int64_t>())
          : value.is_null()           ? db_.read_row_cached(kSet, text, *merged, path, std::nullopt)
                                      : db_.read_row_cached("SELECT json_set(?1, ?2, json(?3))", text, *merged, path,
                                                            value.dump(-1, ' ', false, json::error_handler_t::replace));
      if (!set) return std::unexpected(set.error());
      merged = set->value_or(std::nullopt);
    }
    return run(db_,
               "UPDATE external_refs SET fingerprint = ?4 WHERE source_name = ?1 AND external_type = ?2"
               " AND external_id = ?3 AND fingerprint IS NOT ?4",
               source_, type, external_id, merged);
  }

  template <class Body>
  Result<void> in_savepoint(Body body) {
    Result<void> done = run(db_, "SAVEPOINT merge_object");
    if (!done) return done;
    done = body();
    if (!done) (void)run(db_, "ROLLBACK TO merge_object");
    if (auto released = run(db_, "RELEASE merge_object"); !released && done) done = released;
    return done;
  }

  // The upsert of a new binding whose base is read from its record (?6).
  static const std::string& binding_upsert(std::string_view type) {
    static const std::string group = IpamDatabase::external_ref_upsert(writeback_base_select("vlan_group", "?6"));
    static const std::string vlan = IpamDatabase::external_ref_upsert(writeback_base_select("vlan", "?6"));
    static const std::string prefix = IpamDatabase::external_ref_upsert(writeback_base_select("prefix", "?6"));
    static const std::string address = IpamDatabase::external_ref_upsert(writeback_base_select("ip_address", "?6"));
    if (type == "vlan_group") return group;
    if (type == "vlan") return vlan;
    if (type == "prefix") return prefix;
    return address;
  }

  static std::string_view record_table(std::string_view type) {
    if (type == "vlan_group") return "vlan_groups";
    if (type == "vlan") return "vlans";
    if (type == "prefix") return "prefixes";
    return "ip_addresses";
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
  // A binding as this run knows it: its record.
  struct Bound {
    std::string local_id;
  };
  std::unordered_map<std::string, Bound> bindings_;             // type and remote id -> binding
  std::optional<std::pair<std::string, std::string>> pending_;  // the binding the current object wrote
  std::unordered_map<std::string, std::string> owners_;         // type and local id -> owning remote id
  std::optional<std::string> claimed_;                          // the record the current object came to own
  std::unordered_map<std::string, std::string> incoming_;       // type and remote id -> the key it brings
  std::function<void()> tell_incoming_;                         // fills incoming_ when first asked
  json kept_base_;                                              // the base of the fields the current object kept
  json left_;                           // the current object's record as it was read, named as its base names them
  bool agreed_ = false;                 // the current object's record was read holding its base's values
  std::string_view text_;               // the current object's stored text, when made beforehand
  std::string made_;                    // else that text once made here
  std::vector<std::string> unarrived_;  // the bindings (type and remote id) of holders met before their object
  bool redo_ = false;                   // a quick merge met an object that failed after writing
  std::optional<Error> lost_;           // SQLite rolled the transaction back
};

// The member's value, or "缺少 <field>" when the remote object lacks it.
inline Result<std::string> required(const std::optional<std::string>& value, std::string_view field) {
  if (!value) return fail(error_kind("ipam.missingField"), {{"field", std::string(field)}});
  return *value;
}

// A description the server sends no value for (`value` none), for the bound object `external_id`: when the object
// as last seen gave one (from any of `members`), the server has cleared it, and the record takes the cleared text
// as NetBox sends it, empty (an edit here since meets it as a conflict); a record with none here stays as it is.
// When the server never gave one: none, and the record keeps its own (a description typed here for an object
// without one). `raw`: the object as sent.
Result<std::optional<std::string>> sent_or_cleared(Merge& m, std::string_view type, const std::string& external_id,
                                                   const json& raw, std::optional<std::string> value,
                                                   std::initializer_list<std::string_view> members);

// Names one remote object in a message: its kind, key, id and scope (VRF, group, section).
using Label = std::function<Error()>;

struct VlanValues {
  std::string external_id;
  std::int64_t number = 0;
  std::string name;
  std::optional<std::string> group_id;  // local
  std::optional<std::string> description;
};

struct AddressValues {
  std::string external_id;
  std::string address;  // normalised
  std::string host;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<std::string> device_id;
  std::string discovered_by;
  bool bound_update_approves = false;  // a bound update turns every review status but "pending" into "approved"
  std::string vrf;                     // "" for the global table
};

// A VLAN group: `slug` is given by NetBox only; phpIPAM groups have none and keep it untouched.
struct GroupValues {
  std::string external_id;
  std::string name;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  bool has_slug = false;
};

struct PrefixValues {
  std::string external_id;
  std::string prefix;  // normalised
  std::string vrf;     // "" for the global table
  std::optional<std::string> description;
};

// Each kind of record's three ways (see take_way in source_merge.cpp).
Result<void> merge_prefix(Merge& m, const PrefixValues& p, const json& raw, const Label& label);
Result<void> merge_vlan(Merge& m, const VlanValues& v, const json& raw, const Label& label);
Result<void> merge_address(Merge& m, const AddressValues& a, const json& raw, const Label& label);
Result<void> merge_group(Merge& m, const GroupValues& g, const json& raw, const Label& label);

// A merge rewrites most pages of the tables it touches. With the default page cache (2 MB) SQLite spills dirty
// pages into the log mid-transaction and reads them back; this cache (in KiB) holds a large import whole. The
// connection goes back to the pool with the size it had.
constexpr std::string_view kMergePageCache = "PRAGMA cache_size = -65536";

// How one run of a merge goes: the first phpIPAM run merges the addresses as their list is read; a whole run merges
// every object received at once, and a careful one does so with a savepoint per object.
enum class Pass { Streaming, Whole, Careful };

// A run's totals, or the pass to run again with (its writes rolled back).
using PassOutcome = std::variant<SyncTotals, Pass>;

// The outcome of a merge's finish: a quick pass met an object that failed after writing, so it runs carefully.
inline Result<PassOutcome> outcome(Result<std::optional<SyncTotals>> finished) {
  if (!finished) return std::unexpected(finished.error());
  if (!*finished) return PassOutcome(Pass::Careful);
  return PassOutcome(std::move(**finished));
}

// Frees a sync's received objects after the answer, on a task of their own: a large sync's take a while.
template <class Objects>
void free_later(Objects&& objects) {
  Runtime::instance().spawn(
      [kept = std::make_shared<std::decay_t<Objects>>(std::move(objects))]() mutable { kept.reset(); });
}

// Runs one merge in one transaction, from the `first` pass and, should a pass ask for it, again with the pass it
// names (see the top of this file): `body(pass)` gives the totals or the pass to run next. `before(pass)` runs
// ahead of each pass outside any transaction, so whatever it waits for (a request) holds no lock other writers
// meet. The merge's audit entry (the `source` and its totals) is written in the same transaction. A failure to
// begin, to read the bindings, of `before`, to write the entry or to commit ends the merge with nothing stored. The
// per-object savepoints keep their undo journals in memory rather than in a temporary file written page by page.
template <class Body>
Result<SyncTotals> in_transaction(IpamDatabase& db, std::string_view source, Pass first,
                                  const std::function<Result<void>(Pass)>& before, Body body) {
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
      if (before) {
        if (auto ready = before(pass); !ready) return std::unexpected(ready.error());
      }
      auto transaction = sqlite::Transaction::begin(db.raw());
      if (!transaction) return std::unexpected(sqlite::plain_error(transaction.error()));
      auto done = body(pass);
      if (!done) return std::unexpected(done.error());
      if (auto* again = std::get_if<Pass>(&*done)) {
        if (*again <= pass) return fail(error_kind("ipam.mergeRepeated"));
        pass = *again;
        log::info("[IPAM]", "merge runs again {}",
                  pass == Pass::Whole ? "over the whole collections" : "with a savepoint per object");
        continue;  // the transaction rolls back as it goes
      }
      auto& totals = std::get<SyncTotals>(*done);
      // One row says when every record bound to the source was seen; an unchanged record is not written.
      if (auto seen = db.execute_cached("INSERT INTO sync_sightings (source_name, seen_at) VALUES (?1, ?2)"
                                        " ON CONFLICT (source_name) DO UPDATE SET seen_at = excluded.seen_at",
                                        source, store_time());
          !seen) {
        return std::unexpected(seen.error());
      }
      if (auto committed = commit_with_sync_entry(db, *transaction, source, totals); !committed) {
        return std::unexpected(committed.error());
      }
      return std::move(totals);
    }
    return fail(error_kind("ipam.mergeRepeated"));
  }();
  if (*usual_cache) (void)db.raw().exec_script(fmt::format("PRAGMA cache_size = {}", **usual_cache));
  return merged;
}

}  // namespace kalvenor::ipam::detail
