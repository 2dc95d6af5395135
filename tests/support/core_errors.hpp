// The failures the core answers alike for every command, as it answers them: text and kind.
#pragma once

#include <string>

#include "platform/error_kinds.hpp"

namespace kalvenor::test {

inline Error signed_out() { return make_error(error_kind("signInFirst"), {}); }

inline Error lacks_permission(std::string permission) {
  return make_error(error_kind("missingPermission"), {{"permission", std::move(permission)}});
}

// An argument the command cannot read: `detail` is the reader's reason.
inline Error bad_argument(std::string key, std::string command, std::string detail) {
  return make_error(error_kind("badArgument"),
                    {{"key", std::move(key)}, {"command", std::move(command)}, {"detail", std::move(detail)}});
}

}  // namespace kalvenor::test
