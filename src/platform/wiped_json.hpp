// Wiping the texts of a JSON value read for one use: a store document holds secrets, some in the clear.
#pragma once

#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace kalvenor {

// Overwrites every string value of `value` (member names stay). The walk keeps its own list of values still to
// wipe rather than recursing, so a value refused for its depth is wiped as safely as any other.
inline void wipe_strings(json& value) {
  std::vector<json*> left{&value};
  while (!left.empty()) {
    json* at = left.back();
    left.pop_back();
    if (at->is_string()) {
      crypto::secure_zero(at->get_ref<std::string&>());
    } else if (at->is_structured()) {
      for (auto& inner : *at) left.push_back(&inner);
    }
  }
}

}  // namespace kalvenor
