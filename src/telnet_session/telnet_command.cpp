#include "telnet_session/telnet_command.hpp"

#include <fmt/format.h>

#include <array>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "platform/mask_secrets.hpp"
#include "ssh_executor/device_prompts.hpp"
#include "ssh_executor/output_cleaning.hpp"
#include "ssh_executor/terminal_text.hpp"

namespace kalvenor::telnet_session {
namespace {

namespace text = ssh_executor;

constexpr std::size_t kCommandReadBuffer = 8192;
constexpr auto kPauseAfterLine = std::chrono::milliseconds(150);
constexpr auto kPauseAfterIdleRound = std::chrono::milliseconds(100);
constexpr auto kPauseAtPrompt = std::chrono::milliseconds(200);
constexpr unsigned kLoginIdleLimit = 150;
constexpr unsigned kPreCommandIdleLimit = 30;
constexpr unsigned kCommandIdleLimit = 100;
constexpr unsigned kVrpConfigurationIdleLimit = 240;

Result<void> write_telnet_line(TcpStream& stream, std::string_view line) {
  std::string bytes(line);
  bytes += '\r';
  if (!stream.write_all(bytes)) return fail("Failed to write Telnet command");
  std::this_thread::sleep_for(kPauseAfterLine);
  return {};
}

// The paging-off commands derived from the command text join the caller's own pre-commands unless one of
// them already says the same.
std::vector<std::string> build_pre_commands(const TelnetCommandConfig& config) {
  std::vector<std::string> list;
  if (config.pre_commands) {
    for (const auto& entry : *config.pre_commands) {
      auto trimmed = text::trim(entry);
      if (!trimmed.empty()) list.emplace_back(trimmed);
    }
  }
  for (auto& command : text::build_pagination_disable_commands(config.command)) {
    bool present = false;
    for (const auto& existing : list) present = present || text::equals_ignore_ascii_case(existing, command);
    if (!present) list.push_back(std::move(command));
  }
  return list;
}

bool output_ends_at_prompt(std::string_view decoded) {
  auto line = text::last_non_blank_line(decoded);
  return !line.empty() && text::looks_like_prompt_line(line);
}

}  // namespace

Result<TcpStream> open_telnet_stream(const std::string& ip, std::uint16_t port, std::uint64_t timeout_seconds) {
  auto address = parse_socket_address(fmt::format("{}:{}", ip, port));
  if (!address) return fail(fmt::format("无效的地址 {}:{}", ip, port));
  auto stream = TcpStream::connect(*address, std::chrono::seconds(timeout_seconds));
  if (!stream) {
    return fail(fmt::format("无法连接到 {}:{}（连接超时或设备离线，请检查 Telnet 服务与端口）", ip, port));
  }
  if (!stream->set_read_timeout(kReadTimeout)) return fail("设置 Telnet 读取超时失败");
  if (!stream->set_write_timeout(kWriteTimeout)) return fail("设置 Telnet 写入超时失败");
  return stream;
}

void send_option_replies(TcpStream& stream, const std::string& replies) {
  for (std::size_t i = 0; i + 3 <= replies.size(); i += 3) {
    (void)stream.write_all(std::string_view(replies).substr(i, 3));
  }
}

Result<std::string> read_command_output(TcpStream& stream, TelnetAuthState& auth, unsigned idle_limit,
                                        bool vrp_configuration, const std::optional<std::string>& command_line) {
  std::vector<std::uint8_t> buffer(kCommandReadBuffer);
  std::string collected;
  unsigned idle_rounds = 0;
  bool received = false;
  while (true) {
    auto outcome = stream.read(buffer);
    switch (outcome.status) {
      case ReadStatus::TimedOut: {
        if (received && idle_rounds >= 1) {
          auto decoded = text::decode_terminal_bytes(collected);
          if (text::should_stop_command_output(decoded, vrp_configuration) ||
              (command_line && text::has_configuration_completion_marker(*command_line, decoded)) ||
              (vrp_configuration && text::has_vrp_configuration_completion_marker(decoded))) {
            return decoded;
          }
        }
        if (idle_rounds >= idle_limit) return text::decode_terminal_bytes(collected);
        std::this_thread::sleep_for(kPauseAfterIdleRound);
        ++idle_rounds;
        continue;
      }
      case ReadStatus::Failed:
        if (collected.empty()) return fail(fmt::format("Failed to read Telnet output: {}", outcome.error));
        return text::decode_terminal_bytes(collected);
      case ReadStatus::Closed:
        return text::decode_terminal_bytes(collected);
      case ReadStatus::Data:
        break;
    }
    auto chunk = filter_telnet_bytes(std::span(buffer.data(), outcome.size));
    send_option_replies(stream, chunk.replies);
    if (!chunk.data.empty()) {
      auto decoded_chunk = text::decode_terminal_bytes(chunk.data);
      if (auto answer = login_answer(auth, decoded_chunk); answer && !answer->empty()) {
        if (auto written = stream.write_all(*answer); !written) return std::unexpected(written.error());
      }
      observe_login_progress(auth, decoded_chunk);
      if (text::contains_paging_prompt(decoded_chunk)) (void)stream.write_all(" ");
      collected += chunk.data;
    }
    if (output_ends_at_prompt(text::decode_terminal_bytes(collected))) std::this_thread::sleep_for(kPauseAtPrompt);
    received = true;
    idle_rounds = 0;
  }
}

Result<ssh_executor::SshResult> execute_telnet_command(TelnetCommandConfig config) {
  const std::uint16_t port = config.port.value_or(kDefaultTelnetPort);
  log::info("[Telnet]", "开始连接: {}:{}", config.ip, port);
  auto stream = open_telnet_stream(config.ip, port, connect_timeout_seconds(config.timeout));
  if (!stream) return std::unexpected(stream.error());

  TelnetAuthState auth;
  auth.username = config.username;
  auth.password = config.password;
  if (auto login = read_command_output(*stream, auth, kLoginIdleLimit, false, std::nullopt); !login) {
    return std::unexpected(login.error());
  }
  // Whatever the device asks for from here on is never answered with the login secrets.
  auth.login_over = true;

  for (const auto& pre_command : build_pre_commands(config)) {
    if (auto written = write_telnet_line(*stream, pre_command); !written) return std::unexpected(written.error());
    if (auto read = read_command_output(*stream, auth, kPreCommandIdleLimit, false, std::nullopt); !read) {
      return std::unexpected(read.error());
    }
  }

  ssh_executor::SshResult result;
  result.ip = config.ip;
  auto command_lines = text::extract_command_lines(config.command);
  if (command_lines.empty()) {
    result.error = "No command provided";
    result.timestamp = ssh_executor::result_timestamp();
    return result;
  }

  std::vector<std::string> kept_outputs;
  for (const auto& line : command_lines) {
    log::info("[Telnet]", "发送命令: {}", masking::mask_secrets(line));
    if (auto written = write_telnet_line(*stream, line); !written) return std::unexpected(written.error());
    bool vrp = text::classify_configuration_command(line) == text::ConfigurationDisplay::Vrp;
    auto read = read_command_output(*stream, auth, vrp ? kVrpConfigurationIdleLimit : kCommandIdleLimit, vrp, line);
    if (!read) return std::unexpected(read.error());
    result.command_logs.push_back(text::build_shell_command_log(line, *read));
    if (!text::is_blank(*read)) kept_outputs.push_back(std::move(*read));
  }

  std::string raw_output;
  for (std::size_t i = 0; i < kept_outputs.size(); ++i) {
    if (i > 0) raw_output += '\n';
    raw_output += kept_outputs[i];
  }
  auto cleaned = text::clean_network_device_output(raw_output, command_lines);
  auto cli_error = text::extract_cli_error(cleaned);
  if (!cli_error) cli_error = text::extract_cli_error(raw_output);
  std::string output = text::is_blank(cleaned) ? std::string(text::trim(raw_output)) : cleaned;
  std::optional<std::string> log_error;
  bool all_logs_succeeded = true;
  for (const auto& entry : result.command_logs) {
    if (!log_error && entry.error) log_error = entry.error;
    all_logs_succeeded = all_logs_succeeded && entry.success;
  }
  result.success = !cli_error && !log_error && all_logs_succeeded && !text::is_blank(output);
  (void)stream->write_all("exit\r");
  if (!result.success) {
    result.error = log_error   ? log_error
                   : cli_error ? cli_error
                               : std::optional<std::string>("No output received from device");
  }
  result.output = std::move(output);
  result.raw_output = std::move(raw_output);
  result.timestamp = ssh_executor::result_timestamp();
  return result;
}

}  // namespace kalvenor::telnet_session
