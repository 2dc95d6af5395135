// Unicode-aware trimming and the recovery-code normalisation.
#include <algorithm>
#include <locale>

#include "commercial/commercial.hpp"
#include "commercial/internal.hpp"

namespace kalvenor::commercial {

namespace {

// One decoded UTF-8 sequence; invalid bytes come out one at a time as themselves so nothing is lost.
struct CodePoint {
  char32_t value;
  std::size_t length;
  bool valid;
};

CodePoint decode_at(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return {lead, 1, false};
  char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {lead, 1, false};
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  return {value, length, true};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Full upper-casing: the one-to-many special cases whose result can be typed as code characters, then the
// simple mapping of the C.UTF-8 locale.
void append_upper(std::string& out, char32_t c) {
  switch (c) {
    case U'ß':
      out += "SS";
      return;
    case U'\uFB00':
      out += "FF";
      return;
    case U'\uFB01':
      out += "FI";
      return;
    case U'\uFB02':
      out += "FL";
      return;
    case U'\uFB03':
      out += "FFI";
      return;
    case U'\uFB04':
      out += "FFL";
      return;
    case U'\uFB05':
    case U'\uFB06':
      out += "ST";
      return;
    default:
      break;
  }
  if (c < 0x80) {
    out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return;
  }
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale utf8("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(utf8);
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  append_utf8(out, facet ? static_cast<char32_t>(facet->toupper(static_cast<wchar_t>(c))) : c);
}

}  // namespace

namespace detail {

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto cp = decode_at(text, begin);
    if (!cp.valid || !is_space(cp.value)) break;
    begin += cp.length;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto cp = decode_at(text, i);
    i += cp.length;
    if (!cp.valid || !is_space(cp.value)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += decode_at(text, i).length) ++count;
  return count;
}

Result<void> check_username(std::string_view username) {
  const auto name = trim(username);
  const bool path_like = name == "." || name == ".." || std::ranges::any_of(name, [](char c) {
                           return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                         });
  if (name.empty() || path_like) return fail(error_kind("badUserName"));
  return {};
}

}  // namespace detail

std::string normalize_recovery_code(std::string_view typed) {
  std::string out;
  for (std::size_t i = 0; i < typed.size();) {
    auto cp = decode_at(typed, i);
    if (!cp.valid) {
      out += typed[i];
    } else if (!is_space(cp.value) && cp.value != U'-') {
      append_upper(out, cp.value);
    }
    i += cp.length;
  }
  return out;
}

}  // namespace kalvenor::commercial
