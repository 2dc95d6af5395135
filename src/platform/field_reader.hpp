// Reading argument records: a JSON object by key, or a JSON array by position, with the reader's
// messages ("missing field `title`", "invalid type: null, expected a string", "invalid length ...").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace kalvenor {

class FieldReader {
 public:
  FieldReader(const json& value, std::string_view record, std::initializer_list<std::string_view> fields);

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  std::optional<std::int64_t> optional_integer(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_bool(std::string_view key) const;
  // A required list, each element read by `read`.
  template <class T>
  std::vector<T> list(std::string_view key) const {
    const json& value = required(key);
    if (!value.is_array()) type_error(value, "a sequence");
    std::vector<T> items;
    items.reserve(value.size());
    for (const auto& element : value) items.push_back(element.get<T>());
    return items;
  }

  [[noreturn]] static void type_error(const json& value, std::string_view expected);
  // A whole number outside the range of the field's integer type.
  [[noreturn]] static void range_error(const json& value, std::string_view expected);
  // `expected` names the field's integer type in the reader's messages.
  static std::int64_t whole_number(const json& value, std::string_view expected = "i64");

 private:
  const json& required(std::string_view key) const;
  const json* find(std::string_view key) const;

  json object_;
};

// A top-level integer argument that refuses fractions and texts, like the record fields do.
template <class Int>
struct WholeNumber {
  Int value = 0;
};

template <class Int>
void from_json(const json& j, WholeNumber<Int>& number) {
  constexpr std::string_view expected = sizeof(Int) == 4 ? "i32" : "i64";
  std::int64_t value = FieldReader::whole_number(j, expected);
  if (value < std::numeric_limits<Int>::min() || value > std::numeric_limits<Int>::max()) {
    FieldReader::range_error(j, expected);
  }
  number.value = static_cast<Int>(value);
}

// A top-level 32-bit float argument: any JSON number, never a boolean or a text.
struct Float32 {
  float value = 0;
};

inline void from_json(const json& j, Float32& number) {
  if (!j.is_number()) FieldReader::type_error(j, "f32");
  number.value = static_cast<float>(j.get<double>());
}

}  // namespace kalvenor
