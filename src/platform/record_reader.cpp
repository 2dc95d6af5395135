#include "platform/record_reader.hpp"

#include <fmt/format.h>

#include <functional>

namespace kalvenor {

std::string refusal_without_value(std::string_view message) {
  // "invalid type: {value}, expected …" and "invalid value: {value}, expected …"; a quoted text may itself hold
  // ", expected ", so the last one ends the value.
  for (std::string_view head : {"invalid type: ", "invalid value: "}) {
    if (!message.starts_with(head)) continue;
    const auto expected = message.rfind(", expected ");
    if (expected == std::string_view::npos || expected < head.size()) break;
    return fmt::format("{}{}", head.substr(0, head.size() - 2), message.substr(expected));
  }
  // "unknown variant `{name}`, expected one of …": the name is what was sent.
  if (message.starts_with("unknown variant ")) {
    const auto expected = message.rfind(", expected one of ");
    if (expected != std::string_view::npos) return fmt::format("unknown variant{}", message.substr(expected));
    return "unknown variant";
  }
  if (message.starts_with("missing field ") || message.starts_with("invalid length ") ||
      message.starts_with("data did not match any variant")) {
    return std::string(message);
  }
  return "refused";
}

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

void refuse_untagged(std::string_view name) {
  refuse_record(fmt::format("data did not match any variant of untagged enum {}", name));
}

RecordReader::RecordReader(const json& value, std::string record_name, std::size_t field_count)
    : value_(value), record_name_(std::move(record_name)), field_count_(field_count) {
  if (!value_.is_object() && !value_.is_array()) refuse_type(value_, "struct " + record_name_);
}

RecordReader::RecordReader(const json& value, NamedFieldsRecord form)
    : form_(Form::NamedFields), value_(value), field_count_(form.field_count) {
  if (value_.is_array() && value_.size() != field_count_) {
    refuse_record(fmt::format("invalid length {}, expected {}", value_.size(), form.as_array));
  }
  if (!value_.is_object() && !value_.is_array()) {
    refuse_record(fmt::format("invalid type: {}, expected {}", value_.type_name(), form.as_value));
  }
}

RecordReader::RecordReader(const json& value, ServerRecord form)
    : form_(Form::ServerObject),
      value_(value),
      record_name_(std::move(form.name)),
      field_count_(form.field_count),
      aliases_(form.aliases) {
  if (!value_.is_object() && !value_.is_array()) refuse_type(value_, "struct " + record_name_);
  if (value_.is_array() && value_.size() > field_count_)
    refuse_record_length(value_.size(), record_name_, field_count_);
}

const json* RecordReader::member(std::string_view key) const {
  auto it = value_.find(std::string(key));
  if (it != value_.end()) return &*it;
  for (const auto& [field, alias] : aliases_) {
    if (field != key) continue;
    it = value_.find(std::string(alias));
    if (it != value_.end()) return &*it;
  }
  return nullptr;
}

void RecordReader::missing(std::string_view key) {
  if (form_ == Form::NamedFields) refuse_record(fmt::format("missing field `{}`", key));
  if (!first_missing_) first_missing_ = std::string(key);
}

const json* RecordReader::next(std::string_view key, Presence presence) {
  const std::size_t position = index_++;
  const json* value = nullptr;
  if (value_.is_object()) {
    value = member(key);
    if (!value && presence == Presence::Required) missing(key);
  } else if (position < value_.size()) {
    value = &value_[position];
  } else if (presence != Presence::Defaulted && form_ == Form::Arguments) {
    refuse_record_length(value_.size(), record_name_, field_count_);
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

void RecordReader::refuse_kind(const json& value, std::string_view expected, std::string_view key,
                               std::string_view entry) const {
  if (form_ != Form::NamedFields) refuse_type(value, expected);
  if (key.empty()) refuse_record(fmt::format("invalid type: {}, expected {}", value.type_name(), expected));
  refuse_record(fmt::format("invalid type: {}, expected {} for {}{}`{}`", value.type_name(), expected, entry,
                            entry.empty() ? "" : " ", key));
}

void RecordReader::refuse_range(const json& value, std::string_view expected, std::string_view key) const {
  if (form_ != Form::NamedFields || key.empty()) refuse_value(value, expected);
  refuse_record(fmt::format("invalid value: {}, expected {} for `{}`", value.dump(), expected, key));
}

const std::string& RecordReader::text_of(const json& value, std::string_view key) const {
  if (!value.is_string()) refuse_kind(value, "a string", key);
  return value.get_ref<const std::string&>();
}

std::vector<std::string> RecordReader::texts_of(const json& value, std::string_view key) const {
  if (!value.is_array()) refuse_kind(value, "a sequence", key);
  std::vector<std::string> out;
  out.reserve(value.size());
  for (std::size_t index = 0; index < value.size(); ++index) {
    out.push_back(element_at(index, [&] { return text_of(value[index], key); }));
  }
  return out;
}

std::uint64_t RecordReader::unsigned_of(const json& value, std::uint64_t max, std::string_view in_range,
                                        std::string_view kind, std::string_view key) const {
  if (!value.is_number_integer()) refuse_kind(value, kind, key);
  const bool fits = value.is_number_unsigned() ? value.get<std::uint64_t>() <= max
                                               : value.get<std::int64_t>() >= 0 &&
                                                     static_cast<std::uint64_t>(value.get<std::int64_t>()) <= max;
  if (!fits) refuse_range(value, in_range, key);
  return value.get<std::uint64_t>();
}

std::string RecordReader::text(std::string_view key, Null null) {
  const json* value = next(key, Presence::Required);
  if (value && value->is_null() && null == Null::Missing) {
    missing(key);
    value = nullptr;
  }
  if (!value) return {};
  return within(key, [&] { return text_of(*value, key); });
}

std::optional<std::string> RecordReader::optional_text(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  return within(key, [&] { return text_of(*value, key); });
}

std::string RecordReader::text_or_empty(std::string_view key) {
  const json* value = next(key, Presence::Defaulted);
  if (!value) return {};
  return within(key, [&] { return text_of(*value, key); });
}

std::int64_t RecordReader::int64(std::string_view key) {
  const json* value = next(key, Presence::Required);
  if (!value) return 0;
  return within(key, [&] { return whole_number(*value); });
}

std::optional<std::int64_t> RecordReader::optional_int64(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  return within(key, [&] { return whole_number(*value); });
}

std::optional<double> RecordReader::optional_number(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  return within(key, [&] {
    if (!value->is_number()) refuse_kind(*value, "f64", {});
    return value->get<double>();
  });
}

std::optional<bool> RecordReader::optional_bool(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  return within(key, [&] {
    if (!value->is_boolean()) refuse_kind(*value, "a boolean", key);
    return value->get<bool>();
  });
}

bool RecordReader::boolean(std::string_view key) {
  const json* value = next(key, Presence::Required);
  if (!value) return false;
  return within(key, [&] {
    if (!value->is_boolean()) refuse_kind(*value, "a boolean", key);
    return value->get<bool>();
  });
}

std::optional<json> RecordReader::optional_value(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  return std::optional<json>(std::in_place, *value);
}

std::optional<std::uint16_t> RecordReader::optional_port(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  return within(key, [&] { return static_cast<std::uint16_t>(unsigned_of(*value, 65535, "u16", "u16", {})); });
}

std::optional<std::vector<std::uint16_t>> RecordReader::optional_ports(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  return within(key, [&] {
    if (!value->is_array()) refuse_kind(*value, "a sequence", key);
    std::vector<std::uint16_t> out;
    out.reserve(value->size());
    for (std::size_t index = 0; index < value->size(); ++index) {
      out.push_back(element_at(
          index, [&] { return static_cast<std::uint16_t>(unsigned_of((*value)[index], 65535, "u16", "u16", {})); }));
    }
    return out;
  });
}

std::optional<std::uint64_t> RecordReader::optional_seconds(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  return within(key, [&] { return unsigned_of(*value, std::numeric_limits<std::uint64_t>::max(), "u64", "u64", {}); });
}

std::optional<std::uint64_t> RecordReader::optional_unsigned(std::string_view key, std::uint64_t max) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  return within(
      key, [&] { return unsigned_of(*value, max, fmt::format("an integer from 0 to {}", max), "an integer", key); });
}

std::vector<std::string> RecordReader::texts(std::string_view key) {
  const json* value = next(key, Presence::Required);
  if (!value) return {};
  return within(key, [&] { return texts_of(*value, key); });
}

std::optional<std::vector<std::string>> RecordReader::optional_texts(std::string_view key) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  return within(key, [&] { return texts_of(*value, key); });
}

std::optional<std::map<std::string, std::string>> RecordReader::optional_text_map(std::string_view key,
                                                                                  std::string_view entry) {
  const json* value = next(key, Presence::Optional);
  if (!value) return std::nullopt;
  return within(key, [&] {
    if (!value->is_object()) refuse_kind(*value, "a map", key);
    std::map<std::string, std::string> map;
    for (const auto& [name, text] : value->items()) {
      if (!text.is_string()) refuse_kind(text, "a string", name, entry);
      map[name] = text.get<std::string>();
    }
    return map;
  });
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
