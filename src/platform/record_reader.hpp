// What the argument-record readers say about a JSON value they refuse: `null`, `boolean `true``,
// `integer `5``, `floating point `1.5``, `string "x"`, `sequence`, `map` — as in "invalid type: {}, expected {}".
#pragma once

#include <fmt/format.h>

#include <string>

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

}  // namespace kalvenor
