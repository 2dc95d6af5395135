#include "telnet_session/telnet_command.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/log.hpp"
#include "device_cli/device_prompts.hpp"
#include "device_cli/shell_job.hpp"
#include "device_cli/terminal_text.hpp"

namespace kalvenor::telnet_session {
namespace {

namespace text = device_cli;

constexpr std::size_t kCommandReadBuffer = 8192;
// Idle rounds of a Telnet read: a 100 ms read time-out and a 100 ms rest each, a third of an SSH shell's round.
constexpr unsigned kLoginIdleLimit = 150;
constexpr unsigned kPreCommandIdleLimit = 30;
constexpr unsigned kCommandIdleLimit = 100;
constexpr unsigned kVrpConfigurationIdleLimit = 240;

const ErrorKind& login_fault_kind(LoginFault fault) {
  switch (fault) {
    case LoginFault::Refused:
      return error_kind("telnetLoginRefused");
    case LoginFault::NoUserName:
      return error_kind("telnetNeedsUserName");
    case LoginFault::NoPassword:
      return error_kind("telnetNeedsPassword");
  }
  return error_kind("telnetLoginRefused");
}

// The connection after login as the shell reader's stream: option negotiation is answered and filtered out.
class TelnetDeviceStream final : public device_cli::DeviceStream {
 public:
  TelnetDeviceStream(TcpStream& stream, TelnetReceiver& receiver) : stream_(stream), receiver_(receiver) {}

  device_cli::StreamRead read(char* buffer, std::size_t capacity) override {
    return take(stream_.read(raw(buffer, capacity)), buffer);
  }
  device_cli::StreamRead read_arrived(char* buffer, std::size_t capacity) override {
    return take(stream_.read_arrived(raw(buffer, capacity)), buffer);
  }
  bool wait_readable(std::chrono::milliseconds timeout) override { return stream_.wait_readable(timeout); }
  bool write(std::string_view bytes) override { return stream_.write_all(bytes).has_value(); }

 private:
  static std::span<std::uint8_t> raw(char* buffer, std::size_t capacity) {
    return {reinterpret_cast<std::uint8_t*>(buffer), capacity};
  }
  // Filtering only ever drops bytes, so the text fits where the bytes were.
  device_cli::StreamRead take(const ReadOutcome& outcome, char* buffer) {
    using Kind = device_cli::StreamRead::Kind;
    switch (outcome.status) {
      case ReadStatus::TimedOut:
        return {Kind::Timeout, 0, {}};
      case ReadStatus::Closed:
        return {Kind::End, 0, {}};
      case ReadStatus::Failed:
        log::info("[Telnet]", "read failed: {}", outcome.error);
        return {Kind::Error, 0, files::system_failure(outcome.error_number)};
      case ReadStatus::Data:
        break;
    }
    data_.clear();
    replies_.clear();
    receiver_.feed(std::span(reinterpret_cast<const std::uint8_t*>(buffer), outcome.size), data_, replies_);
    send_option_replies(stream_, replies_);
    std::copy(data_.begin(), data_.end(), buffer);
    return {Kind::Data, data_.size(), {}};
  }

  TcpStream& stream_;
  TelnetReceiver& receiver_;
  std::string data_, replies_;
};

std::chrono::milliseconds job_time_limit(const TelnetCommandConfig& config) {
  return device_cli::device_job_time_limit(std::chrono::seconds(connect_timeout_seconds(config.timeout)));
}

}  // namespace

Result<TcpStream> open_telnet_stream(const std::string& ip, std::uint16_t port, std::uint64_t timeout_seconds) {
  auto address = parse_socket_address(fmt::format("{}:{}", ip, port));
  if (!address) return fail(error_kind("badAddress"), {{"address", fmt::format("{}:{}", ip, port)}});
  auto stream = TcpStream::connect(*address, std::chrono::seconds(timeout_seconds));
  if (!stream) {
    // A refusal comes at once from a reachable host: the port is wrong or Telnet is off, not the device offline.
    const bool refused = stream.error().kind == "connectionRefused";
    return fail(refused ? error_kind("telnetRefused") : error_kind("telnetUnreachable"),
                {{"address", ip}, {"port", std::to_string(port)}});
  }
  if (!stream->set_read_timeout(kReadTimeout)) return internal_failure("setting the Telnet read time-out failed");
  if (!stream->set_write_timeout(kWriteTimeout)) return internal_failure("setting the Telnet write time-out failed");
  return stream;
}

void send_option_replies(TcpStream& stream, const std::string& replies) {
  for (std::size_t i = 0; i + 3 <= replies.size(); i += 3) {
    (void)stream.write_all(std::string_view(replies).substr(i, 3));
  }
}

Result<device_cli::ShellChunk> read_command_output(TcpStream& stream, TelnetAuthState& auth,
                                                   device_cli::OutputBudget& budget, unsigned idle_limit,
                                                   bool vrp_configuration,
                                                   const std::optional<std::string>& command_line) {
  std::vector<std::uint8_t> buffer(kCommandReadBuffer);
  // Decoded as it arrives: decoding the whole output again after every chunk costs a flood its square.
  text::TerminalTextDecoder decoder;
  std::string collected;
  unsigned idle_rounds = 0;
  bool received = false;
  const bool logging_in = !auth.login_over;
  // The read that sees the login end stops at the first prompt-like line, as an SSH shell's first read does: the
  // empty line that learns the device's prompt brings in whatever the device still prints after it.
  auto finish = [&](bool closed = false) {
    return device_cli::ShellChunk{collected + decoder.finish(), budget.spent(), closed};
  };
  auto login_done = [&] {
    return logging_in && auth.login_over && text::ends_with_prompt_like_line(collected) && !budget.spent();
  };
  // A login answer that cannot be written: the device has hung up, and the answer counts as not sent.
  bool hung_up = false;
  // Takes one chunk in: option replies, login answers, paging answers. Fails when the device refuses the login.
  auto take = [&](std::size_t size) -> Result<void> {
    FilteredChunk chunk;
    auth.receiver.feed(std::span(buffer.data(), size), chunk.data, chunk.replies);
    send_option_replies(stream, chunk.replies);
    chunk.data.resize(budget.admit(chunk.data.size()));
    if (chunk.data.empty()) return {};
    auto decoded_chunk = text::decode_terminal_bytes(chunk.data);
    if (auto fault = login_fault(auth, decoded_chunk)) return fail(login_fault_kind(*fault));
    const bool username_sent = auth.username_sent;
    const bool password_sent = auth.password_sent;
    if (auto answer = login_answer(auth, decoded_chunk); answer && !answer->empty()) {
      if (!stream.write_all(*answer)) {
        auth.username_sent = username_sent;
        auth.password_sent = password_sent;
        hung_up = true;
        return {};
      }
    }
    observe_login_progress(auth, decoded_chunk);
    if (text::contains_paging_prompt(decoded_chunk)) (void)stream.write_all(" ");
    collected += decoder.feed(chunk.data);
    return {};
  };
  while (!budget.spent()) {
    auto outcome = stream.read(buffer);
    switch (outcome.status) {
      case ReadStatus::TimedOut: {
        if (received && idle_rounds >= 1) {
          if (text::should_stop_command_output(collected, vrp_configuration) ||
              (command_line && text::has_configuration_completion_marker(*command_line, collected)) ||
              (vrp_configuration && text::has_vrp_configuration_completion_marker(collected))) {
            return finish();
          }
        }
        if (idle_rounds >= idle_limit) return finish();
        stream.wait_readable(text::kIdleRoundRest);
        ++idle_rounds;
        continue;
      }
      case ReadStatus::Failed:
        if (collected.empty() && !decoder.has_pending_bytes()) {
          return fail(error_with_cause(error_kind("telnetReadFailed"), {}, "reason",
                                       files::system_failure(outcome.error_number)));
        }
        return finish(true);
      case ReadStatus::Closed:
        return finish(true);
      case ReadStatus::Data:
        break;
    }
    if (auto taken = take(outcome.size); !taken) return std::unexpected(taken.error());
    if (hung_up) return finish(true);
    // Bytes that have arrived by the time the login is done are read and looked at too.
    while (login_done()) {
      auto arrived = stream.read_arrived(buffer);
      if (arrived.status != ReadStatus::Data) return finish(arrived.status != ReadStatus::TimedOut);
      if (auto taken = take(arrived.size); !taken) return std::unexpected(taken.error());
      if (hung_up) return finish(true);
    }
    if (text::ends_with_prompt_like_line(collected)) stream.wait_readable(text::kWaitAfterPrompt);
    received = true;
    idle_rounds = 0;
  }
  return finish();
}

Result<std::string> log_in(TcpStream& stream, TelnetAuthState& auth, device_cli::OutputBudget& budget) {
  while (true) {
    auto read = read_command_output(stream, auth, budget, kLoginIdleLimit, false, std::nullopt);
    if (!read) return std::unexpected(read.error());
    if (auth.login_over) return std::move(read->text);
    // A device that hangs up is no slow one: say so, and how far the login had come.
    if (read->closed) {
      if (auth.password_sent) return fail(error_kind("telnetClosedAfterPassword"));
      if (auth.username_sent) return fail(error_kind("telnetClosedAfterUserName"));
      return fail(error_kind("telnetClosedBeforeLogin"));
    }
    // A read ends early at a prompt-like banner line ("#####"); only a silent one, or the job's deadline, ends
    // the wait.
    if (budget.spent() || text::is_blank(read->text)) return fail(error_kind("telnetLoginTimedOut"));
  }
}

Result<device_cli::DeviceCommandResult> execute_telnet_command(TelnetCommandConfig config) {
  const std::uint16_t port = config.port.value_or(kDefaultTelnetPort);
  log::info("[Telnet]", "开始连接: {}:{}", config.ip, port);
  auto stream = open_telnet_stream(config.ip, port, connect_timeout_seconds(config.timeout));
  if (!stream) return std::unexpected(stream.error());

  TelnetAuthState auth;
  auth.username = config.username;
  auth.password = config.password;
  device_cli::OutputBudget budget(job_time_limit(config));
  auto logged_in = log_in(*stream, auth, budget);
  if (!logged_in) return std::unexpected(logged_in.error());

  // From here on the shell reader's rule applies, as on an SSH shell; the device's own prompt, once learned,
  // ends each read at once. A preparation line typed first confirms a prompt the login ended at.
  TelnetDeviceStream device(*stream, auth.receiver);
  const auto preparation = device_cli::preparation_commands(config.pre_commands, config.command);
  auto start = text::learn_device_prompt(
      device, budget, *logged_in,
      preparation.empty() ? device_cli::PromptCheck::EmptyLine : device_cli::PromptCheck::NextLine);
  if (!start) return std::unexpected(start.error());
  const std::string device_prompt = std::move(start->device_prompt);
  const bool prompt_unconfirmed = start->unconfirmed;
  const device_cli::ShellTransport transport{
      .stream = device,
      .log_tag = "[Telnet]",
      .idle = {.pre_command = kPreCommandIdleLimit,
               .command = kCommandIdleLimit,
               .vrp_configuration = kVrpConfigurationIdleLimit},
      .log_preparation = false,
      .preparation_read_failure_ends_job = true,
      .end_session = [&stream] { (void)stream->write_all("exit\r"); },
  };
  return device_cli::run_shell_job(transport, budget, config.ip, config.command, preparation, device_prompt,
                                   prompt_unconfirmed);
}

}  // namespace kalvenor::telnet_session
