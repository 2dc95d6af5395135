// Prefixes and their utilisation: how much of each IPv4 or IPv6 block nested prefixes and recorded addresses take.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "ipam/ipam.hpp"
#include "platform/error_kinds.hpp"
#include "platform/record_reader.hpp"
#include "platform/text.hpp"

namespace kalvenor::ipam {

namespace {

const std::string kPrefixColumns = fmt::format(
    "id, prefix_cidr, family, description, user_note, source_status, review_status, {}, created_at, updated_at, vrf",
    last_seen_column("prefixes", "prefix"));

PrefixRecord prefix_from_row(const sqlite::Statement& row) {
  PrefixRecord r;
  r.id = row.text(0);
  r.prefix_cidr = row.text(1);
  r.family = row.int64(2);
  r.description = row.optional_text(3);
  r.user_note = row.optional_text(4);
  r.source_status = row.text(5);
  r.review_status = row.text(6);
  r.last_seen_at = row.optional_text(7);
  r.created_at = row.text(8);
  r.updated_at = row.text(9);
  r.vrf = row.text(10);
  return r;
}

struct Interval {
  AddressNumber first, last;
  auto operator<=>(const Interval&) const = default;
};

// Every prefix row with its block (none when the text cannot be bounded) and every recorded host address by its
// VRF and family, read once per command and shared by the figures of all prefixes.
struct UsageSnapshot {
  std::vector<PrefixRecord> prefixes;
  std::vector<std::optional<AddressBlock>> blocks;
  std::map<std::pair<std::string, int>, std::vector<AddressNumber>> hosts;  // each ascending, duplicates kept
};

Result<UsageSnapshot> read_snapshot(IpamDatabase& db) {
  UsageSnapshot snapshot;
  auto rows = load_prefix_rows(db);
  if (!rows) return std::unexpected(rows.error());
  snapshot.prefixes = std::move(*rows);
  for (const auto& prefix : snapshot.prefixes) {
    auto block = address_block(prefix.prefix_cidr);
    snapshot.blocks.push_back(block ? std::optional(*block) : std::nullopt);
  }
  auto stmt = db.query("SELECT host_ip, vrf FROM ip_addresses");
  if (!stmt) return std::unexpected(stmt.error());
  while (true) {
    auto row = IpamDatabase::next(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto address = parse_ip(stmt->text(0));
    if (address) snapshot.hosts[{stmt->text(1), address->family}].push_back(address_number(*address));
  }
  for (auto& [key, hosts] : snapshot.hosts) std::sort(hosts.begin(), hosts.end());
  return snapshot;
}

PrefixRecord fill_figures(PrefixRecord record, const UsageSnapshot& snapshot) {
  auto block = address_block(record.prefix_cidr);
  // A stored text that cannot be bounded (older data) reads all figures 0 rather than failing every listing.
  if (!block) return record;
  // A VPN instance's copies of a range are its own: only the addresses and prefixes of the record's VRF count.
  // A prefix is never its own child, nor is another spelling of its block (IPv6 texts keep their host bits).
  std::vector<Interval> intervals;
  for (std::size_t i = 0; i < snapshot.prefixes.size(); ++i) {
    const auto& child = snapshot.blocks[i];
    const auto& other = snapshot.prefixes[i];
    if (!child || child->family != block->family || other.vrf != record.vrf) continue;
    if (child->first == block->first && child->last == block->last) continue;
    if (child->first >= block->first && child->last <= block->last) {
      intervals.push_back({child->first, child->last});
      ++record.child_prefix_count;
    }
  }
  static const std::vector<AddressNumber> kNone;
  const auto in_vrf = snapshot.hosts.find({record.vrf, block->family});
  const auto& hosts = in_vrf == snapshot.hosts.end() ? kNone : in_vrf->second;
  auto from = std::lower_bound(hosts.begin(), hosts.end(), block->first);
  auto to = std::upper_bound(from, hosts.end(), block->last);
  record.ip_count = static_cast<std::uint64_t>(to - from);
  for (auto it = from; it != to; ++it) intervals.push_back({*it, *it});

  std::sort(intervals.begin(), intervals.end());
  std::vector<Interval> merged;
  for (const auto& interval : intervals) {
    // `last + 1` would wrap at the family's last address; nothing follows it to merge.
    if (!merged.empty() && (merged.back().last == block->last || interval.first <= merged.back().last + 1)) {
      merged.back().last = std::max(merged.back().last, interval.last);
    } else {
      merged.push_back(interval);
    }
  }
  // Disjoint intervals inside the block: their sizes add up to at most the block's.
  for (const auto& interval : merged) {
    const auto size = AddressCount::of_interval(interval.first, interval.last, block->family);
    if (size.whole_ipv6_space) {
      record.used_addresses = size;
      break;
    }
    record.used_addresses.value += size.value;
  }
  record.total_addresses = AddressCount::of_interval(block->first, block->last, block->family);
  const double total = record.total_addresses.as_double();
  record.utilization_percent = std::round(record.used_addresses.as_double() / total * 10000.0) / 100.0;
  record.range_count = 0;
  return record;
}

Result<std::optional<PrefixRecord>> load_prefix_row(IpamDatabase& db, std::string_view id) {
  auto stmt = db.query(fmt::format("SELECT {} FROM prefixes WHERE id = ?1", kPrefixColumns), id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = IpamDatabase::next(*stmt);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PrefixRecord>();
  return std::optional(prefix_from_row(*stmt));
}

}  // namespace

Result<std::vector<PrefixRecord>> load_prefix_rows(IpamDatabase& db) {
  auto stmt = db.query(fmt::format("SELECT {} FROM prefixes ORDER BY prefix_cidr ASC, vrf ASC", kPrefixColumns));
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<PrefixRecord> rows;
  while (true) {
    auto row = IpamDatabase::next(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    rows.push_back(prefix_from_row(*stmt));
  }
}

Result<std::vector<PrefixRecord>> list_prefixes(IpamDatabase& db) {
  auto snapshot = read_snapshot(db);
  if (!snapshot) return std::unexpected(snapshot.error());
  std::vector<PrefixRecord> listed;
  listed.reserve(snapshot->prefixes.size());
  for (const auto& prefix : snapshot->prefixes) listed.push_back(fill_figures(prefix, *snapshot));
  return listed;
}

Result<PrefixRecord> with_prefix_stats(IpamDatabase& db, PrefixRecord record) {
  auto snapshot = read_snapshot(db);
  if (!snapshot) return std::unexpected(snapshot.error());
  return fill_figures(std::move(record), *snapshot);
}

Result<std::optional<PrefixDetail>> get_prefix_detail(IpamDatabase& db, std::string_view id) {
  auto row = load_prefix_row(db, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PrefixDetail>();
  auto filled = with_prefix_stats(db, std::move(**row));
  if (!filled) return std::unexpected(filled.error());
  return std::optional(PrefixDetail{std::move(*filled), refs_or_none(db, "prefix", id)});
}

Result<std::string> save_prefix(IpamDatabase& db, const PrefixInput& input) {
  const std::string now = store_time();
  auto cidr = normalize_cidr(input.prefix_cidr);
  if (!cidr) return std::unexpected(cidr.error());
  auto family = ip_family_for_cidr(*cidr);
  if (!family) return std::unexpected(family.error());
  const std::string id = input.id ? *input.id : new_id();
  // The check that the block is free and the write it guards are one transaction (an import's, or this one's).
  auto own = own_transaction(db);
  if (!own) return std::unexpected(own.error());
  auto stored = db.read_row_cached(
      "SELECT prefix_cidr, vrf FROM prefixes WHERE id = ?1",
      [](const sqlite::Statement& s) { return std::pair(s.text(0), s.text(1)); }, id);
  if (!stored) return std::unexpected(stored.error());
  const std::string review = input.review_status.value_or("approved");
  std::optional<std::string> vrf;
  if (input.vrf) vrf = trim_white_space(*input.vrf);
  // An update keeps the VRF unless given. Another record holding the block under any text refuses the write; a
  // record that keeps its block and VRF is not refused for a copy an older file may hold beside it.
  const std::string target_vrf = vrf ? *vrf : *stored ? (*stored)->second : "";
  const bool same_block = *stored && (*stored)->second == target_vrf && prefix_block((*stored)->first) &&
                          *prefix_block((*stored)->first) == *prefix_block(*cidr);
  if (!same_block) {
    auto held = db.prefix_holding_block(*cidr, target_vrf, id);
    if (!held) return std::unexpected(held.error());
    if (*held) return std::unexpected(prefix_block_taken(**held, target_vrf));
  }
  auto written =
      *stored
          ? db.execute_cached(
                "UPDATE prefixes SET prefix_cidr = ?2, family = ?3, description = ?4, user_note = ?5, "
                "source_status = 'local', review_status = ?6, updated_at = ?7, vrf = COALESCE(?8, vrf) WHERE id = ?1",
                id, *cidr, *family, input.description, input.user_note, review, now, vrf)
          : db.execute_cached(
                "INSERT INTO prefixes (id, prefix_cidr, family, description, user_note, source_status, "
                "review_status, last_seen_at, created_at, updated_at, vrf) "
                "VALUES (?1, ?2, ?3, ?4, ?5, 'local', ?6, NULL, ?7, ?7, ?8)",
                id, *cidr, *family, input.description, input.user_note, review, now, vrf.value_or(""));
  if (!written) return std::unexpected(written.error());
  if (*own) {
    if (auto committed = (*own)->commit(); !committed) return std::unexpected(sqlite::plain_error(committed.error()));
  }
  return id;
}

Result<PrefixDetail> upsert_prefix(IpamDatabase& db, const PrefixInput& input) {
  auto id = save_prefix(db, input);
  if (!id) return std::unexpected(id.error());
  auto saved = get_prefix_detail(db, *id);
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return fail(error_kind("ipam.prefixNotReadBack"));
  return std::move(**saved);
}

void to_json(json& j, const PrefixRecord& r) {
  j = json{{"id", r.id},
           {"prefix_cidr", r.prefix_cidr},
           {"family", r.family},
           {"description", r.description},
           {"user_note", r.user_note},
           {"source_status", r.source_status},
           {"review_status", r.review_status},
           {"last_seen_at", r.last_seen_at},
           {"created_at", r.created_at},
           {"updated_at", r.updated_at},
           {"vrf", r.vrf},
           {"total_addresses", r.total_addresses.to_json_value()},
           {"used_addresses", r.used_addresses.to_json_value()},
           {"utilization_percent", r.utilization_percent},
           {"ip_count", r.ip_count},
           {"child_prefix_count", r.child_prefix_count},
           {"range_count", r.range_count}};
}

void from_json(const json& j, PrefixInput& input) {
  RecordReader read(j, "PrefixInput", 6);
  input.id = read.optional_text("id");
  input.prefix_cidr = read.text("prefix_cidr");
  input.description = read.optional_text("description");
  input.user_note = read.optional_text("user_note");
  input.review_status = read.optional_text("review_status");
  input.vrf = read.optional_text("vrf");
  read.finish();
}

void to_json(json& j, const PrefixDetail& d) { j = json{{"prefix", d.prefix}, {"external_refs", d.external_refs}}; }

}  // namespace kalvenor::ipam
