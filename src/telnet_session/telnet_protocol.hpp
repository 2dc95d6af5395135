// The Telnet side shared by the one-shot job and the terminal: refusing every option the device offers or asks
// for, and the automatic login that types the user name and the password at the device's first prompts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kalvenor::telnet_session {

// Data bytes of one received chunk with the Telnet commands removed, and the replies owed to the device.
struct FilteredChunk {
  std::string data;
  std::string replies;  // one 3-byte refusal per negotiation command, in order
};

// The Telnet side of a connection's incoming bytes, read by read. WILL/WONT get DONT, DO/DONT get WONT, IAC IAC is
// one data byte 255, any other command byte pair is dropped, and CR NUL is a bare carriage return (the NUL goes). A
// command or a CR NUL cut by the end of one read is completed by the next. Runs of plain bytes are found with
// memchr and copied whole, so a burst of output costs a copy, not a step per byte.
class TelnetReceiver {
 public:
  // Appends the data bytes of `bytes` to `data` and the refusals owed to `replies`.
  void feed(std::span<const std::uint8_t> bytes, std::string& data, std::string& replies);

 private:
  void append_data(const std::uint8_t* from, const std::uint8_t* to, std::string& data);

  enum class State : std::uint8_t { Data, Command, Option };
  State state_ = State::Data;
  std::uint8_t command_ = 0;
  bool after_cr_ = false;
};

// One chunk filtered by itself (a command cut off at its end is dropped).
FilteredChunk filter_telnet_bytes(std::span<const std::uint8_t> bytes);

// Login progress of one connection.
struct TelnetAuthState {
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool username_sent = false;
  bool password_sent = false;
  // Set once the device has shown its own prompt: from then on nothing it prints (an enable password prompt,
  // a "Password:" in a configuration) is ever answered with the login secrets.
  bool login_over = false;
  // The unfinished last line of the output so far, carried between chunks for the prompt test.
  std::string open_line;
  // The tails of the login's text (lower-case, without control sequences): all of it, and what came after the
  // first credential was typed.
  std::string login_text;
  std::string after_credentials;
  // The connection's Telnet commands, carried from each read to the next.
  TelnetReceiver receiver;
};

// Why a login cannot go on.
enum class LoginFault {
  Refused,     // the device turned the credentials down, or asked for them again
  NoUserName,  // the device asks for a user name and the request has none
  NoPassword,  // the device asks for a password and the request has none
};

// Looks at one decoded chunk during the login, before login_answer sees it: the refusal texts and a login
// prompt shown again after the credentials were typed. Nothing once the login is over.
std::optional<LoginFault> login_fault(TelnetAuthState& state, std::string_view decoded_chunk);

// Applies the login rules to one decoded chunk and returns what to type (user name or password followed by
// "\r"; empty when the password prompt is answered without a password), or nothing. At most one answer per
// chunk, each prompt answered once, and only while the login is in progress.
std::optional<std::string> login_answer(TelnetAuthState& state, std::string_view decoded_chunk);

// Follows the output for the end of the login: the device's prompt, shown as an unfinished last line.
void observe_login_progress(TelnetAuthState& state, std::string_view decoded_chunk);

}  // namespace kalvenor::telnet_session
