#include "platform/record_reader.hpp"

#include <fmt/format.h>

#include <functional>

namespace kalvenor {

void refuse_type(const json& value, std::string_view expected) {
  refuse_record(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

void refuse_value(const json& value, std::string_view expected) {
  refuse_record(fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected));
}

void refuse_record_length(std::size_t given, std::string_view record, std::size_t fields) {
  refuse_record(fmt::format("invalid length {}, expected struct {} with {} elements", given, record, fields));
}

std::int64_t whole_number(const json& value, std::string_view expected) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      refuse_value(value, expected);
    }
    return value.get<std::int64_t>();
  }
  refuse_type(value, expected);
}

RecordReader::RecordReader(const json& value, std::string record_name, std::size_t field_count)
    : value_(value), record_name_(std::move(record_name)), field_count_(field_count) {
  if (!value_.is_object() && !value_.is_array()) refuse_type(value_, "struct " + record_name_);
}

const json* RecordReader::next(std::string_view key, Presence presence) {
  const std::size_t position = index_++;
  const json* value = nullptr;
  if (value_.is_object()) {
    auto it = value_.find(std::string(key));
    if (it != value_.end()) value = &*it;
    if (!value && presence == Presence::Required && !first_missing_) first_missing_ = std::string(key);
  } else {
    if (position < value_.size()) {
      value = &value_[position];
    } else if (presence != Presence::Defaulted) {
      refuse_record_length(value_.size(), record_name_, field_count_);
    }
  }
  if (value && value->is_null() && presence == Presence::Optional) return nullptr;
  return value;
}

void RecordReader::finish() {
  if (first_missing_) refuse_record(fmt::format("missing field `{}`", *first_missing_));
  if (value_.is_array() && value_.size() > field_count_) {
    refuse_record(fmt::format("invalid length {}, expected fewer elements in array", value_.size()));
  }
}

namespace {
const std::string& as_text(const json& value) {
  if (!value.is_string()) refuse_type(value, "a string");
  return value.get_ref<const std::string&>();
}
}  // namespace

std::string RecordReader::text(std::string_view key) {
  const json* value = next(key, Presence::Required);
  if (!value) return {};
  if (!value->is_string()) refuse_type(*value, "a string");
  return value->get<std::string>();
}

std::optional<std::string> RecordReader::optional_text(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  if (!value->is_string()) refuse_type(*value, "a string");
  return value->get<std::string>();
}

std::int64_t RecordReader::int64(std::string_view key) {
  const json* value = next(key, Presence::Required);
  if (!value) return 0;
  return whole_number(*value);
}

std::optional<std::int64_t> RecordReader::optional_int64(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  return whole_number(*value);
}

std::optional<bool> RecordReader::optional_bool(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) refuse_type(*value, "a boolean");
  return value->get<bool>();
}

std::optional<json> RecordReader::optional_value(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  return std::optional<json>(std::in_place, *value);
}

std::uint16_t RecordReader::port_value(const json& value) const {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() ? value.get<std::uint64_t>() <= 65535
                                   : (value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 65535)) {
      return static_cast<std::uint16_t>(value.get<std::int64_t>());
    }
    refuse_value(value, "u16");
  }
  refuse_type(value, "u16");
}

std::optional<std::uint16_t> RecordReader::optional_port(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  return port_value(*value);
}

std::optional<std::vector<std::uint16_t>> RecordReader::optional_ports(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  if (!value->is_array()) refuse_type(*value, "a sequence");
  std::vector<std::uint16_t> out;
  out.reserve(value->size());
  for (const auto& element : *value) out.push_back(port_value(element));
  return out;
}

bool RecordReader::boolean(std::string_view key) {
  const json* value = next(key, Presence::Required);
  if (!value) return false;
  if (!value->is_boolean()) refuse_type(*value, "a boolean");
  return value->get<bool>();
}

std::optional<std::uint64_t> RecordReader::optional_seconds(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
    return value->get<std::uint64_t>();
  }
  if (value->is_number_integer()) {
    refuse_value(*value, "u64");
  }
  refuse_type(*value, "u64");
}

namespace {
std::vector<std::string> read_texts(const json& value) {
  if (!value.is_array()) refuse_type(value, "a sequence");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(as_text(element));
  return out;
}
}  // namespace

std::vector<std::string> RecordReader::texts(std::string_view key) {
  const json* value = next(key, Presence::Required);
  if (!value) return {};
  return read_texts(*value);
}

std::optional<std::vector<std::string>> RecordReader::optional_texts(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  return read_texts(*value);
}

std::string RecordReader::enumeration_name(const json& value, std::size_t count,
                                           const std::function<std::string_view(std::size_t)>& name_at) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    if (value.size() != 1) {
      refuse_value(value, "map with a single key");
    }
    name = value.begin().key();
  } else {
    refuse_type(value, "string or map");
  }
  std::string expected;
  for (std::size_t i = 0; i < count; ++i) {
    if (name_at(i) != name) {
      expected += fmt::format("{}`{}`", i ? ", " : "", name_at(i));
      continue;
    }
    // The variant is named first, its (unit) value checked after.
    if (value.is_object() && !value.begin().value().is_null()) refuse_type(value.begin().value(), "unit");
    return name;
  }
  refuse_record(fmt::format("unknown variant `{}`, expected one of {}", name, expected));
}

}  // namespace kalvenor
