#include "telnet_session/telnet_protocol.hpp"

#include <array>
#include <cstring>

#include "device_cli/device_prompts.hpp"
#include "device_cli/terminal_text.hpp"

namespace kalvenor::telnet_session {
namespace {

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251;
constexpr std::size_t kOpenLineLimit = 256;
constexpr std::size_t kLoginTextLimit = 512;
// Words that get the credentials typed, anywhere in a chunk.
constexpr std::array<std::string_view, 4> kUserNameWords = {"login:", "username:", "user name:", "用户名"};
constexpr std::array<std::string_view, 3> kPasswordWords = {"password:", "passwd:", "密码"};
constexpr std::array<std::string_view, 4> kRefusals = {"% login invalid", "% bad passwords", "login incorrect",
                                                       "authentication failed"};

bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  for (auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

void append_bounded(std::string& tail, std::string_view text) {
  tail += text;
  if (tail.size() > kLoginTextLimit) tail.erase(0, tail.size() - kLoginTextLimit);
}

// The line the device is waiting on: what follows the last line break, trimmed.
std::string_view waiting_line(std::string_view text) {
  auto line_end = text.find_last_of("\r\n");
  return device_cli::trim(line_end == std::string_view::npos ? text : text.substr(line_end + 1));
}

}  // namespace

void TelnetReceiver::append_data(const std::uint8_t* from, const std::uint8_t* to, std::string& data) {
  bool cr_before = after_cr_;
  while (from < to) {
    const auto* found = static_cast<const std::uint8_t*>(std::memchr(from, 0, static_cast<std::size_t>(to - from)));
    const std::uint8_t* nul = found ? found : to;
    if (nul > from) {
      data.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(nul - from));
      cr_before = nul[-1] == '\r';
    }
    if (nul == to) break;
    if (!cr_before) data.push_back('\0');
    cr_before = false;
    from = nul + 1;
  }
  after_cr_ = cr_before;
}

void TelnetReceiver::feed(std::span<const std::uint8_t> bytes, std::string& data, std::string& replies) {
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* const end = at + bytes.size();
  while (at < end) {
    if (state_ == State::Data) {
      const auto* found = static_cast<const std::uint8_t*>(std::memchr(at, IAC, static_cast<std::size_t>(end - at)));
      const std::uint8_t* iac = found ? found : end;
      append_data(at, iac, data);
      at = iac;
      if (at < end) {
        state_ = State::Command;
        ++at;
      }
      continue;
    }
    const std::uint8_t byte = *at++;
    if (state_ == State::Option) {
      const std::uint8_t refusal = (command_ == WILL || command_ == WONT) ? DONT : WONT;
      replies.push_back(static_cast<char>(IAC));
      replies.push_back(static_cast<char>(refusal));
      replies.push_back(static_cast<char>(byte));
      state_ = State::Data;
    } else if (byte == IAC) {
      data.push_back(static_cast<char>(IAC));
      after_cr_ = false;
      state_ = State::Data;
    } else if (byte == WILL || byte == WONT || byte == DO || byte == DONT) {
      command_ = byte;
      state_ = State::Option;
    } else {
      state_ = State::Data;
    }
  }
}

FilteredChunk filter_telnet_bytes(std::span<const std::uint8_t> bytes) {
  FilteredChunk chunk;
  TelnetReceiver receiver;
  receiver.feed(bytes, chunk.data, chunk.replies);
  return chunk;
}

std::optional<std::string> login_answer(TelnetAuthState& state, std::string_view decoded_chunk) {
  if (state.login_over) return std::nullopt;
  std::string lower = device_cli::to_lower_ascii(decoded_chunk);
  bool has_username = state.username && !device_cli::is_blank(*state.username);
  if (!state.username_sent && has_username && contains_any(lower, kUserNameWords)) {
    state.username_sent = true;
    return *state.username + "\r";
  }
  if (!state.password_sent && contains_any(lower, kPasswordWords)) {
    state.password_sent = true;
    return state.password ? *state.password + "\r" : std::string();
  }
  return std::nullopt;
}

void observe_login_progress(TelnetAuthState& state, std::string_view decoded_chunk) {
  if (state.login_over) return;
  state.open_line += device_cli::strip_terminal_control_sequences(decoded_chunk);
  auto line_end = state.open_line.find_last_of("\r\n");
  if (line_end != std::string::npos) state.open_line.erase(0, line_end + 1);
  if (state.open_line.size() > kOpenLineLimit) state.open_line.erase(0, state.open_line.size() - kOpenLineLimit);
  auto line = device_cli::trim(state.open_line);
  // An unprivileged user's shell prompt ("admin@server:~$") ends the login as well.
  if (device_cli::looks_like_prompt_line(line) || device_cli::looks_like_user_shell_prompt(line)) {
    state.login_over = true;
    state.open_line.clear();
  }
}

std::optional<LoginFault> login_fault(TelnetAuthState& state, std::string_view decoded_chunk) {
  if (state.login_over) return std::nullopt;
  const std::string lower = device_cli::to_lower_ascii(device_cli::strip_terminal_control_sequences(decoded_chunk));
  append_bounded(state.login_text, lower);
  if (state.username_sent || state.password_sent) {
    append_bounded(state.after_credentials, lower);
    if (contains_any(state.after_credentials, kRefusals)) return LoginFault::Refused;
    auto waiting = waiting_line(state.after_credentials);
    if (device_cli::is_user_name_prompt(waiting)) return LoginFault::Refused;
    if (state.password_sent && device_cli::is_password_prompt(waiting)) return LoginFault::Refused;
  }
  auto waiting = waiting_line(state.login_text);
  if (!state.username_sent && (!state.username || device_cli::is_blank(*state.username)) &&
      device_cli::is_user_name_prompt(waiting)) {
    return LoginFault::NoUserName;
  }
  if (!state.password_sent && !state.password && device_cli::is_password_prompt(waiting)) {
    return LoginFault::NoPassword;
  }
  return std::nullopt;
}

}  // namespace kalvenor::telnet_session
