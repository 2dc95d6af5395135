// Base64 and hexadecimal text forms of byte strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvenor::encoding {

std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(std::string_view data) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}
inline std::string base64_encode(const std::vector<std::uint8_t>& data) {
  return base64_encode(data.data(), data.size());
}
// Standard alphabet with padding; surrounding white space is ignored, anything else invalid gives nullopt.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);
// Decodes bytes as UTF-8 into code points; each maximal invalid subsequence becomes U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);
// The bytes as valid UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string bytes);
bool is_valid_utf8(std::string_view bytes);

std::string hex_encode(const std::vector<std::uint8_t>& data);
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace kalvenor::encoding
