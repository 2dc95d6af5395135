// JSON parsing for the credential files. The parser keeps the last of duplicate members; records that must
// refuse duplicates find a marker member in every object that had one.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/json.hpp"

namespace kalvenor::device_credentials {

// Parses UTF-8 JSON text; nullopt when it is not JSON. Objects that held a member twice carry the marker.
std::optional<json> parse_json_marking_duplicates(const std::uint8_t* begin, const std::uint8_t* end);

// True when the object held a member twice.
bool had_duplicate_member(const json& object);

}  // namespace kalvenor::device_credentials
