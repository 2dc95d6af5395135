// Wiping the texts of a JSON value read for one use: a store document holds secrets, some in the clear.
#pragma once

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace kalvenor {

// Overwrites every string value of `value` (member names stay). Values from outside are depth-bounded, so the
// recursion is too.
inline void wipe_strings(json& value) {
  if (value.is_string()) return crypto::secure_zero(value.get_ref<std::string&>());
  if (value.is_structured()) {
    for (auto& inner : value) wipe_strings(inner);
  }
}

}  // namespace kalvenor
