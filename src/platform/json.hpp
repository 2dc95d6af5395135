// JSON conventions: nlohmann::json everywhere, an absent std::optional is null, and a null or missing value
// reads back as absent.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace kalvenor {
using json = nlohmann::json;
}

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
