#include "device_cli/terminal_text.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kalvenor::device_cli {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the UTF-8 sequence starting at `i` when it is complete and well formed; 0 when it is malformed;
// -1 when it is a well-formed beginning cut off by the end of the buffer.
int utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (int k = 1; k < length; ++k) {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return length;
}

struct Utf8Scan {
  std::size_t valid = 0;   // bytes of complete, well-formed characters from the start
  bool malformed = false;  // a malformed sequence follows `valid`
};

// How many bytes from `from` on are ASCII, looked at eight at a time.
std::size_t ascii_run(std::string_view s, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - from;
}

Utf8Scan scan_utf8(std::string_view s) {
  Utf8Scan scan;
  while (scan.valid < s.size()) {
    scan.valid += ascii_run(s, scan.valid);
    if (scan.valid == s.size()) break;
    const int n = utf8_sequence_length(s, scan.valid);
    if (n == 0) {
      scan.malformed = true;
      return scan;
    }
    if (n < 0) return scan;  // cut-off tail
    scan.valid += static_cast<std::size_t>(n);
  }
  return scan;
}

// UTF-8 with every malformed or cut-off sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const int n = utf8_sequence_length(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      i += 1;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

// Converts `bytes` from `charset` to UTF-8 with iconv. Malformed input becomes U+FFFD (skipping `unit` bytes).
// An incomplete sequence at the end is returned in `tail` when `keep_tail`, else replaced.
std::string convert_with_iconv(const char* charset, std::string_view bytes, std::size_t unit, bool keep_tail,
                               std::string* tail) {
  std::string out;
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return repair_utf8(bytes);
  std::array<char, 4096> buffer{};
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* out_ptr = buffer.data();
    std::size_t out_left = buffer.size();
    const std::size_t rc = iconv(cd, &in, &in_left, &out_ptr, &out_left);
    out.append(buffer.data(), buffer.size() - out_left);
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    if (errno == EINVAL) {  // cut off at the end
      if (keep_tail && tail) {
        tail->assign(in, in_left);
      } else {
        out.append(kReplacement);
      }
      break;
    }
    // EILSEQ: one malformed unit.
    out.append(kReplacement);
    const std::size_t skip = std::min(unit, in_left);
    in += skip;
    in_left -= skip;
  }
  iconv_close(cd);
  return out;
}

bool starts_with_bytes(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// Decodes one code point of valid-ish UTF-8 at `i`; returns it and advances `i`. Malformed bytes come back as
// themselves (values 0x80..0xFF are then never treated as C1 controls, since those are two-byte sequences).
struct CodePoint {
  std::uint32_t value;
  std::size_t length;
};
CodePoint code_point_at(std::string_view s, std::size_t i) {
  const int n = utf8_sequence_length(s, i);
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (n <= 1) return {n == 1 ? b0 : 0xFFFFFFFFu, 1};
  std::uint32_t v = b0 & (0xFF >> (n + 1));
  for (int k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {v, static_cast<std::size_t>(n)};
}

bool is_unicode_space(std::uint32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string strip_controls(std::string_view text, bool keep_line_ends) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII stays as it is: a run of it is copied at once, not character by character.
    const std::size_t run_start = i;
    while (i < text.size() && text[i] >= 32 && text[i] < 127) ++i;
    out.append(text.substr(run_start, i - run_start));
    if (i == text.size()) break;
    const CodePoint cp = code_point_at(text, i);
    const std::uint32_t c = cp.value;
    if (c == 27) {
      if (i + 1 < text.size() && text[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < text.size()) {
          const auto b = static_cast<unsigned char>(text[j]);
          ++j;
          if (b >= 64 && b <= 126) break;
        }
        i = j;
      } else {
        i += 1;  // a lone escape; the next character is judged on its own
      }
      continue;
    }
    if (c == '\n' || c == '\r') {
      if (keep_line_ends) out.push_back(static_cast<char>(c));
    } else if (c < 32 || c == 127 || (c >= 128 && c <= 159)) {
      // dropped
    } else {
      out.append(text.substr(i, cp.length));
    }
    i += cp.length;
  }
  return out;
}

}  // namespace

std::string decode_terminal_bytes(std::string_view bytes) {
  if (bytes.empty()) return {};
  const Utf8Scan scan = scan_utf8(bytes);
  if (!scan.malformed && scan.valid == bytes.size()) return std::string(bytes);
  if (bytes.size() >= 3 && starts_with_bytes(bytes, "\xEF\xBB\xBF")) return repair_utf8(bytes.substr(3));
  if (bytes.size() >= 2 && starts_with_bytes(bytes, "\xFF\xFE")) {
    return convert_with_iconv("UTF-16LE", bytes.substr(2), 2, false, nullptr);
  }
  if (bytes.size() >= 2 && starts_with_bytes(bytes, "\xFE\xFF")) {
    return convert_with_iconv("UTF-16BE", bytes.substr(2), 2, false, nullptr);
  }
  return convert_with_iconv("GB18030", bytes, 1, false, nullptr);
}

std::string take_decoded_terminal_bytes(std::string bytes) {
  const Utf8Scan scan = scan_utf8(bytes);
  if (!scan.malformed && scan.valid == bytes.size()) return bytes;
  return decode_terminal_bytes(bytes);
}

std::string TerminalTextDecoder::feed(std::string_view bytes) {
  std::string text;
  feed_into(bytes, text);
  return text;
}

void TerminalTextDecoder::feed_into(std::string_view bytes, std::string& out) {
  // The common case: nothing held back, the character set settled, and the read is plain ASCII or UTF-8 with at
  // most a character cut at its end.
  if (pending_.empty() && mode_ == Mode::Auto) {
    const Utf8Scan scan = scan_utf8(bytes);
    if (!scan.malformed) {
      out.append(bytes.substr(0, scan.valid));
      pending_.assign(bytes.substr(scan.valid));
      return;
    }
  }
  out += feed_held(bytes);
}

std::string TerminalTextDecoder::feed_held(std::string_view bytes) {
  pending_.append(bytes);
  if (pending_.empty()) return {};
  if (mode_ == Mode::Undecided) {
    const auto b0 = static_cast<unsigned char>(pending_[0]);
    if ((b0 == 0xFF || b0 == 0xFE) && pending_.size() < 2) return {};  // may be a byte-order mark
    if (starts_with_bytes(pending_, "\xFF\xFE")) {
      mode_ = Mode::Utf16Le;
      pending_.erase(0, 2);
    } else if (starts_with_bytes(pending_, "\xFE\xFF")) {
      mode_ = Mode::Utf16Be;
      pending_.erase(0, 2);
    } else {
      mode_ = Mode::Auto;
    }
  }
  std::string tail;
  std::string text;
  if (mode_ == Mode::Utf16Le || mode_ == Mode::Utf16Be) {
    text = convert_with_iconv(mode_ == Mode::Utf16Le ? "UTF-16LE" : "UTF-16BE", pending_, 2, true, &tail);
  } else {
    const Utf8Scan scan = scan_utf8(pending_);
    if (!scan.malformed) {
      text = pending_.substr(0, scan.valid);
      tail = pending_.substr(scan.valid);
    } else {
      text = convert_with_iconv("GB18030", pending_, 1, true, &tail);
    }
  }
  pending_ = std::move(tail);
  return text;
}

std::string TerminalTextDecoder::finish() {
  std::string text;
  if (mode_ == Mode::Utf16Le || mode_ == Mode::Utf16Be) {
    text = convert_with_iconv(mode_ == Mode::Utf16Le ? "UTF-16LE" : "UTF-16BE", pending_, 2, false, nullptr);
  } else if (!scan_utf8(pending_).malformed) {
    text = repair_utf8(pending_);  // the start of a UTF-8 character that never got its end
  } else {
    text = decode_terminal_bytes(pending_);
  }
  pending_.clear();
  mode_ = Mode::Undecided;
  return text;
}

std::string strip_terminal_control_sequences(std::string_view text) { return strip_controls(text, true); }

std::string sanitize_network_command_line(std::string_view text) { return strip_controls(text, false); }

std::string render_terminal_line(std::string_view line) {
  // The cursor never goes right of as many columns as the line has bytes: a device's "ESC [ 999999999 C"
  // must not make the line that long.
  const std::size_t last_column = line.size();
  std::vector<std::string> cells;
  std::size_t cursor = 0;
  auto put = [&](std::string_view cell) {
    if (cursor >= cells.size()) cells.resize(cursor + 1, " ");
    cells[cursor++] = std::string(cell);
  };
  std::size_t i = 0;
  while (i < line.size()) {
    const CodePoint cp = code_point_at(line, i);
    const std::uint32_t c = cp.value;
    if (c == 27 && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t j = i + 2;
      std::size_t count = 0;
      bool has_count = false;
      while (j < line.size() && line[j] >= '0' && line[j] <= '9') {
        count = std::min(count * 10 + static_cast<std::size_t>(line[j] - '0'), last_column);
        has_count = true;
        ++j;
      }
      while (j < line.size() && !(line[j] >= 64 && line[j] <= 126)) ++j;
      const char final = j < line.size() ? line[j] : '\0';
      if (!has_count) count = 1;
      if (final == 'D') cursor = cursor > count ? cursor - count : 0;
      if (final == 'C') cursor = std::min(cursor + count, last_column);
      if (final == 'K' && cursor < cells.size()) cells.resize(cursor);
      i = j + 1;
      continue;
    }
    if (c == '\b') {
      if (cursor > 0) --cursor;
    } else if (c == '\r') {
      cursor = 0;
    } else if (!(c < 32 || c == 127 || (c >= 128 && c <= 159))) {
      put(line.substr(i, cp.length));
    }
    i += cp.length;
  }
  std::string out;
  for (const auto& cell : cells) out += cell;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<std::string> extract_command_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto line : split_lines(text)) {
    const std::string clean = sanitize_network_command_line(line);
    const std::string_view trimmed = trim(clean);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  return lines;
}

std::vector<std::string> build_pagination_disable_commands(std::string_view command_text) {
  const std::string lower = to_lower_ascii(command_text);
  if (lower.find("| no-more") != std::string::npos) return {};
  if (lower.find("display") != std::string::npos) return {"screen-length 0 temporary", "screen-length disable"};
  if (lower.find("show") != std::string::npos) {
    return {"set cli screen-length 0", "terminal length 0", "terminal pager 0"};
  }
  return {"screen-length 0 temporary", "screen-length disable", "set cli screen-length 0", "terminal length 0",
          "terminal pager 0"};
}

bool is_paging_off_line(std::string_view line) {
  // SR OS: "environment no more" in the classic CLI, "environment more false" in the model-driven CLI.
  static constexpr std::array<std::string_view, 7> kLines = {
      "screen-length 0 temporary", "screen-length disable", "set cli screen-length 0", "terminal length 0",
      "terminal pager 0",          "environment no more",   "environment more false"};
  return std::ranges::any_of(kLines, [&](std::string_view known) { return equals_ignore_ascii_case(known, line); });
}

namespace {

// How CLIs refuse a line, as the line starts once its error marker ("%", "Error:") is taken off:
// "Error: Unrecognized command found at '^' position." (VRP), "% Invalid input detected at '^' marker." (IOS),
// "syntax error, expecting <command>." (Junos), "Parsing error: Unknown token 'foo'." (SR Linux), "MINOR: CLI Command
// not allowed for this user." and "Error: Bad command." (SR OS). Checked at the start of a line only, so a log line
// that mentions an error ("sshd[812]: error: maximum authentication attempts exceeded") or a counter
// ("Total Error: 0") is data, not a refusal.
constexpr std::array<std::string_view, 18> kRefusalPhrases = {"unrecognized command",
                                                              "unknown command",
                                                              "incomplete command",
                                                              "invalid input",
                                                              "invalid command",
                                                              "ambiguous command",
                                                              "wrong parameter",
                                                              "too many parameters",
                                                              "syntax error",
                                                              "missing argument",
                                                              "invalid value",
                                                              "permission denied",
                                                              "you do not have permission",
                                                              "unavailable command",
                                                              "command not found",
                                                              "parsing error",
                                                              "cli command not allowed",
                                                              "bad command"};

// A Unix shell's refusal: "-bash: foo: command not found", "sh: 1: foo: not found".
constexpr std::array<std::string_view, 5> kShells = {"bash:", "-bash:", "sh:", "-sh:", "zsh:"};
constexpr std::array<std::string_view, 4> kShellRefusals = {"not found", "unknown command", "permission denied",
                                                            "command not found"};

// The lower-cased line without its leading error markers ("%", "% ", "Error:", "error: ", and SR OS's severities
// "MINOR:", "MAJOR:", "CRITICAL:").
std::string_view without_error_marker(std::string_view lower) {
  while (!lower.empty() && lower.front() == '%') lower = trim(lower.substr(1));
  for (std::string_view marker : {std::string_view("error:"), std::string_view("minor:"), std::string_view("major:"),
                                  std::string_view("critical:")}) {
    if (lower.starts_with(marker)) return trim(lower.substr(marker.size()));
  }
  return lower;
}

bool is_refusal_line(std::string_view lower, bool first_line) {
  const std::string_view body = without_error_marker(lower);
  for (auto phrase : kRefusalPhrases) {
    if (body.starts_with(phrase)) return true;
  }
  for (auto shell : kShells) {
    if (!lower.starts_with(shell)) continue;
    for (auto refusal : kShellRefusals) {
      if (lower.ends_with(refusal)) return true;
    }
  }
  // A line that opens with "Error:" and words is the CLI refusing the command, whatever it says ("Error: 0" is a
  // counter); a "% " message opening the answer is too.
  if (lower.starts_with("error:") && !body.empty() && std::isalpha(static_cast<unsigned char>(body.front())))
    return true;
  return first_line && lower.starts_with("% ");
}

// The caret line under the command: carets only.
bool is_caret_line(std::string_view line) { return line.find_first_not_of('^') == std::string_view::npos; }

// A device notice that may stand before a refusal: "Info: ...", "Warning: ...", "Notice: ...".
bool is_notice(std::string_view lower) {
  for (std::string_view word : {std::string_view("info"), std::string_view("warning"), std::string_view("notice")}) {
    if (lower.starts_with(word) && trim(lower.substr(word.size())).starts_with(':')) return true;
  }
  return false;
}

// A time of day ("4:05:06", "04:05:06") marks a log line: such a first line is output, not the echoed command.
bool has_time_of_day(std::string_view line) {
  const auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  const auto colon = [&](std::size_t i) { return i < line.size() && line[i] == ':'; };
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (!digit(at) || (at > 0 && digit(at - 1))) continue;
    const std::size_t hour_end = digit(at + 1) ? at + 2 : at + 1;
    if (colon(hour_end) && digit(hour_end + 1) && digit(hour_end + 2) && colon(hour_end + 3) && digit(hour_end + 4) &&
        digit(hour_end + 5) && !digit(hour_end + 6)) {
      return true;
    }
  }
  return false;
}

// A prompt with the command typed after it ("<SW1>display foo", "[SW1]foo", "SW1#show foo", "admin@ex> show foo",
// SR OS's and SR Linux's "A:PE-1# show foo", "*A:PE-1>config# info"): the command's echo, after which its refusal may
// follow.
bool is_prompt_echo(std::string_view line) {
  if (line.starts_with('<')) return line.find('>') != std::string_view::npos;
  if (line.starts_with('[')) return line.find(']') != std::string_view::npos;
  if (line.starts_with('*')) line.remove_prefix(1);
  const std::size_t mark = line.find_first_of("#>");
  if (mark == std::string_view::npos || mark == 0) return false;
  for (char c : line.substr(0, mark)) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word && c != '.' && c != '@' && c != '-' && c != '_' && c != '(' && c != ')' && c != ':') return false;
  }
  return true;
}

}  // namespace

// Only the device refusing the command right after it counts: before the refusal may stand the caret line, a
// device notice and the echoed command (the first line without a time of day, or a prompt with the command). Anything
// else is the command's output, and a line inside output ("Error: connection refused" continuing a journal message) is
// never a refusal.
std::optional<std::string> extract_cli_error(std::string_view text) {
  bool first_line = true;
  // Line by line as split_lines cuts them, without cutting all of a long output: the answer comes from its first
  // lines.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) continue;
    const std::string lower = to_lower_ascii(trimmed);
    if (is_refusal_line(lower, first_line)) return std::string(trimmed);
    const bool echo = (first_line && !has_time_of_day(trimmed)) || is_prompt_echo(trimmed);
    first_line = false;
    if (!is_caret_line(trimmed) && !is_notice(lower) && !echo) return std::nullopt;
  }
  return std::nullopt;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const CodePoint cp = code_point_at(text, begin);
    if (!is_unicode_space(cp.value)) break;
    begin += cp.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const CodePoint cp = code_point_at(text, start);
    if (start + cp.length != end || !is_unicode_space(cp.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (last) break;
    start = end + 1;
  }
  return lines;
}

// From the end, within the text's last kLastLineWindowBytes: called after every chunk of a growing output, it must
// cost neither the whole text each time nor, when a peer sends megabytes of blanks or one endless line, their
// square. A line that starts before the window is far longer than any prompt and counts as none.
std::string_view last_non_blank_line(std::string_view text) {
  constexpr std::size_t kLastLineWindowBytes = 64 * 1024;
  const bool cut = text.size() > kLastLineWindowBytes;
  std::string_view window = cut ? text.substr(text.size() - kLastLineWindowBytes) : text;
  while (!window.empty()) {
    const auto start = window.rfind('\n');
    if (start == std::string_view::npos && cut) return {};
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    const auto trimmed = trim(window.substr(from));
    if (!trimmed.empty()) return trimmed;
    window = window.substr(0, start == std::string_view::npos ? 0 : start);
  }
  return {};
}

}  // namespace kalvenor::device_cli
