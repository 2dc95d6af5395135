// IP addresses and IP ranges. Both carry their containing prefix, computed on every read from the prefix rows
// (each prefix read once per read), IPv4 and IPv6 alike; an unreadable prefix row is passed over, never an error.
#include <fmt/format.h>

#include "ipam/ipam.hpp"
#include "platform/error_kinds.hpp"
#include "platform/record_reader.hpp"
#include "platform/text.hpp"

namespace kalvenor::ipam {

namespace {

const std::string kAddressColumns = fmt::format(
    "id, address_cidr, host_ip, is_static_binding, mac_address, learned_interface, collector_device_id, "
    "description, user_note, status, device_id, source_status, review_status, discovered_by, {}, "
    "created_at, updated_at, vrf, mask_unknown",
    last_seen_column("ip_addresses", "ip_address"));

IpAddressRecord address_from_row(const sqlite::Statement& row) {
  IpAddressRecord r;
  r.id = row.text(0);
  r.address_cidr = row.text(1);
  r.host_ip = row.text(2);
  r.is_static_binding = row.int64(3) != 0;
  r.mac_address = row.optional_text(4);
  r.learned_interface = row.optional_text(5);
  r.collector_device_id = row.optional_text(6);
  r.description = row.optional_text(7);
  r.user_note = row.optional_text(8);
  r.status = row.optional_text(9);
  r.device_id = row.optional_text(10);
  r.source_status = row.text(11);
  r.review_status = row.text(12);
  r.discovered_by = row.optional_text(13);
  r.last_seen_at = row.optional_text(14);
  r.created_at = row.text(15);
  r.updated_at = row.text(16);
  r.vrf = row.text(17);
  r.mask_unknown = row.int64(18) != 0;
  return r;
}

constexpr std::string_view kRangeColumns =
    "id, start_ip, end_ip, description, source_status, review_status, last_seen_at, created_at, updated_at";

IpRangeRecord range_from_row(const sqlite::Statement& row) {
  return IpRangeRecord{row.text(0),
                       row.text(1),
                       row.text(2),
                       row.optional_text(3),
                       row.text(4),
                       row.text(5),
                       row.optional_text(6),
                       row.text(7),
                       row.text(8),
                       std::nullopt,
                       0};
}

void place(IpAddressRecord& record, const ContainingPrefixes& prefixes) {
  record.prefix_cidr = prefixes.find(record.host_ip, record.vrf);
}

// A range has no VRF: it is placed in the global table.
void place(IpRangeRecord& record, const ContainingPrefixes& prefixes) {
  record.prefix_cidr = prefixes.find(record.start_ip);
  record.size = ip_range_size(record.start_ip, record.end_ip).value_or(0);
}

// Every row of `sql`, each placed among the prefixes.
template <class FromRow>
auto read_placed(IpamDatabase& db, std::string_view sql, FromRow from_row) -> decltype(db.read_rows(sql, from_row)) {
  auto prefixes = containing_prefixes(db);
  if (!prefixes) return std::unexpected(prefixes.error());
  auto rows = db.read_rows(sql, from_row);
  if (!rows) return std::unexpected(rows.error());
  for (auto& row : *rows) place(row, *prefixes);
  return rows;
}

// The row of `id` placed among the prefixes, with its bindings, or none.
template <class Detail, class FromRow>
Result<std::optional<Detail>> read_detail(IpamDatabase& db, std::string_view sql, FromRow from_row,
                                          std::string_view local_type, std::string_view id,
                                          const ContainingPrefixes& prefixes) {
  auto row = db.read_row_cached(sql, from_row, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Detail>();
  place(**row, prefixes);
  return std::optional(Detail{std::move(**row), refs_or_none(db, local_type, id)});
}

}  // namespace

Result<std::vector<IpAddressRecord>> list_ip_addresses(IpamDatabase& db) {
  return read_placed(
      db, fmt::format("SELECT {} FROM ip_addresses ORDER BY host_ip ASC, vrf ASC, address_cidr ASC", kAddressColumns),
      address_from_row);
}

Result<ContainingPrefixes> containing_prefixes(IpamDatabase& db) {
  auto rows = load_prefix_rows(db);
  if (!rows) return std::unexpected(rows.error());
  return ContainingPrefixes(*rows);
}

Result<std::optional<IpAddressDetail>> get_ip_address_detail(IpamDatabase& db, std::string_view id) {
  auto prefixes = containing_prefixes(db);
  if (!prefixes) return std::unexpected(prefixes.error());
  return get_ip_address_detail_among(db, id, *prefixes);
}

Result<std::optional<IpAddressDetail>> get_ip_address_detail_among(IpamDatabase& db, std::string_view id,
                                                                   const ContainingPrefixes& prefixes) {
  static const std::string sql = fmt::format("SELECT {} FROM ip_addresses WHERE id = ?1", kAddressColumns);
  return read_detail<IpAddressDetail>(db, sql, address_from_row, "ip_address", id, prefixes);
}

Result<std::string> save_ip_address(IpamDatabase& db, const IpAddressInput& input) {
  const std::string now = store_time();
  auto cidr = normalize_host_cidr(input.address_cidr);
  if (!cidr) return std::unexpected(cidr.error());
  auto host = extract_host_ip(*cidr);
  if (!host) return std::unexpected(host.error());
  const std::string id = input.id ? *input.id : new_id();
  auto stored = db.exists_given("ip_addresses", input.id);
  if (!stored) return std::unexpected(stored.error());
  const std::string review = input.review_status.value_or("approved");
  std::optional<std::string> vrf;
  if (input.vrf) vrf = trim_white_space(*input.vrf);
  // An update keeps the binding flag and the VRF unless given, and whether the mask is unknown while the address
  // stays; every other optional field is replaced.
  auto written =
      *stored
          ? db.execute_cached(
                "UPDATE ip_addresses SET address_cidr = ?2, host_ip = ?3, "
                "is_static_binding = COALESCE(?4, is_static_binding), mac_address = ?5, learned_interface = ?6, "
                "collector_device_id = ?7, description = ?8, user_note = ?9, status = ?10, device_id = ?11, "
                "source_status = 'local', review_status = ?12, updated_at = ?13, vrf = COALESCE(?14, vrf), "
                "mask_unknown = COALESCE(?15, CASE WHEN address_cidr = ?2 THEN mask_unknown ELSE 0 END) WHERE id = ?1",
                id, *cidr, *host, input.is_static_binding, input.mac_address, input.learned_interface,
                input.collector_device_id, input.description, input.user_note, input.status, input.device_id, review,
                now, vrf, input.mask_unknown)
          : db.execute_cached(
                "INSERT INTO ip_addresses (id, address_cidr, host_ip, is_static_binding, mac_address, "
                "learned_interface, collector_device_id, description, user_note, status, device_id, source_status, "
                "review_status, discovered_by, last_seen_at, created_at, updated_at, vrf, mask_unknown) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'local', ?12, 'manual', NULL, ?13, ?13, ?14, "
                "?15)",
                id, *cidr, *host, input.is_static_binding.value_or(false), input.mac_address, input.learned_interface,
                input.collector_device_id, input.description, input.user_note, input.status, input.device_id, review,
                now, vrf.value_or(""), input.mask_unknown.value_or(false));
  if (!written) return std::unexpected(written.error());
  return id;
}

Result<IpAddressDetail> upsert_ip_address(IpamDatabase& db, const IpAddressInput& input) {
  auto id = save_ip_address(db, input);
  if (!id) return std::unexpected(id.error());
  auto saved = get_ip_address_detail(db, *id);
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return fail(error_kind("ipam.ipAddressNotReadBack"));
  return std::move(**saved);
}

Result<std::vector<IpRangeRecord>> list_ip_ranges(IpamDatabase& db) {
  return read_placed(db, fmt::format("SELECT {} FROM ip_ranges ORDER BY start_ip ASC, end_ip ASC", kRangeColumns),
                     range_from_row);
}

Result<std::optional<IpRangeDetail>> get_ip_range_detail(IpamDatabase& db, std::string_view id) {
  auto prefixes = containing_prefixes(db);
  if (!prefixes) return std::unexpected(prefixes.error());
  static const std::string sql = fmt::format("SELECT {} FROM ip_ranges WHERE id = ?1", kRangeColumns);
  return read_detail<IpRangeDetail>(db, sql, range_from_row, "ip_range", id, *prefixes);
}

Result<IpRangeDetail> upsert_ip_range(IpamDatabase& db, const IpRangeInput& input) {
  const std::string now = store_time();
  auto start = parse_range_bound(input.start_ip);
  if (!start) return std::unexpected(start.error());
  auto end = parse_range_bound(input.end_ip);
  if (!end) return std::unexpected(end.error());
  if (*start > *end) return fail(error_kind("ipam.rangeReversed"));
  const std::string id = input.id ? *input.id : new_id();
  auto stored = db.exists_given("ip_ranges", input.id);
  if (!stored) return std::unexpected(stored.error());
  const std::string review = input.review_status.value_or("approved");
  auto written =
      *stored ? db.execute_cached(
                    "UPDATE ip_ranges SET start_ip = ?2, end_ip = ?3, description = ?4, source_status = 'local', "
                    "review_status = ?5, updated_at = ?6 WHERE id = ?1",
                    id, input.start_ip, input.end_ip, input.description, review, now)
              : db.execute_cached(
                    "INSERT INTO ip_ranges (id, start_ip, end_ip, description, source_status, review_status, "
                    "last_seen_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'local', ?5, NULL, ?6, ?6)",
                    id, input.start_ip, input.end_ip, input.description, review, now);
  if (!written) return std::unexpected(written.error());
  auto saved = get_ip_range_detail(db, id);
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return fail(error_kind("ipam.ipRangeNotReadBack"));
  return std::move(**saved);
}

void to_json(json& j, const IpAddressRecord& r) {
  j = json{{"id", r.id},
           {"address_cidr", r.address_cidr},
           {"host_ip", r.host_ip},
           {"is_static_binding", r.is_static_binding},
           {"mac_address", r.mac_address},
           {"learned_interface", r.learned_interface},
           {"collector_device_id", r.collector_device_id},
           {"description", r.description},
           {"user_note", r.user_note},
           {"status", r.status},
           {"device_id", r.device_id},
           {"source_status", r.source_status},
           {"review_status", r.review_status},
           {"discovered_by", r.discovered_by},
           {"last_seen_at", r.last_seen_at},
           {"created_at", r.created_at},
           {"updated_at", r.updated_at},
           {"prefix_cidr", r.prefix_cidr},
           {"vrf", r.vrf},
           {"mask_unknown", r.mask_unknown}};
}

void from_json(const json& j, IpAddressInput& input) {
  RecordReader read(j, "IpAddressInput", 13);
  input.id = read.optional_text("id");
  input.address_cidr = read.text("address_cidr");
  input.is_static_binding = read.optional_bool("is_static_binding");
  input.mac_address = read.optional_text("mac_address");
  input.learned_interface = read.optional_text("learned_interface");
  input.collector_device_id = read.optional_text("collector_device_id");
  input.description = read.optional_text("description");
  input.user_note = read.optional_text("user_note");
  input.status = read.optional_text("status");
  input.device_id = read.optional_text("device_id");
  input.review_status = read.optional_text("review_status");
  input.vrf = read.optional_text("vrf");
  input.mask_unknown = read.optional_bool("mask_unknown");
  read.finish();
}

void to_json(json& j, const IpAddressDetail& d) { j = json{{"ip", d.ip}, {"external_refs", d.external_refs}}; }

void to_json(json& j, const IpRangeRecord& r) {
  j = json{{"id", r.id},
           {"start_ip", r.start_ip},
           {"end_ip", r.end_ip},
           {"description", r.description},
           {"source_status", r.source_status},
           {"review_status", r.review_status},
           {"last_seen_at", r.last_seen_at},
           {"created_at", r.created_at},
           {"updated_at", r.updated_at},
           {"prefix_cidr", r.prefix_cidr},
           {"size", r.size}};
}

void from_json(const json& j, IpRangeInput& input) {
  RecordReader read(j, "IpRangeInput", 5);
  input.id = read.optional_text("id");
  input.start_ip = read.text("start_ip");
  input.end_ip = read.text("end_ip");
  input.description = read.optional_text("description");
  input.review_status = read.optional_text("review_status");
  read.finish();
}

void to_json(json& j, const IpRangeDetail& d) { j = json{{"range", d.range}, {"external_refs", d.external_refs}}; }

}  // namespace kalvenor::ipam
