// The strict reader of NetBox device objects: every declared member is checked for its kind, undeclared ones are
// skipped unseen, and a record may come as an object or as an array read by position.
#include <fmt/format.h>

#include <array>
#include <limits>
#include <span>

#include "netbox_sync/netbox_sync.hpp"
#include "platform/record_reader.hpp"

namespace kalvenor::netbox_sync {

namespace {

enum class Kind { Integer, Number, Text, TextOrEmpty, Json, Record, RecordList, Status, PrimaryIp };

struct RecordSpec;

struct FieldSpec {
  std::string_view name;
  Kind kind;
  const RecordSpec* record = nullptr;
  std::string_view alias = {};
};

struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
};

[[noreturn]] void refuse(std::string message) { throw RecordError(std::move(message)); }

[[noreturn]] void invalid_type(const json& value, std::string_view expected) {
  refuse(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

#define KV_FIELDS(name, ...) constexpr FieldSpec name##_fields[] = {__VA_ARGS__};

KV_FIELDS(kManufacturer, {"id", Kind::Integer}, {"url", Kind::Text}, {"display", Kind::Text},
          {"name", Kind::TextOrEmpty}, {"slug", Kind::Text})
constexpr RecordSpec kManufacturer{"Manufacturer", kManufacturer_fields};
constexpr RecordSpec kSite{"Site", kManufacturer_fields};
KV_FIELDS(kDeviceType, {"id", Kind::Integer}, {"url", Kind::Text}, {"display", Kind::Text},
          {"manufacturer", Kind::Record, &kManufacturer}, {"model", Kind::TextOrEmpty}, {"slug", Kind::Text})
constexpr RecordSpec kDeviceType{"DeviceType", kDeviceType_fields};
KV_FIELDS(kRole, {"id", Kind::Integer}, {"url", Kind::Text}, {"display", Kind::Text}, {"name", Kind::Text},
          {"slug", Kind::Text})
constexpr RecordSpec kRole{"Role", kRole_fields};
KV_FIELDS(kRack, {"id", Kind::Integer}, {"url", Kind::Text}, {"display", Kind::Text}, {"name", Kind::TextOrEmpty})
constexpr RecordSpec kRack{"Rack", kRack_fields};
KV_FIELDS(kNamed, {"id", Kind::Integer}, {"url", Kind::Text}, {"display", Kind::Text}, {"name", Kind::Text})
constexpr RecordSpec kParentDevice{"ParentDevice", kNamed_fields};
constexpr RecordSpec kConfigTemplate{"ConfigTemplate", kNamed_fields};
constexpr RecordSpec kVirtualChassis{"VirtualChassis", kNamed_fields};
constexpr RecordSpec kTenant{"Tenant", kNamed_fields};
constexpr RecordSpec kCluster{"Cluster", kNamed_fields};
constexpr RecordSpec kLocation{"Location", kNamed_fields};
constexpr RecordSpec kPlatform{"Platform", kNamed_fields};
KV_FIELDS(kChoice, {"value", Kind::Text}, {"label", Kind::Text})
constexpr RecordSpec kFace{"Face", kChoice_fields};
constexpr RecordSpec kAirflow{"Airflow", kChoice_fields};
KV_FIELDS(kTag, {"id", Kind::Integer}, {"url", Kind::Text}, {"display", Kind::Text}, {"name", Kind::Text},
          {"slug", Kind::Text}, {"color", Kind::Text})
constexpr RecordSpec kTag{"Tag", kTag_fields};
KV_FIELDS(kStatus, {"value", Kind::Json}, {"label", Kind::Text})
constexpr RecordSpec kStatus{"Status", kStatus_fields};
KV_FIELDS(kPrimaryIp, {"address", Kind::TextOrEmpty})
constexpr RecordSpec kPrimaryIp{"PrimaryIp", kPrimaryIp_fields};

KV_FIELDS(kDevice, {"id", Kind::Integer}, {"url", Kind::Text}, {"display", Kind::Text, nullptr, "display_name"},
          {"display_url", Kind::Text}, {"name", Kind::Text}, {"device_type", Kind::Record, &kDeviceType},
          {"role", Kind::Record, &kRole, "device_role"}, {"tenant", Kind::Record, &kTenant},
          {"platform", Kind::Record, &kPlatform}, {"serial", Kind::Text}, {"asset_tag", Kind::Text},
          {"site", Kind::Record, &kSite}, {"location", Kind::Record, &kLocation}, {"rack", Kind::Record, &kRack},
          {"position", Kind::Number}, {"face", Kind::Record, &kFace}, {"latitude", Kind::Number},
          {"longitude", Kind::Number}, {"parent_device", Kind::Record, &kParentDevice}, {"status", Kind::Status},
          {"airflow", Kind::Record, &kAirflow}, {"primary_ip", Kind::PrimaryIp}, {"primary_ip4", Kind::PrimaryIp},
          {"primary_ip6", Kind::PrimaryIp}, {"oob_ip", Kind::PrimaryIp}, {"cluster", Kind::Record, &kCluster},
          {"virtual_chassis", Kind::Record, &kVirtualChassis}, {"vc_position", Kind::Integer},
          {"vc_priority", Kind::Integer}, {"description", Kind::Text}, {"comments", Kind::Text},
          {"config_template", Kind::Record, &kConfigTemplate}, {"local_context_data", Kind::Json},
          {"tags", Kind::RecordList, &kTag}, {"custom_fields", Kind::Json}, {"created", Kind::Text},
          {"last_updated", Kind::Text})
constexpr RecordSpec kDevice{"NetBoxDeviceRaw", kDevice_fields};
static_assert(std::size(kDevice_fields) == 37);

#undef KV_FIELDS

using Slots = std::vector<const json*>;

Slots read_record(const json& value, const RecordSpec& spec);

// Checks one present, non-null value (or null for the empty-text fields) against its field's kind.
void check_value(const json& value, const FieldSpec& field) {
  switch (field.kind) {
    case Kind::Integer:
      if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
        refuse(fmt::format("invalid value: {}, expected i64", describe_json_value(value)));
      }
      if (!value.is_number_integer()) invalid_type(value, "i64");
      return;
    case Kind::Number:
      if (!value.is_number()) invalid_type(value, "f64");
      return;
    case Kind::Text:
    case Kind::TextOrEmpty:
      if (!value.is_string()) invalid_type(value, "a string");
      return;
    case Kind::Json:
      return;
    case Kind::Record:
      read_record(value, *field.record);
      return;
    case Kind::RecordList:
      if (!value.is_array()) invalid_type(value, "a sequence");
      for (const auto& element : value) read_record(element, *field.record);
      return;
    case Kind::Status:
    case Kind::PrimaryIp: {
      const bool status = field.kind == Kind::Status;
      if (value.is_object() || value.is_array()) {
        try {
          read_record(value, status ? kStatus : kPrimaryIp);
          return;
        } catch (const RecordError&) {
          // untagged: the text form is tried next
        }
      }
      if (value.is_string()) return;
      refuse(fmt::format("data did not match any variant of untagged enum {}",
                         status ? "StatusField" : "PrimaryIpField"));
    }
  }
}

// The value of each field in table order, nullptr when absent (or null for an optional field).
Slots read_record(const json& value, const RecordSpec& spec) {
  Slots slots(spec.fields.size(), nullptr);
  const auto take = [&](std::size_t index, const json& v) {
    const FieldSpec& field = spec.fields[index];
    if (v.is_null() && field.kind != Kind::TextOrEmpty) return;
    check_value(v, field);
    slots[index] = &v;
  };
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        const FieldSpec& field = spec.fields[i];
        if (key == field.name) {
          take(i, it.value());
        } else if (!field.alias.empty() && key == field.alias) {
          // NetBox 3.6 and 3.7 send both spellings: the current name wins and the old one is skipped.
          if (!value.contains(field.name)) take(i, it.value());
        } else {
          continue;
        }
        break;
      }
    }
    return slots;
  }
  if (value.is_array()) {
    if (value.size() > spec.fields.size()) {
      refuse(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), spec.name,
                         spec.fields.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) take(i, value[i]);
    return slots;
  }
  invalid_type(value, fmt::format("struct {}", spec.name));
}

std::optional<std::string> text_at(const Slots& slots, std::size_t index) {
  if (!slots[index]) return std::nullopt;
  return slots[index]->get<std::string>();
}

std::size_t field_index(const RecordSpec& spec, std::string_view name) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].name == name) return i;
  }
  return spec.fields.size();  // not reached for the names used below
}

// The address text of a PrimaryIpField value already checked.
std::optional<std::string> address_of(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return text_at(read_record(*value, kPrimaryIp), 0).value_or("");
}

}  // namespace

NetBoxDeviceRaw read_netbox_device(const json& value) {
  const Slots slots = read_record(value, kDevice);
  const auto at = [&](std::string_view name) { return slots[field_index(kDevice, name)]; };
  NetBoxDeviceRaw raw;
  if (const json* id = at("id")) raw.id = id->get<std::int64_t>();
  raw.display = text_at(slots, field_index(kDevice, "display"));
  raw.name = text_at(slots, field_index(kDevice, "name"));
  if (const json* type = at("device_type")) {
    const Slots t = read_record(*type, kDeviceType);
    raw.has_device_type = true;
    raw.model = text_at(t, field_index(kDeviceType, "model")).value_or("");
    if (const json* maker = t[field_index(kDeviceType, "manufacturer")]) {
      raw.manufacturer = text_at(read_record(*maker, kManufacturer), field_index(kManufacturer, "name")).value_or("");
    }
  }
  if (const json* role = at("role")) {
    const Slots r = read_record(*role, kRole);
    raw.has_role = true;
    raw.role_name = text_at(r, field_index(kRole, "name"));
    raw.role_slug = text_at(r, field_index(kRole, "slug"));
  }
  if (const json* site = at("site")) {
    raw.site = text_at(read_record(*site, kSite), field_index(kSite, "name")).value_or("");
  }
  if (const json* rack = at("rack")) {
    raw.rack = text_at(read_record(*rack, kRack), field_index(kRack, "name")).value_or("");
  }
  if (const json* position = at("position")) raw.position = position->get<double>();
  if (const json* status = at("status")) raw.status = *status;
  raw.primary_ip = address_of(at("primary_ip"));
  raw.primary_ip4 = address_of(at("primary_ip4"));
  raw.comments = text_at(slots, field_index(kDevice, "comments"));
  return raw;
}

std::vector<NetBoxDeviceRaw> read_netbox_device_list(const json& value) {
  if (!value.is_array()) invalid_type(value, "a sequence");
  std::vector<NetBoxDeviceRaw> devices;
  devices.reserve(value.size());
  for (const auto& element : value) devices.push_back(read_netbox_device(element));
  return devices;
}

}  // namespace kalvenor::netbox_sync
