#include "device_credentials/json_reading.hpp"

#include "platform/crypto.hpp"
#include "platform/wiped_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace kalvenor::device_credentials {

namespace {
// Not valid UTF-8, so no parsed member name can ever equal it.
const std::string kDuplicateMarker =
    "\xff\xfe"
    "duplicate-member";
}  // namespace

std::optional<json> parse_json_marking_duplicates(const std::uint8_t* begin, const std::uint8_t* end) {
  // One set of member names per open object, innermost last.
  std::vector<std::set<std::string>> open_objects;
  std::vector<bool> duplicates;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        duplicates.push_back(false);
        break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) duplicates.back() = true;
        break;
      case json::parse_event_t::object_end:
        if (duplicates.back()) parsed[kDuplicateMarker] = true;
        open_objects.pop_back();
        duplicates.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  auto parsed = parse_json(
      std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)), callback);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool had_duplicate_member(const json& object) { return object.is_object() && object.contains(kDuplicateMarker); }

void scrub_strings(json& value) { wipe_strings(value); }

}  // namespace kalvenor::device_credentials
