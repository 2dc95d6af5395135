// The fields of an argument record given as an object, or as an array holding the values in declaration order,
// for records whose messages name the field ("invalid type: number, expected a string for `url`"). Refusals are
// thrown as the record reader's RecordError from from_json, which the dispatcher turns into its argument-error
// text.
#pragma once

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/record_reader.hpp"

namespace kalvenor {

template <std::size_t N>
class NamedFields {
 public:
  // `type_expectation` finishes "invalid type: {}, expected …" for a value that is neither object nor array;
  // `length_expectation` finishes "invalid length {}, expected …" for an array of the wrong length.
  NamedFields(const json& record, const std::array<const char*, N>& keys, std::string_view type_expectation,
              std::string_view length_expectation)
      : keys_(keys) {
    if (record.is_object()) {
      for (std::size_t i = 0; i < N; ++i) {
        auto it = record.find(keys[i]);
        if (it != record.end()) values_[i] = &*it;
      }
    } else if (record.is_array()) {
      if (record.size() != N) refuse(fmt::format("invalid length {}, expected {}", record.size(), length_expectation));
      for (std::size_t i = 0; i < N; ++i) values_[i] = &record[i];
    } else {
      refuse(fmt::format("invalid type: {}, expected {}", record.type_name(), type_expectation));
    }
  }

  // The field's value, or nullptr when it is absent.
  const json* operator[](std::size_t index) const { return values_[index]; }
  const char* key(std::size_t index) const { return keys_[index]; }

  enum class Null { IsMissing, IsWrongType };
  std::string text(std::size_t index, Null null = Null::IsMissing) const {
    const json* value = values_[index];
    if (!value || (null == Null::IsMissing && value->is_null())) {
      refuse(fmt::format("missing field `{}`", keys_[index]));
    }
    return string_of(*value, index);
  }
  // Absent and null are both "not given".
  std::optional<std::string> optional_text(std::size_t index) const {
    const json* value = values_[index];
    if (!value || value->is_null()) return std::nullopt;
    return string_of(*value, index);
  }

  [[noreturn]] static void refuse(std::string message) { refuse_record(std::move(message)); }

 private:
  std::string string_of(const json& value, std::size_t index) const {
    if (!value.is_string()) {
      refuse(fmt::format("invalid type: {}, expected a string for `{}`", value.type_name(), keys_[index]));
    }
    return value.get<std::string>();
  }

  const std::array<const char*, N>& keys_;
  std::array<const json*, N> values_{};
};

}  // namespace kalvenor
