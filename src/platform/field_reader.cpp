#include "platform/field_reader.hpp"

#include "platform/record_reader.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace kalvenor {

namespace {

[[noreturn]] void reject(std::string message) { throw std::invalid_argument(std::move(message)); }

}  // namespace

FieldReader::FieldReader(const json& value, std::string_view record, std::initializer_list<std::string_view> fields) {
  if (value.is_object()) {
    object_ = value;
    return;
  }
  if (!value.is_array()) type_error(value, fmt::format("struct {}", record));
  if (value.size() < fields.size()) {
    reject(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, fields.size()));
  }
  if (value.size() > fields.size()) {
    reject(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  }
  object_ = json::object();
  std::size_t index = 0;
  for (auto field : fields) object_[std::string(field)] = value[index++];
}

void FieldReader::type_error(const json& value, std::string_view expected) {
  reject(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

void FieldReader::range_error(const json& value, std::string_view expected) {
  reject(fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected));
}

std::int64_t FieldReader::whole_number(const json& value, std::string_view expected) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      range_error(value, expected);
    }
    return value.get<std::int64_t>();
  }
  type_error(value, expected);
}

const json* FieldReader::find(std::string_view key) const {
  auto it = object_.find(std::string(key));
  return it == object_.end() ? nullptr : &*it;
}

const json& FieldReader::required(std::string_view key) const {
  const json* value = find(key);
  if (!value) reject(fmt::format("missing field `{}`", key));
  return *value;
}

std::string FieldReader::text(std::string_view key) const {
  const json& value = required(key);
  if (!value.is_string()) type_error(value, "a string");
  return value.get<std::string>();
}

std::optional<std::string> FieldReader::optional_text(std::string_view key) const {
  const json* value = find(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) type_error(*value, "a string");
  return value->get<std::string>();
}

std::int64_t FieldReader::integer(std::string_view key) const { return whole_number(required(key)); }

std::optional<std::int64_t> FieldReader::optional_integer(std::string_view key) const {
  const json* value = find(key);
  if (!value || value->is_null()) return std::nullopt;
  return whole_number(*value);
}

bool FieldReader::boolean(std::string_view key) const {
  const json& value = required(key);
  if (!value.is_boolean()) type_error(value, "a boolean");
  return value.get<bool>();
}

std::optional<bool> FieldReader::optional_bool(std::string_view key) const {
  const json* value = find(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_boolean()) type_error(*value, "a boolean");
  return value->get<bool>();
}

}  // namespace kalvenor
