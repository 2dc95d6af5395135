#pragma once
// Comparing JSON values with the kind of each number: the library takes 1 and 1u, or 1 and 1.0, for equal, but
// code that asks is_number_unsigned() does not.
#include <cstddef>

#include "platform/json.hpp"

namespace kalvenor::test {

inline bool same_value_and_kinds(const json& a, const json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto it = a.begin(), other = b.begin(); it != a.end(); ++it, ++other) {
      if (it.key() != other.key() || !same_value_and_kinds(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value_and_kinds(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b && a.dump() == b.dump();
}

}  // namespace kalvenor::test
