// The IP address store: ipam.db (prefixes, addresses, ranges, VLANs and their groups, bindings to external IPAM
// objects, run records), the address functions every writer normalises with, and the record operations.
//
// The store's connections are long-lived and lent to one operation at a time: a handle from IpamDatabase::open
// holds one until it is dropped.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_kinds.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/sqlite.hpp"

namespace kalvenor::ipam {

inline constexpr const char* kDatabaseFileName = "ipam.db";

// ---- Address functions ------------------------------------------------------------------------------------------

struct Ipv4Bounds {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint64_t size = 0;
  bool operator==(const Ipv4Bounds&) const = default;
};

// A parsed address: IPv4 in the low 32 bits of `v4`, or the 16 bytes of an IPv6 address.
struct IpAddress {
  int family = 4;
  std::uint32_t v4 = 0;
  std::array<std::uint8_t, 16> v6{};
};

// Strict parsing: IPv4 is four decimal parts 0-255 without leading zeros; IPv6 a standard text without brackets
// or zone. Anything else is "invalid IP address syntax".
Result<IpAddress> parse_ip(std::string_view text);
// The standard text: dotted quad, or RFC 5952 for IPv6 (a dotted tail only for IPv4-mapped addresses).
std::string format_ip(const IpAddress& address);

// A prefix as it is kept: IPv4 host bits cleared, an IPv6 address in its standard text with its host bits kept.
Result<std::string> normalize_cidr(std::string_view input);
// The block a prefix text names, host bits cleared in both families: the one text of all spellings of a block.
Result<std::string> prefix_block(std::string_view input);
Result<std::string> normalize_host_cidr(std::string_view input);
Result<std::string> extract_host_ip(std::string_view cidr);
Result<int> ip_family_for_cidr(std::string_view cidr);
Result<Ipv4Bounds> cidr_bounds(std::string_view prefix);

// An address as one number of its family (IPv4 in the low 32 bits), wide enough for IPv6.
using AddressNumber = unsigned __int128;
AddressNumber address_number(const IpAddress& address);
// The first and last address of a prefix of either family, host bits cleared.
struct AddressBlock {
  int family = 4;
  AddressNumber first = 0;
  AddressNumber last = 0;
};
Result<AddressBlock> address_block(std::string_view prefix);

// A number of addresses, up to the 2^128 of the whole IPv6 space (one more than an AddressNumber holds).
struct AddressCount {
  AddressNumber value = 0;
  bool whole_ipv6_space = false;  // the count is 2^128; `value` is 0
  static AddressCount of_interval(AddressNumber first, AddressNumber last, int family);
  double as_double() const;
  // A JSON number while a double holds it exactly (every IPv4 figure), else its decimal text.
  json to_json_value() const;
  bool operator==(const AddressCount&) const = default;
};
// An IPv4 address exactly as written (IPv6: "暂不支持 IPv6 范围计算").
Result<std::uint32_t> parse_range_bound(std::string_view text);
Result<std::uint64_t> ip_range_size(std::string_view start, std::string_view end);

struct PrefixRecord;
// The `prefix_cidr` of the longest containing prefix of the address's family in the address's VRF ("" for the
// global table; the first on equal length), or none. Records whose text cannot be read are passed over.
std::optional<std::string> find_containing_prefix(std::string_view address, std::span<const PrefixRecord> prefixes,
                                                  std::string_view vrf = "");

// The same search for many addresses over one prefix list: each prefix is bounded once, when this is built.
class ContainingPrefixes {
 public:
  explicit ContainingPrefixes(std::span<const PrefixRecord> prefixes);
  std::optional<std::string> find(std::string_view address, std::string_view vrf = "") const;

 private:
  struct Block {
    int family = 4;
    std::array<std::uint8_t, 16> network{};  // IPv4 in the first four bytes
    unsigned length = 0;
    std::string cidr;
    std::string vrf;
  };
  std::vector<Block> blocks_;  // longest first; list order among equal lengths
};

// ---- The store --------------------------------------------------------------------------------------------------

struct ExternalRefRecord {
  std::string id;
  std::string source_name;
  std::string external_type;
  std::string external_id;
  std::optional<std::string> fingerprint;
  json raw_payload;  // null when the column is NULL or not JSON
  std::string updated_at;
};
void to_json(json& j, const ExternalRefRecord& r);

// What a prefix scan answers; its run row is kept in scan_jobs.
struct IpamScanResponse {
  bool success = false;
  std::string job_id;
  std::int64_t discovered = 0;
  std::int64_t updated = 0;
  std::int64_t failed = 0;
  Error message;  // with its kind, for the page to word in its language
};
void to_json(json& j, const IpamScanResponse& r);

// A prefix record as a write of another spelling of its block meets it.
struct HeldPrefix {
  std::string id;
  std::string prefix_cidr;
};

// The refusal of a typed or imported prefix whose block `held` already holds in `vrf` ('' the global table), naming
// the text the block is held under.
Error prefix_block_taken(const HeldPrefix& held, std::string_view vrf);

class IpamDatabase {
 public:
  // ipam.db in the application data directory, its schema created and upgraded.
  static Result<IpamDatabase> open();
  // Same for an explicit file (tests and benchmarks).
  static Result<IpamDatabase> open_file(const std::filesystem::path& file);

  IpamDatabase(IpamDatabase&&) = default;
  IpamDatabase& operator=(IpamDatabase&& other) noexcept;

  // `table` is always one of the store's own table names, never outside text.
  Result<void> ensure_optional_column(std::string_view table, std::string_view column, std::string_view declaration);
  Result<bool> exists(std::string_view table, std::string_view id);
  // Whether the record an input names by `id` is stored; an input naming none is a new record (it gets a fresh
  // id), so nothing is looked up.
  Result<bool> exists_given(std::string_view table, const std::optional<std::string>& id);
  // The record of `vrf` holding the block of the prefix `cidr` (its network and length, host bits cleared) under
  // this text or another, other than `except_id`, or none. Every path that writes a prefix asks it in the
  // transaction of its write, so that one block is one record per VRF however it is spelt.
  Result<std::optional<HeldPrefix>> prefix_holding_block(std::string_view cidr, std::string_view vrf,
                                                         std::string_view except_id = {});
  Result<std::uint64_t> count_table(std::string_view table);
  // Removes the row and its bindings in one transaction; an id that is not stored fails `missing` (with "id").
  Result<void> delete_record(std::string_view table, std::string_view local_type, std::string_view id,
                             const ErrorKind& missing);

  // Bindings, ordered by source name, then remote type.
  Result<std::vector<ExternalRefRecord>> get_external_refs(std::string_view local_type, std::string_view local_id);
  Result<void> upsert_external_ref(std::string_view source_name, std::string_view external_type,
                                   std::string_view external_id, std::string_view local_type, std::string_view local_id,
                                   const std::optional<std::string>& fingerprint, const json& raw_payload);
  // The same stamped `now`: a merge gives an object's record and its binding one time.
  Result<void> upsert_external_ref(std::string_view source_name, std::string_view external_type,
                                   std::string_view external_id, std::string_view local_type, std::string_view local_id,
                                   const std::optional<std::string>& fingerprint, const json& raw_payload,
                                   std::string_view now);
  // The upsert's statement with `fingerprint` as the SQL expression of the fingerprint: ?6 is the local id, ?7 the
  // fingerprint given. A binding whose fingerprint is read from its record takes one statement instead of two.
  static std::string external_ref_upsert(std::string_view fingerprint);
  Result<void> upsert_external_ref_by(std::string_view statement, std::string_view source_name,
                                      std::string_view external_type, std::string_view external_id,
                                      std::string_view local_type, std::string_view local_id,
                                      const std::optional<std::string>& fingerprint, std::string_view payload,
                                      std::string_view now);
  // A binding known to be there that keeps its local record and fingerprint: only a payload that differs from the
  // stored one is written, with its change time, so an object the server did not change writes nothing and none
  // of the table's indexes moves. Both take the payload's stored text (stored_payload_text).
  Result<void> refresh_external_ref(std::string_view source_name, std::string_view external_type,
                                    std::string_view external_id, std::string_view payload, std::string_view now);
  Result<std::optional<std::string>> find_local_id_by_external_ref(std::string_view source_name,
                                                                   std::string_view external_type,
                                                                   std::string_view external_id);
  Result<void> record_sync_run(std::string_view source_name, std::string_view status, std::int64_t added,
                               std::int64_t updated, std::int64_t conflicts, std::int64_t failed,
                               std::string_view message);
  Result<void> record_scan_job(std::string_view prefix_cidr, const IpamScanResponse& response);
  // Writes the audit entry of a change into the transaction making the change (which must be under way): the entry
  // waits in the outbox until the trail takes it, and the change and its entry are stored or neither is. Whoever
  // commits then sets audit_outbox_may_hold().
  Result<void> write_audit_entry(std::string_view action, const json& detail);

  // Statements whose errors read as SQLite's own message.
  template <class... Args>
  Result<int> execute(std::string_view sql, const Args&... args) {
    auto changed = db_->execute(sql, args...);
    if (!changed) return std::unexpected(sqlite::plain_error(changed.error()));
    return changed;
  }
  template <class... Args>
  Result<sqlite::Statement> query(std::string_view sql, const Args&... args) {
    auto stmt = db_->query(sql, args...);
    if (!stmt) return std::unexpected(sqlite::plain_error(stmt.error()));
    return stmt;
  }
  static Result<bool> next(sqlite::Statement& stmt);

  // Every row of a query, each made by `from_row`.
  template <class FromRow, class... Args>
  auto read_rows(std::string_view sql, FromRow from_row, const Args&... args) {
    auto stmt = query(sql, args...);
    return stmt ? collect_rows(*stmt, from_row) : std::unexpected(stmt.error());
  }
  // The first row of a query, or none.
  template <class FromRow, class... Args>
  auto read_row(std::string_view sql, FromRow from_row, const Args&... args) {
    auto stmt = query(sql, args...);
    return stmt ? first_row(*stmt, from_row) : std::unexpected(stmt.error());
  }
  // The same for statements run once per object of a long batch: each text is prepared once per handle and its
  // statement reset after every use, so no read stays open between calls; the values are bound without a copy, as
  // they outlive the call.
  template <class... Args>
  Result<int> execute_cached(std::string_view sql, const Args&... args) {
    auto use = use_cached(sql, args...);
    if (!use) return std::unexpected(use.error());
    if (auto done = (*use)->run(); !done) return std::unexpected(sqlite::plain_error(done.error()));
    return sqlite3_changes(db_->handle());
  }
  template <class FromRow, class... Args>
  auto read_rows_cached(std::string_view sql, FromRow from_row, const Args&... args) {
    auto use = use_cached(sql, args...);
    return use ? collect_rows(**use, from_row) : std::unexpected(use.error());
  }
  template <class FromRow, class... Args>
  auto read_row_cached(std::string_view sql, FromRow from_row, const Args&... args) {
    auto use = use_cached(sql, args...);
    return use ? first_row(**use, from_row) : std::unexpected(use.error());
  }
  sqlite::Database& raw() { return *db_; }
  // Copies the write-ahead log of the store at `file` back into it on a pooled connection (a passive checkpoint);
  // a store that is no longer there is left alone, not made again.
  static Result<void> copy_log_back(const std::filesystem::path& file);

 private:
  explicit IpamDatabase(sqlite::PooledConnection lease) : lease_(std::move(lease)), db_(&lease_.db()) {}
  // A store over a connection that is being set up.
  explicit IpamDatabase(sqlite::Database& db) : db_(&db) {}
  static Result<void> set_up(sqlite::Database& db);

  Result<sqlite::Statement*> cached(std::string_view sql);

  // One use of a cached statement: reset when the use ends, however it ends (a row's reader that throws included),
  // so the next use never binds to a statement still running nor steps the query before it.
  class CachedUse {
   public:
    explicit CachedUse(sqlite::Statement& stmt) : stmt_(&stmt) {}
    CachedUse(CachedUse&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
    CachedUse& operator=(CachedUse&&) = delete;
    ~CachedUse() {
      if (stmt_) stmt_->reset();
    }
    sqlite::Statement& operator*() const { return *stmt_; }
    sqlite::Statement* operator->() const { return stmt_; }

   private:
    sqlite::Statement* stmt_;
  };
  template <class... Args>
  Result<CachedUse> use_cached(std::string_view sql, const Args&... args) {
    auto stmt = cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    CachedUse use(**stmt);
    if (auto bound = use->bind_all_borrowed(args...); !bound)
      return std::unexpected(sqlite::plain_error(bound.error()));
    return use;
  }

  template <class FromRow>
  using RowOf = decltype(std::declval<FromRow&>()(std::declval<const sqlite::Statement&>()));
  template <class FromRow>
  static Result<std::vector<RowOf<FromRow>>> collect_rows(sqlite::Statement& stmt, FromRow& from_row) {
    std::vector<RowOf<FromRow>> rows;
    while (true) {
      auto row = next(stmt);
      if (!row) return std::unexpected(row.error());
      if (!*row) return rows;
      rows.push_back(from_row(stmt));
    }
  }
  template <class FromRow>
  static Result<std::optional<RowOf<FromRow>>> first_row(sqlite::Statement& stmt, FromRow& from_row) {
    auto row = next(stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<RowOf<FromRow>>();
    return std::optional<RowOf<FromRow>>(from_row(stmt));
  }

  // The connection lives on the heap inside the lease, so db_ stays valid when the handle is moved.
  sqlite::PooledConnection lease_;
  sqlite::Database* db_;
  // Declared last: its statements are finalised before the connection goes back to the pool.
  std::map<std::string, sqlite::Statement, std::less<>> statements_;
};

// JSON text kept in a column: text that is not JSON, or nested too deep, reads as null.
json parse_stored_json(const std::optional<std::string>& text);
// A binding's raw payload as stored: compact, keys in ascending order (the JSON library keeps object keys sorted).
std::string stored_payload_text(const json& raw_payload);
// The bindings of a record for its detail: a failed read gives none rather than failing the detail.
std::vector<ExternalRefRecord> refs_or_none(IpamDatabase& db, std::string_view local_type, std::string_view local_id);

// A new record id: UUID version 4 text.
std::string new_id();

// Whether the store's audit outbox may hold entries not yet handed to the trail: set by each write to it and each
// time a store file is set up (a crash or a restored file may have left some there), cleared by a hand-over.
std::atomic<bool>& audit_outbox_may_hold();
// Writes a change's audit entry into the change's `transaction` and commits both: one synced commit, or neither is
// stored.
Result<void> commit_with_audit(IpamDatabase& db, sqlite::Transaction& transaction, std::string_view action,
                               const json& detail);
// A transaction of the store's own, or none when one is under way already: a caller that begun one takes this
// write, and whatever it writes beside it, into its single commit.
Result<std::optional<sqlite::Transaction>> own_transaction(
    IpamDatabase& db, sqlite::Transaction::Mode mode = sqlite::Transaction::Mode::Immediate);
// The store time: RFC 3339 UTC with "+00:00" and a fraction of 3, 6 or 9 digits only as needed.
std::string store_time();
// When a record of `table` (named so in the statement) was last seen: the later of the time a sync or scan wrote
// it and the last merge of a source it is bound to, unless that source no longer has it. A merge that finds a
// record unchanged writes nothing of it.
std::string last_seen_column(std::string_view table, std::string_view local_type);
std::string format_store_time(std::chrono::system_clock::time_point t);

// ---- Prefixes ---------------------------------------------------------------------------------------------------

struct PrefixRecord {
  std::string id;
  std::string prefix_cidr;
  std::int64_t family = 4;
  std::optional<std::string> description;
  std::optional<std::string> user_note;
  std::string source_status;
  std::string review_status;
  std::optional<std::string> last_seen_at;
  std::string created_at;
  std::string updated_at;
  std::string vrf;  // the VRF (VPN instance) it lives in; "" for the global table
  AddressCount total_addresses;
  AddressCount used_addresses;
  double utilization_percent = 0.0;
  std::uint64_t ip_count = 0;
  std::uint64_t child_prefix_count = 0;
  std::uint64_t range_count = 0;
};
void to_json(json& j, const PrefixRecord& r);

struct PrefixInput {
  std::optional<std::string> id;
  std::string prefix_cidr;
  std::optional<std::string> description;
  std::optional<std::string> user_note;
  std::optional<std::string> review_status;
  std::optional<std::string> vrf;  // trimmed; absent keeps the stored one, a new record goes to the global table
};
void from_json(const json& j, PrefixInput& input);

struct PrefixDetail {
  PrefixRecord prefix;
  std::vector<ExternalRefRecord> external_refs;
};
void to_json(json& j, const PrefixDetail& d);

// All prefix rows in ascending `prefix_cidr` (then VRF) order, figures 0.
Result<std::vector<PrefixRecord>> load_prefix_rows(IpamDatabase& db);
// All prefix rows with their utilisation figures, IPv4 and IPv6 alike, each counting the addresses and nested
// prefixes of its own VRF; a stored text that cannot be bounded reads all figures 0.
Result<std::vector<PrefixRecord>> list_prefixes(IpamDatabase& db);
Result<std::optional<PrefixDetail>> get_prefix_detail(IpamDatabase& db, std::string_view id);
Result<PrefixRecord> with_prefix_stats(IpamDatabase& db, PrefixRecord record);
// Stores the record (a new one without id) and answers its id; upsert_prefix also reads it back.
Result<std::string> save_prefix(IpamDatabase& db, const PrefixInput& input);
Result<PrefixDetail> upsert_prefix(IpamDatabase& db, const PrefixInput& input);

// ---- Overview and review ----------------------------------------------------------------------------------------

struct IpamOverview {
  std::uint64_t vlan_groups = 0;
  std::uint64_t vlans = 0;
  std::uint64_t prefixes = 0;
  std::uint64_t ip_addresses = 0;
  std::uint64_t ip_ranges = 0;
  std::uint64_t pending_reviews = 0;
  std::optional<std::string> last_sync_status;
  std::optional<std::string> last_sync_at;
};
void to_json(json& j, const IpamOverview& o);
Result<IpamOverview> get_overview(IpamDatabase& db);

struct ReviewStatusUpdateRequest {
  std::string object_type;
  std::vector<std::string> ids;
  std::string review_status;
};
void from_json(const json& j, ReviewStatusUpdateRequest& request);

struct ReviewStatusUpdateResponse {
  std::uint64_t updated = 0;
};
void to_json(json& j, const ReviewStatusUpdateResponse& r);
// The changes of one request in one deferred transaction; on any failure none of them stays.
Result<ReviewStatusUpdateResponse> update_review_status(IpamDatabase& db, const ReviewStatusUpdateRequest& request);

// ---- VLAN groups and VLANs --------------------------------------------------------------------------------------

struct VlanGroupRecord {
  std::string id;
  std::string name;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::string source_status;
  std::string review_status;
  std::optional<std::string> last_seen_at;
  std::string created_at;
  std::string updated_at;
};
void to_json(json& j, const VlanGroupRecord& r);

struct VlanGroupInput {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::optional<std::string> review_status;
};
void from_json(const json& j, VlanGroupInput& input);

struct VlanGroupDetail {
  VlanGroupRecord group;
  std::vector<ExternalRefRecord> external_refs;
};
void to_json(json& j, const VlanGroupDetail& d);

// By name, ASCII letters folded.
Result<std::vector<VlanGroupRecord>> list_vlan_groups(IpamDatabase& db);
Result<std::optional<VlanGroupDetail>> get_vlan_group_detail(IpamDatabase& db, std::string_view id);
// Stores the record (a new one without id) and answers its id; upsert_vlan_group also reads it back.
Result<std::string> save_vlan_group(IpamDatabase& db, const VlanGroupInput& input);
Result<VlanGroupDetail> upsert_vlan_group(IpamDatabase& db, const VlanGroupInput& input);

struct VlanRecord {
  std::string id;
  std::int64_t vlan_id = 0;
  std::string name;
  std::optional<std::string> vlan_group_id;
  std::optional<std::string> vlan_group_name;  // read at query time; none when the group is gone
  std::optional<std::string> description;
  std::optional<std::string> user_note;
  std::string source_status;
  std::string review_status;
  std::optional<std::string> last_seen_at;
  std::string created_at;
  std::string updated_at;
};
void to_json(json& j, const VlanRecord& r);

struct VlanInput {
  std::optional<std::string> id;
  std::int64_t vlan_id = 0;
  std::string name;
  std::optional<std::string> vlan_group_id;
  std::optional<std::string> description;
  std::optional<std::string> user_note;
  std::optional<std::string> review_status;
};
void from_json(const json& j, VlanInput& input);

struct VlanDetail {
  VlanRecord vlan;
  std::vector<ExternalRefRecord> external_refs;
};
void to_json(json& j, const VlanDetail& d);

// By VLAN number, then name with ASCII letters folded.
Result<std::vector<VlanRecord>> list_vlans(IpamDatabase& db);
Result<std::optional<VlanDetail>> get_vlan_detail(IpamDatabase& db, std::string_view id);
// The group id is stored as given, without looking the group up.
// Stores the record (a new one without id) and answers its id; upsert_vlan also reads it back.
Result<std::string> save_vlan(IpamDatabase& db, const VlanInput& input);
Result<VlanDetail> upsert_vlan(IpamDatabase& db, const VlanInput& input);

// ---- IP addresses -----------------------------------------------------------------------------------------------

struct IpAddressRecord {
  std::string id;
  std::string address_cidr;
  std::string host_ip;
  bool is_static_binding = false;
  std::optional<std::string> mac_address;
  std::optional<std::string> learned_interface;
  std::optional<std::string> collector_device_id;
  std::optional<std::string> description;
  std::optional<std::string> user_note;
  std::optional<std::string> status;
  std::optional<std::string> device_id;
  std::string source_status;
  std::string review_status;
  std::optional<std::string> discovered_by;
  std::optional<std::string> last_seen_at;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> prefix_cidr;  // computed on every read
  std::string vrf;                         // the VRF (VPN instance) it lives in; "" for the global table
  // First written at the host length because what found it (a scan, an ARP table) gave no mask.
  bool mask_unknown = false;
};
void to_json(json& j, const IpAddressRecord& r);

struct IpAddressInput {
  std::optional<std::string> id;
  std::string address_cidr;
  std::optional<bool> is_static_binding;
  std::optional<std::string> mac_address;
  std::optional<std::string> learned_interface;
  std::optional<std::string> collector_device_id;
  std::optional<std::string> description;
  std::optional<std::string> user_note;
  std::optional<std::string> status;
  std::optional<std::string> device_id;
  std::optional<std::string> review_status;
  std::optional<std::string> vrf;  // trimmed; absent keeps the stored one, a new record goes to the global table
  // Absent keeps the stored flag while the address stays as stored; a changed address was given its mask.
  std::optional<bool> mask_unknown;
};
void from_json(const json& j, IpAddressInput& input);

struct IpAddressDetail {
  IpAddressRecord ip;
  std::vector<ExternalRefRecord> external_refs;
};
void to_json(json& j, const IpAddressDetail& d);

// By the text of host_ip (then VRF and address), each with its containing prefix.
Result<std::vector<IpAddressRecord>> list_ip_addresses(IpamDatabase& db);
Result<std::optional<IpAddressDetail>> get_ip_address_detail(IpamDatabase& db, std::string_view id);
// The same placed among prefixes read once for many records (reading them for each was records times prefixes).
Result<std::optional<IpAddressDetail>> get_ip_address_detail_among(IpamDatabase& db, std::string_view id,
                                                                   const ContainingPrefixes& prefixes);
// The stored prefixes, as records are placed among them.
Result<ContainingPrefixes> containing_prefixes(IpamDatabase& db);
// Stores the record (a new one without id) and answers its id; upsert_ip_address also reads it back.
Result<std::string> save_ip_address(IpamDatabase& db, const IpAddressInput& input);
Result<IpAddressDetail> upsert_ip_address(IpamDatabase& db, const IpAddressInput& input);

// ---- IP ranges --------------------------------------------------------------------------------------------------

struct IpRangeRecord {
  std::string id;
  std::string start_ip;
  std::string end_ip;
  std::optional<std::string> description;
  std::string source_status;
  std::string review_status;
  std::optional<std::string> last_seen_at;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> prefix_cidr;  // of the start address, computed on every read
  std::uint64_t size = 0;                  // addresses from start to end; 0 when it cannot be counted
};
void to_json(json& j, const IpRangeRecord& r);

struct IpRangeInput {
  std::optional<std::string> id;
  std::string start_ip;
  std::string end_ip;
  std::optional<std::string> description;
  std::optional<std::string> review_status;
};
void from_json(const json& j, IpRangeInput& input);

struct IpRangeDetail {
  IpRangeRecord range;
  std::vector<ExternalRefRecord> external_refs;
};
void to_json(json& j, const IpRangeDetail& d);

// By the text of start_ip, then of end_ip.
Result<std::vector<IpRangeRecord>> list_ip_ranges(IpamDatabase& db);
Result<std::optional<IpRangeDetail>> get_ip_range_detail(IpamDatabase& db, std::string_view id);
// IPv4 bounds only, stored as supplied once they parse exactly and the start is not above the end.
Result<IpRangeDetail> upsert_ip_range(IpamDatabase& db, const IpRangeInput& input);

// ---- Terminal-trace jobs ----------------------------------------------------------------------------------------

struct TerminalTraceJobRecord {
  std::string id;
  std::string query_ip;
  std::string status;
  std::int64_t progress_current = 0;
  std::int64_t progress_total = 0;
  std::optional<std::string> progress_message;
  json result_json;  // null when none is stored (or the stored text is not JSON)
  std::optional<std::string> error_message;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> finished_at;
};
void to_json(json& j, const TerminalTraceJobRecord& r);

struct TerminalTraceJobCreateRequest {
  std::string query_ip;
};
void from_json(const json& j, TerminalTraceJobCreateRequest& request);

// Absent and null fields keep the stored values.
struct TerminalTraceJobUpdateRequest {
  std::string id;
  std::optional<std::string> status;
  std::optional<std::int64_t> progress_current;
  std::optional<std::int64_t> progress_total;
  std::optional<std::string> progress_message;
  std::optional<json> result_json;
  std::optional<std::string> error_message;
  bool finished = false;
};
void from_json(const json& j, TerminalTraceJobUpdateRequest& request);

// The traced address trimmed, when it is a dotted IPv4 address; checked before the store is opened.
Result<std::string> terminal_trace_address(std::string_view query_ip);
Result<std::optional<TerminalTraceJobRecord>> get_terminal_trace_job(IpamDatabase& db, std::string_view id);
// `address` as terminal_trace_address gives it.
Result<TerminalTraceJobRecord> create_terminal_trace_job(IpamDatabase& db, std::string_view address);
// The job after an update, and whether the update changed it (a finished job is frozen: it is answered as stored,
// also when another caller finished it meanwhile).
struct TerminalTraceJobUpdate {
  TerminalTraceJobRecord job;
  bool changed = false;
};
Result<TerminalTraceJobUpdate> update_terminal_trace_job(IpamDatabase& db,
                                                         const TerminalTraceJobUpdateRequest& request);
// Newest first; `limit` absent: 20, clamped to 1..100.
Result<std::vector<TerminalTraceJobRecord>> list_terminal_trace_jobs(IpamDatabase& db,
                                                                     std::optional<std::int64_t> limit);
Result<void> delete_terminal_trace_job(IpamDatabase& db, std::string_view id);

// ---- Address ping and port scan ---------------------------------------------------------------------------------

// An address argument read strictly (parse_ip), refused by the argument reader otherwise.
struct HostAddress {
  IpAddress address;
};
void from_json(const json& j, HostAddress& host);

// "reply" with its latency, "timeout" or "no_echo_reply".
struct IpamPingResult {
  std::string status;
  std::optional<double> latency_ms;
};
void to_json(json& j, const IpamPingResult& r);

// One ICMP echo (v4 or v6 by the address) with a 2 s limit: "reply", "no_echo_reply", "timeout", or "unmeasured"
// when no place for the echo came free in time (nothing sent); fails when the echo could not be sent otherwise.
Result<IpamPingResult> ping_address(const IpAddress& address);

struct IpamPortScanRequest {
  std::string id;
};
void from_json(const json& j, IpamPortScanRequest& request);

struct IpamPortScanResponse {
  bool success = true;
  std::string id;
  std::string host_ip;
  std::vector<std::uint16_t> open_ports;
  std::uint32_t scanned_ports = 0;
  Error message;  // with its kind
};
void to_json(json& j, const IpamPortScanResponse& r);

struct PortScanSettings {
  std::uint16_t last_port = 65535;  // ports 1 to this
  std::size_t in_flight = 512;
  std::chrono::milliseconds connect_limit{200};
};

// The ports of `address` that accept a TCP connection, ascending. A connect that fails for want of a local
// descriptor, buffer or port is tried again after a short wait rather than counted as closed.
std::vector<std::uint16_t> scan_all_tcp_ports(const std::string& address, const PortScanSettings& settings = {});
// The description with its port-scan line replaced by one for `open_ports`, placed last.
// A description without blank lines and without the lines starting with `mark`, each ended by a line feed.
std::string lines_without_mark(const std::optional<std::string>& current, std::string_view mark);

std::string merge_port_scan_description(const std::optional<std::string>& current,
                                        std::span<const std::uint16_t> open_ports);
// Scans the stored address of `request.id` and merges the finding into its description as stored at the end.
Result<IpamPortScanResponse> scan_ip_ports(const IpamPortScanRequest& request, const PortScanSettings& settings = {});

// ---- Prefix discovery scan --------------------------------------------------------------------------------------

// An inventory device with its management address, as the page passes it with scans and syncs.
struct DeviceLink {
  std::string id;
  std::string ip;
};
void from_json(const json& j, DeviceLink& d);
// Host address text to device id.
using DeviceMap = std::map<std::string, std::string, std::less<>>;
// Links with an address, keyed by the address trimmed; a later link wins.
DeviceMap build_device_map(const std::vector<DeviceLink>& links);

struct IpamScanRequest {
  std::string prefix_cidr;
  std::optional<std::uint64_t> concurrency;
  std::vector<DeviceLink> device_links;
};
void from_json(const json& j, IpamScanRequest& request);

// One host found alive: the echo flag and the verified ports, [], [22], [443] or [22, 443].
struct AliveHostScan {
  std::string address;
  bool echo_reply = false;
  std::vector<std::uint16_t> open_ports;
};

struct IpamScanProgressEvent {
  std::string job_id;
  std::string prefix_cidr;
  std::uint64_t scanned = 0;
  std::uint64_t total = 0;
  std::uint64_t alive = 0;
  std::uint64_t failed = 0;
  std::uint64_t concurrency = 0;
  std::uint64_t in_flight = 0;
  std::vector<std::string> active_ips;  // at most six, in start order
  std::optional<std::string> current_ip;
};
void to_json(json& j, const IpamScanProgressEvent& e);

inline constexpr const char* kScanProgressEvent = "ipam-scan-progress";
inline constexpr std::uint64_t kMaxScanAddresses = 4096;

// `in_flight` is the length of `active`; `active_ips` its first six entries.
IpamScanProgressEvent build_scan_progress_event(std::string_view job_id, std::string_view prefix, std::uint64_t scanned,
                                                std::uint64_t total, std::uint64_t alive, std::uint64_t failed,
                                                std::uint64_t concurrency, std::span<const std::string> active,
                                                std::optional<std::string> current_ip);

// Absent: 20; 0 runs one probe at a time; at most 50.
std::uint64_t effective_scan_concurrency(std::optional<std::uint64_t> requested);
// The host addresses of a normalised IPv4 prefix, ascending: without network and broadcast up to /30, both
// ends kept for /31 and /32.
Result<std::vector<std::string>> enumerate_scan_targets(std::string_view prefix);
// The prefix row refreshed ("local" stays "local", anything else becomes "scanned"), or a new scanned one, in one
// commit with its audit entry.
Result<void> ensure_scanned_prefix_exists(IpamDatabase& db, std::string_view prefix);
// The description with its scan line replaced by one for `host`, placed last.
std::string merge_scanner_description(const std::optional<std::string>& current, const AliveHostScan& host);

struct ScanPersistCounts {
  std::int64_t inserted = 0;
  std::int64_t updated = 0;
};
// Writes each alive host as a new row or onto the row holding its address, marked for review; host by host,
// so the rows before a failing statement stay.
Result<ScanPersistCounts> persist_scanned_alive_hosts(IpamDatabase& db, std::span<const AliveHostScan> alive,
                                                      const DeviceMap& devices);

// Probes every host address of the prefix (echo, SSH banner, HTTPS), records the live ones and the run, and
// hands `progress` one event before the first result, one per finished probe and one at the end.
Result<IpamScanResponse> scan_prefix(const IpamScanRequest& request,
                                     const std::function<void(const IpamScanProgressEvent&)>& progress);

}  // namespace kalvenor::ipam
