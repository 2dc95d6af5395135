#include "telnet_session/telnet_protocol.hpp"

#include <array>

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
  return ssh_executor::trim(line_end == std::string_view::npos ? text : text.substr(line_end + 1));
}

}  // namespace

FilteredChunk filter_telnet_bytes(std::span<const std::uint8_t> bytes) {
  FilteredChunk chunk;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t byte = bytes[i];
    if (byte != IAC) {
      chunk.data.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    if (i + 1 >= bytes.size()) break;
    std::uint8_t command = bytes[i + 1];
    if (command == IAC) {
      chunk.data.push_back(static_cast<char>(IAC));
      i += 2;
    } else if (command == WILL || command == WONT || command == DO || command == DONT) {
      if (i + 2 >= bytes.size()) break;
      std::uint8_t refusal = (command == WILL || command == WONT) ? DONT : WONT;
      chunk.replies.push_back(static_cast<char>(IAC));
      chunk.replies.push_back(static_cast<char>(refusal));
      chunk.replies.push_back(static_cast<char>(bytes[i + 2]));
      i += 3;
    } else {
      i += 2;
    }
  }
  return chunk;
}

std::optional<std::string> login_answer(TelnetAuthState& state, std::string_view decoded_chunk) {
  if (state.login_over) return std::nullopt;
  std::string lower = ssh_executor::to_lower_ascii(decoded_chunk);
  bool has_username = state.username && !ssh_executor::is_blank(*state.username);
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
  state.open_line += ssh_executor::strip_terminal_control_sequences(decoded_chunk);
  auto line_end = state.open_line.find_last_of("\r\n");
  if (line_end != std::string::npos) state.open_line.erase(0, line_end + 1);
  if (state.open_line.size() > kOpenLineLimit) state.open_line.erase(0, state.open_line.size() - kOpenLineLimit);
  auto line = ssh_executor::trim(state.open_line);
  // An unprivileged user's shell prompt ("admin@server:~$") ends the login as well.
  if (ssh_executor::looks_like_prompt_line(line) || ssh_executor::looks_like_user_shell_prompt(line)) {
    state.login_over = true;
    state.open_line.clear();
  }
}

std::optional<LoginFault> login_fault(TelnetAuthState& state, std::string_view decoded_chunk) {
  if (state.login_over) return std::nullopt;
  const std::string lower =
      ssh_executor::to_lower_ascii(ssh_executor::strip_terminal_control_sequences(decoded_chunk));
  append_bounded(state.login_text, lower);
  if (state.username_sent || state.password_sent) {
    append_bounded(state.after_credentials, lower);
    if (contains_any(state.after_credentials, kRefusals)) return LoginFault::Refused;
    auto waiting = waiting_line(state.after_credentials);
    if (ssh_executor::is_user_name_prompt(waiting)) return LoginFault::Refused;
    if (state.password_sent && ssh_executor::is_password_prompt(waiting)) return LoginFault::Refused;
  }
  auto waiting = waiting_line(state.login_text);
  if (!state.username_sent && (!state.username || ssh_executor::is_blank(*state.username)) &&
      ssh_executor::is_user_name_prompt(waiting)) {
    return LoginFault::NoUserName;
  }
  if (!state.password_sent && !state.password && ssh_executor::is_password_prompt(waiting)) {
    return LoginFault::NoPassword;
  }
  return std::nullopt;
}

}  // namespace kalvenor::telnet_session
