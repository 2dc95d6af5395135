// Answers leaving the core as JSON text.
#pragma once

#include <string>

#include "platform/json.hpp"

namespace kalvenor {

// `value` as compact JSON text, byte for byte what `value.dump(-1, ' ', false, json::error_handler_t::replace)`
// writes: a long text that occurs more than once (a command's output in its result and again in its log) is
// escaped once and copied after that.
std::string json_text(const json& value);

// `value` as `json_text` writes it, with every character past ASCII escaped, byte for byte what
// `value.dump(-1, ' ', true, json::error_handler_t::replace)` writes: a page decodes ASCII text several times faster
// than UTF-8 holding Chinese text, and the device list holds some in each record.
std::string ascii_json_text(const json& value);

// An answer that is JSON text already (a large value kept as written): `json_text` writes it as it stands, so it
// is neither parsed nor escaped again on its way out. `text` must be one valid JSON value.
json prepared_json(const std::string& text);

}  // namespace kalvenor
