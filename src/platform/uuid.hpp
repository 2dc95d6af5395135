#pragma once

#include <string>

namespace kalvenor {
// A random (version 4) UUID in its lower-case 36-character text form.
std::string uuid_v4();
}  // namespace kalvenor
