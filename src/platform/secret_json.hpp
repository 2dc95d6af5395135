// A secret a command takes from its JSON arguments (a password, a recovery or pairing code): read into a
// `SecretString`, so that the command's own copy is wiped when it goes, as the arguments themselves are once the call
// ran (Dispatcher).
#pragma once

#include <string>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace kalvenor::crypto {

// A text argument, refused as any other text argument of the wrong type.
inline void from_json(const json& value, SecretString& secret) {
  std::string copy = value.get<std::string>();
  secret = SecretString(std::move(copy));
}

}  // namespace kalvenor::crypto
