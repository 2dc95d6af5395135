#include "platform/json_text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kalvenor {

namespace {

// Marks the binary values that hold prepared text; no other binary value reaches an answer.
constexpr std::uint64_t kPreparedText = 0x4a534f4e;  // "JSON"

bool is_prepared(const json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kPreparedText;
}

// Writes compact JSON as the library does. Texts are escaped here where they are valid UTF-8 (the library's
// own escaping goes byte by byte through a decoder); anything else is left to the library.
class TextWriter {
 public:
  TextWriter(std::string& out, bool ascii) : out_(out), ascii_(ascii) {}

  void value(const json& value) {
    switch (value.type()) {
      case json::value_t::object: {
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
          if (!first) out_ += ',';
          first = false;
          text(key);
          out_ += ':';
          this->value(member);
        }
        out_ += '}';
        return;
      }
      case json::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& element : value) {
          if (!first) out_ += ',';
          first = false;
          this->value(element);
        }
        out_ += ']';
        return;
      }
      case json::value_t::string:
        text(value.get_ref<const std::string&>());
        return;
      case json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return;
      case json::value_t::null:
        out_ += "null";
        return;
      case json::value_t::number_integer:
        number(value.get<json::number_integer_t>());
        return;
      case json::value_t::number_unsigned:
        number(value.get<json::number_unsigned_t>());
        return;
      case json::value_t::binary:
        if (is_prepared(value)) {
          const auto& bytes = value.get_binary();
          out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        } else {
          out_ += library_text(value);
        }
        return;
      default:  // floating point
        out_ += library_text(value);
        return;
    }
  }

 private:
  // Texts at least this long are looked up among those already written; shorter ones cost less to escape again.
  static constexpr std::size_t kReusedFrom = 4096;

  std::string library_text(const json& value) const {
    return value.dump(-1, ' ', ascii_, json::error_handler_t::replace);
  }

  template <class Number>
  void number(Number number) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    out_.append(digits.data(), end);
  }

  void text(const std::string& source) {
    if (source.size() >= kReusedFrom) {
      auto& same_size = written_[source.size()];
      for (const auto& [earlier, at, length] : same_size) {
        if (*earlier == source) {
          out_.reserve(out_.size() + length);
          out_.append(out_, at, length);
          return;
        }
      }
      const std::size_t at = out_.size();
      escape(source);
      same_size.push_back({&source, at, out_.size() - at});
      return;
    }
    escape(source);
  }

  // The length of the valid UTF-8 sequence at `i` (a byte of 0x80 or more), or 0 for none.
  static std::size_t sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u; };
    const auto follows = [&](std::size_t at, unsigned low = 0x80, unsigned high = 0xBF) {
      return byte(at) >= low && byte(at) <= high;
    };
    const unsigned lead = byte(i);
    if (lead >= 0xC2 && lead <= 0xDF) return follows(i + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
      const bool second = lead == 0xE0   ? follows(i + 1, 0xA0)
                          : lead == 0xED ? follows(i + 1, 0x80, 0x9F)
                                         : follows(i + 1);
      return second && follows(i + 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
      const bool second = lead == 0xF0   ? follows(i + 1, 0x90)
                          : lead == 0xF4 ? follows(i + 1, 0x80, 0x8F)
                                         : follows(i + 1);
      return second && follows(i + 2) && follows(i + 3) ? 4 : 0;
    }
    return 0;
  }

  // The code point of a valid UTF-8 sequence.
  static unsigned code_point(std::string_view sequence) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(sequence[at]); };
    static constexpr std::array<unsigned, 5> lead_bits = {0, 0, 0x1F, 0x0F, 0x07};
    unsigned point = byte(0) & lead_bits[sequence.size()];
    for (std::size_t at = 1; at < sequence.size(); ++at) point = (point << 6) | (byte(at) & 0x3Fu);
    return point;
  }

  void unit_escape(unsigned unit) {
    static constexpr std::string_view hex = "0123456789abcdef";
    out_ += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out_ += hex[(unit >> shift) & 0xFu];
  }

  // As the library writes a character past ASCII in ASCII text: one UTF-16 unit, or a surrogate pair.
  void code_point_escape(unsigned point) {
    if (point <= 0xFFFF) {
      unit_escape(point);
      return;
    }
    unit_escape(0xD7C0 + (point >> 10));
    unit_escape(0xDC00 + (point & 0x3FF));
  }

  void escape(std::string_view text) {
    const std::size_t start = out_.size();
    out_.reserve(start + text.size() + 2);
    out_ += '"';
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0) {
          // Not UTF-8: the library replaces what it cannot decode.
          out_.resize(start);
          out_ += library_text(json(std::string(text)));
          return;
        }
        if (ascii_) {
          out_.append(text.substr(plain_from, i - plain_from));
          code_point_escape(code_point(text.substr(i, length)));
          plain_from = i + length;
        }
        i += length;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\' && !(ascii_ && c == 0x7F)) {
        ++i;
        continue;
      }
      out_.append(text.substr(plain_from, i - plain_from));
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default:
          unit_escape(c);
          break;
      }
      plain_from = ++i;
    }
    out_.append(text.substr(plain_from));
    out_ += '"';
  }

  struct Written {
    const std::string* source;
    std::size_t at;
    std::size_t length;
  };
  std::string& out_;
  const bool ascii_;
  std::unordered_map<std::size_t, std::vector<Written>> written_;
};

// About the length of `value`'s text: its texts (each a few escapes longer) and a little for everything else.
// Reserved at once, a long answer is not copied into ever larger buffers as it grows.
std::size_t expected_length(const json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().size() * 9 / 8 + 2;
  if (is_prepared(value)) return value.get_binary().size();
  if (!value.is_structured()) return 8;
  std::size_t length = 2;
  for (const auto& [key, member] : value.items()) length += key.size() + 4 + expected_length(member);
  return length;
}

}  // namespace

json prepared_json(const std::string& text) {
  return json::binary(json::binary_t::container_type(text.begin(), text.end()), kPreparedText);
}

std::string json_text(const json& value) {
  std::string out;
  out.reserve(expected_length(value));
  TextWriter(out, false).value(value);
  return out;
}

std::string ascii_json_text(const json& value) {
  std::string out;
  out.reserve(expected_length(value));
  TextWriter(out, true).value(value);
  return out;
}

}  // namespace kalvenor
