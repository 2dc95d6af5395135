// Text as devices send it and as requests carry it.
#pragma once

#include <string>
#include <string_view>

namespace kalvenor::snmp_collector {

// Bytes decoded as UTF-8 (each invalid sequence replaced by U+FFFD) and trimmed of Unicode white space at
// both ends.
std::string trim_white_space(std::string_view bytes);

}  // namespace kalvenor::snmp_collector
