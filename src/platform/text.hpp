// Text as devices send it and as requests carry it: lossy UTF-8 decoding and Unicode white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace kalvenor {

// Bytes decoded as UTF-8 (each invalid sequence replaced by U+FFFD) and trimmed of Unicode white space at
// both ends.
std::string trim_white_space(std::string_view bytes);

// ASCII letters in lower case; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Every occurrence of `from` (not empty) replaced by `to`, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
// Unicode White_Space.
bool is_white_space(char32_t cp);
// Bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// The raw value of `key` in the query of a request target ("/path?a=1&token=x"), empty when absent.
std::string query_value(std::string_view target, std::string_view key);

}  // namespace kalvenor
