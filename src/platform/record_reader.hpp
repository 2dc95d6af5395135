// Reading argument records from a JSON value: an object (the usual form) or an array holding
// the values in declaration order. Malformed input is refused with the reader's exact message ("missing field
// `title`", "invalid type: null, expected a string", "invalid length 2, expected struct X with 3 elements"),
// thrown as a RecordError from from_json, which the dispatcher turns into its argument-error text. The one
// reader every module uses; other readers of JSON records refuse through the same functions below.
//
//   void from_json(const json& j, MyRecord& r) {
//     RecordReader read(j, "MyRecord", 3);     // the fields in declaration order:
//     r.ip = read.text("ip");                  //   required
//     r.port = read.optional_port("port");     //   optional (absent or null)
//     r.mode = read.enumeration("mode", kModeNames, Mode::Auto);  // has a default: may be left out
//     read.finish();
//   }
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace kalvenor {

// What the readers say about a JSON value they refuse: `null`, `boolean `true``, `integer `5``,
// `floating point `1.5``, `string "x"`, `sequence`, `map` — as in "invalid type: {}, expected {}".
inline std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

class RecordError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The reader's refusals, for the few readers of records of another shape.
[[noreturn]] inline void refuse_record(std::string message) { throw RecordError(message); }
// "invalid type: {value}, expected {expected}"
[[noreturn]] void refuse_type(const json& value, std::string_view expected);
// "invalid value: {value}, expected {expected}": a value of the right type outside the field's range.
[[noreturn]] void refuse_value(const json& value, std::string_view expected);
// "invalid length {given}, expected struct {record} with {fields} elements"
[[noreturn]] void refuse_record_length(std::size_t given, std::string_view record, std::size_t fields);
// A whole number within the 64-bit signed range; fractions and texts are refused. `expected` names the
// field's integer type in the messages.
std::int64_t whole_number(const json& value, std::string_view expected = "i64");

// A top-level integer argument that refuses fractions and texts, like the record fields do.
template <class Int>
struct WholeNumber {
  Int value = 0;
};

template <class Int>
void from_json(const json& j, WholeNumber<Int>& number) {
  constexpr std::string_view expected = sizeof(Int) == 4 ? "i32" : "i64";
  std::int64_t value = whole_number(j, expected);
  if (value < std::numeric_limits<Int>::min() || value > std::numeric_limits<Int>::max()) refuse_value(j, expected);
  number.value = static_cast<Int>(value);
}

// A top-level 32-bit float argument: any JSON number, never a boolean or a text.
struct Float32 {
  float value = 0;
};

inline void from_json(const json& j, Float32& number) {
  if (!j.is_number()) refuse_type(j, "f32");
  number.value = static_cast<float>(j.get<double>());
}

// An unsigned integer argument read strictly: a negative number, one past the type's range, a fraction or
// any other type is refused ("invalid value: integer `70000`, expected u16") instead of wrapping silently.
template <class T>
struct Unsigned {
  T value{};
};

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 1) return "u8";
  if constexpr (sizeof(T) == 2) return "u16";
  if constexpr (sizeof(T) == 4) return "u32";
  return "u64";
}

template <class T>
void from_json(const json& j, Unsigned<T>& out) {
  if (j.is_number_integer()) {
    const bool fits = j.is_number_unsigned() ? j.get<std::uint64_t>() <= std::numeric_limits<T>::max()
                                             : j.get<std::int64_t>() >= 0 &&
                                                   static_cast<std::uint64_t>(j.get<std::int64_t>()) <=
                                                       std::numeric_limits<T>::max();
    if (!fits) refuse_value(j, unsigned_name<T>());
    out.value = static_cast<T>(j.is_number_unsigned() ? j.get<std::uint64_t>()
                                                      : static_cast<std::uint64_t>(j.get<std::int64_t>()));
    return;
  }
  refuse_type(j, unsigned_name<T>());
}

class RecordReader {
 public:
  // Refuses anything but an object or an array ("invalid type: …, expected struct {record}").
  RecordReader(const json& value, std::string record_name, std::size_t field_count);

  std::string text(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);
  // Whole numbers within the 64-bit signed range; fractions and texts are refused.
  std::int64_t int64(std::string_view key);
  std::optional<std::int64_t> optional_int64(std::string_view key);
  // Only the JSON values true and false (null: absent); a text that reads "true" is refused.
  std::optional<bool> optional_bool(std::string_view key);
  // Any JSON value; null reads as absent.
  std::optional<json> optional_value(std::string_view key);
  std::optional<std::uint16_t> optional_port(std::string_view key);
  std::optional<std::uint64_t> optional_seconds(std::string_view key);
  bool boolean(std::string_view key);
  // A list of ports; absent or null gives nothing.
  std::optional<std::vector<std::uint16_t>> optional_ports(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  std::optional<std::vector<std::string>> optional_texts(std::string_view key);
  // A required list, each element read by its own from_json.
  template <class T>
  std::vector<T> list(std::string_view key) {
    const json* value = next(key, Presence::Required);
    if (!value) return {};
    if (!value->is_array()) refuse_type(*value, "a sequence");
    std::vector<T> items;
    items.reserve(value->size());
    for (const auto& element : *value) items.push_back(element.get<T>());
    return items;
  }

  // An enumeration given as one of `names` (exact spelling), or as an object whose only key is such a name
  // with a null value. Absent: `fallback`; null is refused.
  template <class Names, class E>
  E enumeration(std::string_view key, const Names& names, E fallback) {
    const json* value = next(key, Presence::Defaulted);
    if (!value) return fallback;
    const std::string name = enumeration_name(*value, names.size(), [&](std::size_t i) { return names[i].first; });
    for (const auto& [spelling, variant] : names) {
      if (spelling == name) return variant;
    }
    return fallback;  // not reached: enumeration_name refuses unknown spellings
  }

  // The same without a default: absent is a missing field.
  template <class Names>
  auto required_enumeration(std::string_view key, const Names& names)
      -> std::remove_cvref_t<decltype(names[0].second)> {
    const json* value = next(key, Presence::Required);
    if (!value) return names[0].second;
    const std::string name = enumeration_name(*value, names.size(), [&](std::size_t i) { return names[i].first; });
    for (const auto& [spelling, variant] : names) {
      if (spelling == name) return variant;
    }
    return names[0].second;  // not reached: enumeration_name refuses unknown spellings
  }

  // A nested record, read by `read` (a function taking the JSON value).
  template <class F>
  auto record(std::string_view key, F read) -> decltype(read(std::declval<const json&>())) {
    const json* value = next(key, Presence::Required);
    if (!value) return {};
    return read(*value);
  }

  // Refuses missing required keys (the first in declaration order) and over-long arrays.
  void finish();

 private:
  enum class Presence { Required, Optional, Defaulted };
  // The value of the next field, or nullptr when it is absent (or null for an optional field).
  const json* next(std::string_view key, Presence presence);
  std::string enumeration_name(const json& value, std::size_t count,
                               const std::function<std::string_view(std::size_t)>& name_at);
  std::uint16_t port_value(const json& value) const;

  const json& value_;
  std::string record_name_;
  std::size_t field_count_;
  std::size_t index_ = 0;
  std::optional<std::string> first_missing_;
};

}  // namespace kalvenor
