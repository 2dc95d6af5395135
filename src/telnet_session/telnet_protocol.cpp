#include "telnet_session/telnet_protocol.hpp"

#include "ssh_executor/device_prompts.hpp"
#include "ssh_executor/terminal_text.hpp"

namespace kalvenor::telnet_session {
namespace {

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251;
constexpr std::size_t kOpenLineLimit = 256;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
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
  if (!state.username_sent && has_username && contains_any(lower, {"login:", "username:", "user name:", "用户名"})) {
    state.username_sent = true;
    return *state.username + "\r";
  }
  if (!state.password_sent && contains_any(lower, {"password:", "passwd:", "密码"})) {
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
  if (!line.empty() && ssh_executor::looks_like_prompt_line(line)) {
    state.login_over = true;
    state.open_line.clear();
  }
}

}  // namespace kalvenor::telnet_session
