#include "telnet_session/telnet_terminal.hpp"

#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include "device_cli/terminal_liveness.hpp"
#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"
#include "telnet_session/telnet_command.hpp"

namespace kalvenor::telnet_session {
namespace {

// Large reads: a burst of output takes a few system calls per megabyte.
constexpr std::size_t kTerminalReadBuffer = 64 * 1024;
// Reads in one poll before the reader looks at its table again.
constexpr int kChunksPerPoll = 64;
// Output of one poll goes out in events of at most about this size.
constexpr std::size_t kOutputEventBytes = 256 * 1024;
// IAC NOP: the terminal's keep-alive.
constexpr std::string_view kTelnetNoOperation = "\xff\xf1";

std::unexpected<Error> not_found(const std::string& device_id) {
  return fail(error_kind("telnetSessionMissing"), {{"device", device_id}});
}

void emit_output(EventSink& events, const std::string& device_id, const std::string& text) {
  if (text.empty()) return;
  events.emit_all("telnet-output", json{{"device_id", device_id}, {"output", text}});
}

// Hangs up, lets a poll in progress finish (so no output follows the disconnect event) and announces it.
void finish_terminal(EventSink& events, TelnetTerminal& terminal) {
  terminal.stream.shutdown();
  { std::lock_guard wait_for_poll(terminal.read_mutex); }
  events.emit_all("telnet-disconnected", json(terminal.device_id));
}

// Closes `terminal` only while it is still the device's terminal.
void close_if_current(TelnetSessionMap& table, EventSink& events, const std::shared_ptr<TelnetTerminal>& terminal) {
  if (table.remove_if_current(terminal)) finish_terminal(events, *terminal);
}

}  // namespace

Result<std::shared_ptr<TelnetTerminal>> create_telnet_session(TelnetSessionMap& table, EventSink& events,
                                                              const std::string& device_id,
                                                              const TelnetConnectionConfig& config) {
  const std::uint16_t port = config.port.value_or(kDefaultTelnetPort);
  log::info("[Telnet Session]", "开始建立连接: {}:{}", config.ip, port);
  auto stream = open_telnet_stream(config.ip, port, connect_timeout_seconds(config.timeout));
  if (!stream) return std::unexpected(stream.error());

  TelnetAuthState auth;
  auth.username = config.username;
  auth.password = config.password;
  auto terminal = std::make_shared<TelnetTerminal>(device_id, std::move(*stream), std::move(auth));
  auto replaced = table.store(device_id, terminal, [&] { events.emit_all("telnet-connected", json(device_id)); });
  // The replaced terminal's reader sees its connection end and that it is no longer the device's terminal.
  if (replaced) replaced->stream.shutdown();
  return terminal;
}

Result<PollOutcome> read_telnet_output(TelnetTerminal& terminal, EventSink& events) {
  std::lock_guard lock(terminal.read_mutex);
  // A device that answers nothing any more (a cut route, a hung device) would otherwise look alive. A Telnet
  // no-operation needs no answer from the device's Telnet, so only its TCP acknowledgement counts.
  if (const auto now = std::chrono::steady_clock::now();
      now - terminal.keepalive_sent >= device_cli::kKeepAliveInterval) {
    std::lock_guard write(terminal.write_mutex);
    (void)terminal.stream.write_all(kTelnetNoOperation);
    terminal.keepalive_sent = now;
  }
  if (device_cli::peer_silence(terminal.stream.fd()).since_any > device_cli::kSilenceLimit) {
    emit_output(events, terminal.device_id, device_cli::silence_note());
    return PollOutcome::Silent;
  }
  std::vector<std::uint8_t> buffer(kTerminalReadBuffer);
  std::string data, replies, pending;
  PollOutcome outcome = PollOutcome::Idle;
  for (int chunk_index = 0; chunk_index < kChunksPerPoll; ++chunk_index) {
    // The first read waits for output; the others take only what has arrived meanwhile, so a burst goes out in
    // a few large events while a keystroke's echo goes out at once.
    auto read = chunk_index == 0 ? terminal.stream.read(buffer) : terminal.stream.read_arrived(buffer);
    if (read.status == ReadStatus::TimedOut) break;
    if (read.status == ReadStatus::Closed) {
      pending += terminal.decoder.finish();
      outcome = PollOutcome::Closed;
      break;
    }
    if (read.status == ReadStatus::Failed) {
      emit_output(events, terminal.device_id, pending);
      return fail(
          error_with_cause(error_kind("telnetReadFailed"), {}, "reason", files::system_failure(read.error_number)));
    }

    data.clear();
    replies.clear();
    terminal.auth.receiver.feed(std::span(buffer.data(), read.size), data, replies);
    if (!replies.empty()) {
      std::lock_guard write(terminal.write_mutex);
      send_option_replies(terminal.stream, replies);
    }
    if (!data.empty()) {
      const std::size_t chunk_start = pending.size();
      terminal.decoder.feed_into(data, pending);
      if (!terminal.auth.login_over) {
        const std::string text = pending.substr(chunk_start);
        if (auto answer = login_answer(terminal.auth, text); answer && !answer->empty()) {
          std::lock_guard write(terminal.write_mutex);
          if (auto written = terminal.stream.write_all(*answer); !written) {
            emit_output(events, terminal.device_id, pending);
            return std::unexpected(written.error());
          }
        }
        observe_login_progress(terminal.auth, text);
      }
      if (pending.size() >= kOutputEventBytes) {
        emit_output(events, terminal.device_id, pending);
        pending.clear();
      }
    }
    outcome = PollOutcome::Data;
  }
  emit_output(events, terminal.device_id, pending);
  return outcome;
}

Result<void> send_telnet_input(TelnetSessionMap& table, const std::string& device_id, const std::string& input) {
  auto terminal = table.find(device_id);
  if (!terminal) return not_found(device_id);
  std::lock_guard write(terminal->write_mutex);
  if (!terminal->stream.write_all(input)) return fail(error_kind("telnetWriteFailed"), {{"device", device_id}});
  return {};
}

Result<void> close_telnet_session(TelnetSessionMap& table, EventSink& events, const std::string& device_id) {
  auto terminal = table.take(device_id);
  if (!terminal) return not_found(device_id);
  finish_terminal(events, *terminal);
  return {};
}

void start_telnet_output_reader(std::shared_ptr<TelnetSessionMap> table, std::shared_ptr<EventSink> events,
                                std::shared_ptr<TelnetTerminal> terminal) {
  Runtime::instance().spawn([table = std::move(table), events = std::move(events), terminal = std::move(terminal)] {
    const auto started = timeutil::now();
    while (table->find(terminal->device_id) == terminal) {
      auto polled = read_telnet_output(*terminal, *events);
      if (!polled) {
        log::info("[Telnet Session]", "读取输出错误: {}", polled.error().message);
        close_if_current(*table, *events, terminal);
        return;
      }
      if (*polled == PollOutcome::Closed || *polled == PollOutcome::Silent) {
        if (*polled == PollOutcome::Silent)
          log::info("[Telnet Session]", "设备无响应，结束会话: {}", terminal->device_id);
        close_if_current(*table, *events, terminal);
        return;
      }
      if (timeutil::now() - started > std::chrono::seconds(kTelnetTerminalLifetimeSeconds)) {
        close_if_current(*table, *events, terminal);
        return;
      }
      // No pause: an idle poll has already waited on the socket (the 100 ms read time-out), and one that
      // brought data goes straight back for more.
    }
  });
}

}  // namespace kalvenor::telnet_session
