// JSON parsing for the credential files. The parser keeps the last of duplicate members; records that must
// refuse duplicates find a marker member in every object that had one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/json.hpp"

namespace kalvenor::device_credentials {

// Parses UTF-8 JSON text; nullopt when it is not JSON. Objects that held a member twice carry the marker.
std::optional<json> parse_json_marking_duplicates(const std::uint8_t* begin, const std::uint8_t* end);

// True when the object held a member twice.
bool had_duplicate_member(const json& object);

// Overwrites every string value of a document with zeros (member names stay). The store's secrets are
// encrypted under a passphrase every installation shares, so its texts are treated like secrets.
void scrub_strings(json& value);

// Scrubs the registered documents when the scope ends, whichever way it ends.
class ScrubOnExit {
 public:
  ScrubOnExit() = default;
  ScrubOnExit(const ScrubOnExit&) = delete;
  ScrubOnExit& operator=(const ScrubOnExit&) = delete;
  ~ScrubOnExit() {
    for (json* document : documents_) scrub_strings(*document);
  }
  void add(json& document) { documents_.push_back(&document); }

 private:
  std::vector<json*> documents_;
};

}  // namespace kalvenor::device_credentials
