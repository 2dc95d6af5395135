// What the argument-record readers say about a JSON value they refuse: `null`, `boolean `true``,
// `integer `5``, `floating point `1.5``, `string "x"`, `sequence`, `map` — as in "invalid type: {}, expected {}".
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace kalvenor {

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

}  // namespace kalvenor
