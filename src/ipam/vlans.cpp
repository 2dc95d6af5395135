// VLAN groups and VLANs. A VLAN names its group by id only: the group's name is joined when the VLAN is read, so
// a VLAN whose group was deleted keeps the id and reads with no group name.
#include <fmt/format.h>

#include "ipam/ipam.hpp"
#include "platform/error_kinds.hpp"
#include "platform/record_reader.hpp"

namespace kalvenor::ipam {

namespace {

const std::string kGroupColumns =
    fmt::format("id, name, slug, description, source_status, review_status, {}, created_at, updated_at",
                last_seen_column("vlan_groups", "vlan_group"));

VlanGroupRecord group_from_row(const sqlite::Statement& row) {
  return VlanGroupRecord{row.text(0), row.text(1),          row.optional_text(2), row.optional_text(3), row.text(4),
                         row.text(5), row.optional_text(6), row.text(7),          row.text(8)};
}

const std::string kVlanSelect = fmt::format(
    "SELECT v.id, v.vlan_id, v.name, v.vlan_group_id, g.name, v.description, v.user_note, v.source_status, "
    "v.review_status, {}, v.created_at, v.updated_at FROM vlans v LEFT JOIN vlan_groups g ON g.id = v.vlan_group_id",
    last_seen_column("v", "vlan"));

VlanRecord vlan_from_row(const sqlite::Statement& row) {
  return VlanRecord{row.text(0),          row.int64(1),         row.text(2),          row.optional_text(3),
                    row.optional_text(4), row.optional_text(5), row.optional_text(6), row.text(7),
                    row.text(8),          row.optional_text(9), row.text(10),         row.text(11)};
}

}  // namespace

Result<std::vector<VlanGroupRecord>> list_vlan_groups(IpamDatabase& db) {
  return db.read_rows(fmt::format("SELECT {} FROM vlan_groups ORDER BY name COLLATE NOCASE ASC", kGroupColumns),
                      group_from_row);
}

Result<std::optional<VlanGroupDetail>> get_vlan_group_detail(IpamDatabase& db, std::string_view id) {
  auto group = db.read_row(fmt::format("SELECT {} FROM vlan_groups WHERE id = ?1", kGroupColumns), group_from_row, id);
  if (!group) return std::unexpected(group.error());
  if (!*group) return std::optional<VlanGroupDetail>();
  return std::optional(VlanGroupDetail{std::move(**group), refs_or_none(db, "vlan_group", id)});
}

Result<std::string> save_vlan_group(IpamDatabase& db, const VlanGroupInput& input) {
  const std::string now = store_time();
  const std::string id = input.id ? *input.id : new_id();
  const std::string review = input.review_status.value_or("approved");
  auto stored = db.exists_given("vlan_groups", input.id);
  if (!stored) return std::unexpected(stored.error());
  auto written = *stored
                     ? db.execute_cached(
                           "UPDATE vlan_groups SET name = ?2, slug = ?3, description = ?4, source_status = 'local', "
                           "review_status = ?5, updated_at = ?6 WHERE id = ?1",
                           id, input.name, input.slug, input.description, review, now)
                     : db.execute_cached(
                           "INSERT INTO vlan_groups (id, name, slug, description, source_status, review_status, "
                           "last_seen_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'local', ?5, NULL, ?6, ?6)",
                           id, input.name, input.slug, input.description, review, now);
  if (!written) return std::unexpected(written.error());
  return id;
}

Result<VlanGroupDetail> upsert_vlan_group(IpamDatabase& db, const VlanGroupInput& input) {
  auto id = save_vlan_group(db, input);
  if (!id) return std::unexpected(id.error());
  auto saved = get_vlan_group_detail(db, *id);
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return fail(error_kind("ipam.vlanGroupNotReadBack"));
  return std::move(**saved);
}

Result<std::vector<VlanRecord>> list_vlans(IpamDatabase& db) {
  return db.read_rows(fmt::format("{} ORDER BY v.vlan_id ASC, v.name COLLATE NOCASE ASC", kVlanSelect), vlan_from_row);
}

Result<std::optional<VlanDetail>> get_vlan_detail(IpamDatabase& db, std::string_view id) {
  auto vlan = db.read_row(fmt::format("{} WHERE v.id = ?1", kVlanSelect), vlan_from_row, id);
  if (!vlan) return std::unexpected(vlan.error());
  if (!*vlan) return std::optional<VlanDetail>();
  return std::optional(VlanDetail{std::move(**vlan), refs_or_none(db, "vlan", id)});
}

Result<std::string> save_vlan(IpamDatabase& db, const VlanInput& input) {
  const std::string now = store_time();
  const std::string id = input.id ? *input.id : new_id();
  const std::string review = input.review_status.value_or("approved");
  auto stored = db.exists_given("vlans", input.id);
  if (!stored) return std::unexpected(stored.error());
  auto written =
      *stored
          ? db.execute_cached(
                "UPDATE vlans SET vlan_id = ?2, name = ?3, vlan_group_id = ?4, description = ?5, user_note = ?6, "
                "source_status = 'local', review_status = ?7, updated_at = ?8 WHERE id = ?1",
                id, input.vlan_id, input.name, input.vlan_group_id, input.description, input.user_note, review, now)
          : db.execute_cached(
                "INSERT INTO vlans (id, vlan_id, name, vlan_group_id, description, user_note, source_status, "
                "review_status, last_seen_at, created_at, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'local', ?7, NULL, ?8, ?8)",
                id, input.vlan_id, input.name, input.vlan_group_id, input.description, input.user_note, review, now);
  if (!written) return std::unexpected(written.error());
  return id;
}

Result<VlanDetail> upsert_vlan(IpamDatabase& db, const VlanInput& input) {
  auto id = save_vlan(db, input);
  if (!id) return std::unexpected(id.error());
  auto saved = get_vlan_detail(db, *id);
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return fail(error_kind("ipam.vlanNotReadBack"));
  return std::move(**saved);
}

void to_json(json& j, const VlanGroupRecord& r) {
  j = json{{"id", r.id},
           {"name", r.name},
           {"slug", r.slug},
           {"description", r.description},
           {"source_status", r.source_status},
           {"review_status", r.review_status},
           {"last_seen_at", r.last_seen_at},
           {"created_at", r.created_at},
           {"updated_at", r.updated_at}};
}

void from_json(const json& j, VlanGroupInput& input) {
  RecordReader read(j, "VlanGroupInput", 5);
  input.id = read.optional_text("id");
  input.name = read.text("name");
  input.slug = read.optional_text("slug");
  input.description = read.optional_text("description");
  input.review_status = read.optional_text("review_status");
  read.finish();
}

void to_json(json& j, const VlanGroupDetail& d) { j = json{{"group", d.group}, {"external_refs", d.external_refs}}; }

void to_json(json& j, const VlanRecord& r) {
  j = json{{"id", r.id},
           {"vlan_id", r.vlan_id},
           {"name", r.name},
           {"vlan_group_id", r.vlan_group_id},
           {"vlan_group_name", r.vlan_group_name},
           {"description", r.description},
           {"user_note", r.user_note},
           {"source_status", r.source_status},
           {"review_status", r.review_status},
           {"last_seen_at", r.last_seen_at},
           {"created_at", r.created_at},
           {"updated_at", r.updated_at}};
}

void from_json(const json& j, VlanInput& input) {
  RecordReader read(j, "VlanInput", 7);
  input.id = read.optional_text("id");
  input.vlan_id = read.int64("vlan_id");
  input.name = read.text("name");
  input.vlan_group_id = read.optional_text("vlan_group_id");
  input.description = read.optional_text("description");
  input.user_note = read.optional_text("user_note");
  input.review_status = read.optional_text("review_status");
  read.finish();
}

void to_json(json& j, const VlanDetail& d) { j = json{{"vlan", d.vlan}, {"external_refs", d.external_refs}}; }

}  // namespace kalvenor::ipam
