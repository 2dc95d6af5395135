// Reading argument records from a JSON value: an object (the usual form) or an array holding
// the values in declaration order. Malformed input is refused with the reader's exact message (thrown as a
// RecordError from from_json, which the dispatcher turns into its argument-error text).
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
    if (!fits) {
      throw std::invalid_argument(
          fmt::format("invalid value: {}, expected {}", describe_json_value(j), unsigned_name<T>()));
    }
    out.value = static_cast<T>(j.is_number_unsigned() ? j.get<std::uint64_t>()
                                                      : static_cast<std::uint64_t>(j.get<std::int64_t>()));
    return;
  }
  throw std::invalid_argument(fmt::format("invalid type: {}, expected {}", describe_json_value(j), unsigned_name<T>()));
}
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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
  [[noreturn]] void invalid_type(const json& value, std::string_view expected) const;
  std::uint16_t port_value(const json& value) const;

  const json& value_;
  std::string record_name_;
  std::size_t field_count_;
  std::size_t index_ = 0;
  std::optional<std::string> first_missing_;
};

}  // namespace kalvenor
