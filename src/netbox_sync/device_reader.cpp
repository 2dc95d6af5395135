// The reader of NetBox device objects: the members the import maps are checked for their kind, every other one
// is skipped unseen (servers of different releases shape them differently: "face" may come as {"value": 0}), and
// a record may come as an object or as an array read by position. A refusal names the member it met.
#include <fmt/format.h>

#include <array>
#include <limits>
#include <span>

#include "netbox_sync/netbox_sync.hpp"
#include "platform/record_reader.hpp"

namespace kalvenor::netbox_sync {

namespace {

enum class Kind { Number, Text, TextOrEmpty, Json, Record, Status, PrimaryIp };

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

#define KV_FIELDS(name, ...) constexpr FieldSpec name##_fields[] = {__VA_ARGS__};

// Only the names of makers and sites, the model, the role's name and slug and the rack's name are used; the
// other members keep their places for records sent as arrays.
KV_FIELDS(kManufacturer, {"id", Kind::Json}, {"url", Kind::Json}, {"display", Kind::Json},
          {"name", Kind::TextOrEmpty}, {"slug", Kind::Json})
constexpr RecordSpec kManufacturer{"Manufacturer", kManufacturer_fields};
constexpr RecordSpec kSite{"Site", kManufacturer_fields};
KV_FIELDS(kDeviceType, {"id", Kind::Json}, {"url", Kind::Json}, {"display", Kind::Json},
          {"manufacturer", Kind::Record, &kManufacturer}, {"model", Kind::TextOrEmpty}, {"slug", Kind::Json})
constexpr RecordSpec kDeviceType{"DeviceType", kDeviceType_fields};
KV_FIELDS(kRole, {"id", Kind::Json}, {"url", Kind::Json}, {"display", Kind::Json}, {"name", Kind::Text},
          {"slug", Kind::Text})
constexpr RecordSpec kRole{"Role", kRole_fields};
KV_FIELDS(kRack, {"id", Kind::Json}, {"url", Kind::Json}, {"display", Kind::Json}, {"name", Kind::TextOrEmpty})
constexpr RecordSpec kRack{"Rack", kRack_fields};
KV_FIELDS(kStatus, {"value", Kind::Json}, {"label", Kind::Text})
constexpr RecordSpec kStatus{"Status", kStatus_fields};
KV_FIELDS(kPrimaryIp, {"address", Kind::TextOrEmpty})
constexpr RecordSpec kPrimaryIp{"PrimaryIp", kPrimaryIp_fields};

KV_FIELDS(kDevice, {"id", Kind::Json}, {"url", Kind::Json}, {"display", Kind::Text, nullptr, "display_name"},
          {"display_url", Kind::Json}, {"name", Kind::Text}, {"device_type", Kind::Record, &kDeviceType},
          {"role", Kind::Record, &kRole, "device_role"}, {"tenant", Kind::Json}, {"platform", Kind::Json},
          {"serial", Kind::Json}, {"asset_tag", Kind::Json}, {"site", Kind::Record, &kSite},
          {"location", Kind::Json}, {"rack", Kind::Record, &kRack}, {"position", Kind::Number}, {"face", Kind::Json},
          {"latitude", Kind::Json}, {"longitude", Kind::Json}, {"parent_device", Kind::Json},
          {"status", Kind::Status}, {"airflow", Kind::Json}, {"primary_ip", Kind::PrimaryIp},
          {"primary_ip4", Kind::PrimaryIp}, {"primary_ip6", Kind::Json}, {"oob_ip", Kind::Json},
          {"cluster", Kind::Json}, {"virtual_chassis", Kind::Json}, {"vc_position", Kind::Json},
          {"vc_priority", Kind::Json}, {"description", Kind::Json}, {"comments", Kind::Text},
          {"config_template", Kind::Json}, {"local_context_data", Kind::Json}, {"tags", Kind::Json},
          {"custom_fields", Kind::Json}, {"created", Kind::Json}, {"last_updated", Kind::Json})
constexpr RecordSpec kDevice{"NetBoxDeviceRaw", kDevice_fields};
static_assert(std::size(kDevice_fields) == 37);

#undef KV_FIELDS

using Slots = std::vector<const json*>;

Slots read_record(const json& value, const RecordSpec& spec);

// Checks one present, non-null value (or null for the empty-text fields) against its field's kind.
void check_value(const json& value, const FieldSpec& field) {
  switch (field.kind) {
    case Kind::Number:
      if (!value.is_number()) refuse_type(value, "f64");
      return;
    case Kind::Text:
    case Kind::TextOrEmpty:
      if (!value.is_string()) refuse_type(value, "a string");
      return;
    case Kind::Json:
      return;
    case Kind::Record:
      read_record(value, *field.record);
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
      refuse_record(fmt::format("data did not match any variant of untagged enum {}",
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
    try {
      check_value(v, field);
    } catch (const DeviceFieldError& e) {
      throw DeviceFieldError(e.what(), fmt::format("{}.{}", field.name, e.field()));
    } catch (const RecordError& e) {
      throw DeviceFieldError(e.what(), std::string(field.name));
    }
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
      refuse_record_length(value.size(), spec.name, spec.fields.size());
    }
    for (std::size_t i = 0; i < value.size(); ++i) take(i, value[i]);
    return slots;
  }
  refuse_type(value, fmt::format("struct {}", spec.name));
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
  if (const json* id = at("id"); id && id->is_number_integer() &&
                                  !(id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX)) {
    raw.id = id->get<std::int64_t>();
  }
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

DeviceFieldError::DeviceFieldError(const std::string& message, std::string field)
    : RecordError(message), field_(std::move(field)) {}

DeviceList read_netbox_device_list(const json& value) {
  if (!value.is_array()) refuse_type(value, "a sequence");
  DeviceList list;
  list.devices.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const json& element = value[i];
    try {
      list.devices.push_back(read_netbox_device(element));
    } catch (const RecordError& e) {
      // Named as the page shows it: display name, name, id, or its place in the list.
      std::string name = fmt::format("#{}", i + 1);
      if (element.is_object()) {
        for (const char* key : {"display", "display_name", "name", "id"}) {
          auto it = element.find(key);
          if (it == element.end()) continue;
          if (it->is_string() && !it->get<std::string>().empty()) name = it->get<std::string>();
          else if (it->is_number_integer()) name = it->dump();
          else continue;
          break;
        }
      }
      const auto* field_error = dynamic_cast<const DeviceFieldError*>(&e);
      list.skipped.push_back(field_error ? fmt::format("设备 {}: 字段 {} 无法读取", name, field_error->field())
                                         : fmt::format("设备 {}: 记录无法读取", name));
    }
  }
  return list;
}

}  // namespace kalvenor::netbox_sync
