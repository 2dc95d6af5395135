// Text rules for what is typed into and read from a device CLI, shared by the SSH shell, the Telnet engine and
// the terminals: decoding whatever character set the device speaks, removing terminal control sequences,
// preparing command lines, choosing paging-off commands and finding CLI error lines. Pure functions; they never
// fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvenor::device_cli {

// Decodes one complete byte buffer: valid UTF-8 unchanged; else by the first bytes UTF-8 after EF BB BF,
// UTF-16LE after FF FE, UTF-16BE after FE FF, otherwise GB18030. Malformed sequences become U+FFFD.
std::string decode_terminal_bytes(std::string_view bytes);
// The same for bytes the caller gives up: valid UTF-8, the common case, is handed back without a copy.
std::string take_decoded_terminal_bytes(std::string bytes);

// Decodes a byte stream that arrives in reads of any size. A multi-byte character cut at the end of one read
// is kept back and decoded with the next read, so it is never turned into replacement characters.
class TerminalTextDecoder {
 public:
  // Returns the text of every complete character received so far and not yet returned.
  std::string feed(std::string_view bytes);
  // The same, appended to `text`: a burst of plain text is copied once, straight from the read.
  void feed_into(std::string_view bytes, std::string& text);
  // Returns what is still held back, decoded as it is (an incomplete tail becomes U+FFFD), and resets.
  std::string finish();
  bool has_pending_bytes() const { return !pending_.empty(); }

 private:
  std::string feed_held(std::string_view bytes);

  enum class Mode { Undecided, Auto, Utf16Le, Utf16Be };
  Mode mode_ = Mode::Undecided;
  std::string pending_;
};

// Removes ESC "[" … final-byte sequences, lone escapes and control characters; keeps line feeds and carriage
// returns.
std::string strip_terminal_control_sequences(std::string_view text);
// Like strip_terminal_control_sequences, but line feeds and carriage returns go as well: one printable line.
std::string sanitize_network_command_line(std::string_view text);
// What a terminal shows for one line once its cursor movements are applied: backspaces, carriage returns and
// ESC "[" n "D" / "C" / "K" overwrite what was written before, as when a device wipes its paging prompt and
// prints the next line in its place. Other control sequences are dropped; trailing blanks are removed.
std::string render_terminal_line(std::string_view line);
// The non-blank lines of a command text, sanitised and trimmed, in order.
std::vector<std::string> extract_command_lines(std::string_view text);
// The commands that switch paging off, chosen by the vendor words found in the command text.
std::vector<std::string> build_pagination_disable_commands(std::string_view command_text);
// Whether a line (trimmed, any letter case) is one of the known CLIs' paging-off commands: those above, and SR OS's
// "environment no more", which the device's own commands send. Each lasts for the session only and writes nothing.
bool is_paging_off_line(std::string_view line);
// The first line (trimmed, in its own letters) in which the CLI refuses the command: a refusal phrase at the
// start of a line (after "%" or "Error:"), a shell's "command not found", a line opening with "Error:" and
// words, or "% " opening the answer. Words inside the data (a log line's "error:", an "Error: 0" counter) are no
// refusal.
std::optional<std::string> extract_cli_error(std::string_view text);

// Small text helpers the device rules share.
std::string to_lower_ascii(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
// Lines between line feeds, one trailing carriage return removed; a final line feed opens no empty line.
std::vector<std::string_view> split_lines(std::string_view text);
// The last line that is not blank, trimmed; empty when there is none.
std::string_view last_non_blank_line(std::string_view text);

}  // namespace kalvenor::device_cli
