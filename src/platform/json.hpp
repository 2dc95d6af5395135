// JSON conventions: nlohmann::json everywhere, an absent std::optional is null, and a null or missing value
// reads back as absent. JSON from outside the core has a nesting bound: the library's copy, comparison and
// dump recurse once per level, so a value tens of thousands of levels deep overflows the stack.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kalvenor {
using json = nlohmann::json;

// The deepest nesting of arrays and objects accepted anywhere JSON enters the core.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The failure of JSON nested deeper than that.
Error json_too_deep();

// Parses JSON text from outside. The nesting is checked by a first pass that builds nothing, so text deeper
// than kMaxJsonDepth is refused before any value exists. `callback` is the library's parser callback.
Result<json> parse_json(std::string_view text, json::parser_callback_t callback = nullptr);

// parse_json for a large document from outside (a page of a remote API): the same value, bound and failures, in
// about 60 % of the time (building the library's value is most of what is left). A text the quick reader refuses
// goes through parse_json, so a failure reads as parse_json's own.
Result<json> parse_large_json(std::string_view text);

// The same bound for a value a transport has already built; walks without recursion.
Result<void> check_json_depth(const json& value);
}  // namespace kalvenor

namespace nlohmann {
template <class T>
struct adl_serializer<std::optional<T>> {
  template <class BasicJson>
  static void to_json(BasicJson& j, const std::optional<T>& value) {
    if (value) {
      j = *value;
    } else {
      j = nullptr;
    }
  }
  template <class BasicJson>
  static void from_json(const BasicJson& j, std::optional<T>& value) {
    if (j.is_null()) {
      value.reset();
    } else {
      value = j.template get<T>();
    }
  }
};
}  // namespace nlohmann
