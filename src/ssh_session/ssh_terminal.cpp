#include "ssh_session/ssh_terminal.hpp"

#include <fmt/format.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <string_view>

#include "device_cli/terminal_liveness.hpp"
#include "platform/error_kinds.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/socket_address.hpp"

namespace kalvenor {

SshTerminal::~SshTerminal() {
  if (channel) ssh_channel_free(channel);
}

}  // namespace kalvenor

namespace kalvenor::ssh_session {
namespace {

constexpr std::uint16_t kDefaultSshPort = 22;
constexpr std::size_t kReadBuffer = 1024;
// Reads in one poll before the reader looks at its table again.
constexpr int kReadsPerPoll = 256;
constexpr auto kReadWait = std::chrono::milliseconds(100);
constexpr auto kCloseStepTimeout = std::chrono::milliseconds(100);
constexpr auto kWriteDeadline = std::chrono::seconds(5);

std::unexpected<Error> not_found(const std::string& device_id) {
  return fail(error_kind("sshSessionMissing"), {{"device", device_id}});
}

// The terminal's error for the step at which opening the session failed; a refused host key, a time-out, a
// connection that broke during authentication, a login refused for a reason of its own (no password taken, a
// further method asked for, a key locked by a passphrase, no key or one of a form not read) keep their own.
Error terminal_open_error(const ssh_executor::SessionOpenError& error, const std::string& ip, std::uint16_t port) {
  using ssh_executor::SessionStage;
  const ErrorParams address{{"address", ip}};
  for (std::string_view own :
       {"sshBannerTimedOut", "sshHandshakeTimedOut", "sshAuthenticationBroke", "sshPasswordNotOffered",
        "sshAuthenticationPartial", "sshKeyEncrypted", "sshKeyNotAKey", "sshKeyUnsupported"}) {
    if (error.error.kind == own) return error.error;
  }
  switch (error.stage) {
    case SessionStage::Connect:
      // A refusal comes at once from a reachable host: the port is wrong or SSH is off, not the device offline.
      return make_error(error.error.kind == "refused" ? error_kind("sshRefused") : error_kind("sshUnreachable"),
                        {{"address", ip}, {"port", std::to_string(port)}});
    case SessionStage::CreateSession:
      return make_error(error_kind("sessionFailed"), {});
    case SessionStage::Handshake:
      return make_error(error_kind("handshake"), address);
    case SessionStage::HostKey:
      return error.error;
    case SessionStage::PasswordAuthentication:
      return make_error(error_kind("password"), address);
    case SessionStage::PrivateKeyAuthentication:
      // A key the server refused names its algorithm.
      if (error.error.kind == "sshKeyRefused") return make_error(error_kind("keyRefused"), error.error.params);
      return make_error(error_kind("privateKey"), address);
    case SessionStage::NoAuthenticationMethod:
      return make_error(error_kind("noAuthentication"), {});
  }
  return error.error;
}

// Waits until the session's socket has something to read (or, with output the library still holds, can take
// it), or `timeout` passes.
bool wait_for_socket(int socket, bool write_pending, std::chrono::milliseconds timeout) {
  pollfd waiting{socket, static_cast<short>(POLLIN | (write_pending ? POLLOUT : 0)), 0};
  return ::poll(&waiting, 1, static_cast<int>(timeout.count())) > 0;
}

void emit_output(EventSink& events, const std::string& device_id, const std::string& text) {
  if (text.empty()) return;
  events.emit_all("ssh-output", json{{"device_id", device_id}, {"output", text}});
}

// Ends the shell with the end-of-file exchange (each step bounded, outcome ignored), lets a poll in progress
// finish and announces the disconnect.
void finish_terminal(EventSink& events, SshTerminal& terminal) {
  {
    std::lock_guard io(terminal.io_mutex);
    if (!terminal.closed) {
      ssh_set_blocking(terminal.session.get(), 1);
      terminal.session.set_blocking_timeout(kCloseStepTimeout);
      ssh_channel_send_eof(terminal.channel);
      ssh_channel_poll_timeout(terminal.channel, static_cast<int>(kCloseStepTimeout.count()), 0);
      ssh_channel_close(terminal.channel);
      terminal.closed = true;
    }
    ::shutdown(terminal.session.socket(), SHUT_RDWR);
  }
  { std::lock_guard wait_for_poll(terminal.poll_mutex); }
  log::info("[SSH Session]", "会话已关闭: {}", terminal.device_id);
  events.emit_all("ssh-disconnected", json(terminal.device_id));
}

// Closes `terminal` only while it is still the device's terminal.
void close_if_current(SshSessionMap& table, EventSink& events, const std::shared_ptr<SshTerminal>& terminal) {
  if (table.remove_if_current(terminal)) finish_terminal(events, *terminal);
}

}  // namespace

ssh_executor::SessionOptions terminal_open_options() {
  ssh_executor::SessionOptions options;
  options.blocking_timeout = std::chrono::milliseconds(30000);
  return options;
}

Result<std::shared_ptr<SshTerminal>> create_ssh_session(SshSessionMap& table, EventSink& events,
                                                        const std::string& device_id,
                                                        const ssh_executor::SshConnectionConfig& config,
                                                        const ssh_executor::SessionOptions& options) {
  const std::uint16_t port = config.port.value_or(kDefaultSshPort);
  log::info("[SSH Session]", "开始建立长连接: {}:{}", config.ip, port);
  if (!net::parse_socket_address(fmt::format("{}:{}", config.ip, port))) {
    return fail(error_kind("badAddress"), {{"address", fmt::format("{}:{}", config.ip, port)}});
  }
  ssh_executor::SshTarget target = config;
  if (target.ip.starts_with('[') && target.ip.ends_with(']')) target.ip = target.ip.substr(1, target.ip.size() - 2);
  auto session = ssh_executor::open_authenticated_session(target, "SSH Session", options);
  if (!session) return fail(terminal_open_error(session.error(), config.ip, port));
  log::info("[SSH Session Auth]", "认证成功");

  ::ssh_session raw = session->get();
  ssh_channel channel = ssh_channel_new(raw);
  if (!channel) return fail(error_kind("channelFailed"), {{"address", config.ip}});
  auto terminal = std::make_shared<SshTerminal>(device_id, std::move(*session), channel);
  if (ssh_channel_open_session(channel) != SSH_OK) return fail(error_kind("channelFailed"), {{"address", config.ip}});
  if (ssh_channel_request_pty_size(channel, "xterm-256color", 80, 24) != SSH_OK) return fail(error_kind("ptyFailed"));
  if (ssh_channel_request_shell(channel) != SSH_OK) return fail(error_kind("shellFailed"), {{"address", config.ip}});
  // From here every call returns at once; waiting for the device happens outside the terminal's lock.
  ssh_set_blocking(raw, 0);
  log::info("[SSH Session]", "Shell 启动成功");

  auto replaced = table.store(device_id, terminal, [&] {
    log::info("[SSH Session]", "会话已保存到池中: {}", device_id);
    events.emit_all("ssh-connected", json(device_id));
  });
  if (replaced) {
    // Hung up without the end-of-file exchange and without an event; its reader ends on its next poll.
    std::lock_guard io(replaced->io_mutex);
    replaced->closed = true;
    ::shutdown(replaced->session.socket(), SHUT_RDWR);
  }
  return terminal;
}

Result<PollOutcome> read_ssh_output(SshTerminal& terminal, EventSink& events) {
  std::lock_guard poll(terminal.poll_mutex);
  std::array<char, kReadBuffer> buffer;
  PollOutcome outcome = PollOutcome::Idle;
  const auto wait_ends = std::chrono::steady_clock::now() + kReadWait;
  {
    std::lock_guard io(terminal.io_mutex);
    if (terminal.closed) return PollOutcome::Closed;
    // A device that answers nothing any more (a cut route, a hung device) would otherwise look alive. A
    // keep-alive asks for an answer: one call sends it, the next takes the answer, so calls come twice as often.
    if (const auto now = std::chrono::steady_clock::now();
        now - terminal.keepalive_called >= device_cli::kKeepAliveInterval / 2) {
      ssh_send_keepalive(terminal.session.get());
      terminal.keepalive_called = now;
    }
    // The keep-alive is answered with data: a device whose TCP still acknowledges but whose SSH is hung is silent.
    if (device_cli::peer_silence(terminal.session.socket()).since_data > device_cli::kSilenceLimit) {
      emit_output(events, terminal.device_id, device_cli::silence_note());
      return PollOutcome::Silent;
    }
  }
  for (int round = 0; round < kReadsPerPoll; ++round) {
    int n;
    bool end_of_stream = false;
    bool write_pending;
    int socket;
    {
      std::lock_guard io(terminal.io_mutex);
      if (terminal.closed) return PollOutcome::Closed;
      n = ssh_channel_read_nonblocking(terminal.channel, buffer.data(), buffer.size(), 0);
      if (n == SSH_EOF || (n == SSH_ERROR && !ssh_is_connected(terminal.session.get())) ||
          (n == 0 && ssh_channel_is_closed(terminal.channel))) {
        end_of_stream = true;
      } else if (n == SSH_ERROR) {
        return fail(
            error_with_cause(error_kind("shellReadFailed"), {}, "reason", terminal.session.failure("terminal read")));
      }
      write_pending = (ssh_get_poll_flags(terminal.session.get()) & SSH_WRITE_PENDING) != 0;
      socket = terminal.session.socket();
    }
    if (n > 0) {
      emit_output(events, terminal.device_id, terminal.decoder.feed(std::string_view(buffer.data(), n)));
      outcome = PollOutcome::Data;
      continue;
    }
    if (end_of_stream) {
      emit_output(events, terminal.device_id, terminal.decoder.finish());
      return PollOutcome::Closed;
    }
    // Nothing more for now: a poll that forwarded data ends; an idle one waits on the socket for the device,
    // 100 ms at most in all (bytes that carry no shell output, such as a window adjustment, wake it early).
    if (outcome == PollOutcome::Data) return outcome;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wait_ends - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_for_socket(socket, write_pending, left)) return outcome;
  }
  return outcome;
}

Result<void> send_ssh_input(SshSessionMap& table, const std::string& device_id, const std::string& input) {
  auto terminal = table.find(device_id);
  if (!terminal) return not_found(device_id);
  const auto deadline = std::chrono::steady_clock::now() + kWriteDeadline;
  std::size_t written = 0;
  while (written < input.size()) {
    int n;
    {
      std::lock_guard io(terminal->io_mutex);
      if (terminal->closed) return fail(error_kind("terminalWriteFailed"), {{"device", device_id}});
      n = ssh_channel_write(terminal->channel, input.data() + written, static_cast<uint32_t>(input.size() - written));
    }
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n == 0 && std::chrono::steady_clock::now() < deadline) {
      // The channel's window is full: the device has not taken what came before yet.
      wait_for_socket(terminal->session.socket(), true, kReadWait);
    } else {
      return fail(error_kind("terminalWriteFailed"), {{"device", device_id}});
    }
  }
  return {};
}

Result<void> close_ssh_session(SshSessionMap& table, EventSink& events, const std::string& device_id) {
  auto terminal = table.take(device_id);
  if (!terminal) return not_found(device_id);
  finish_terminal(events, *terminal);
  return {};
}

void start_ssh_output_reader(std::shared_ptr<SshSessionMap> table, std::shared_ptr<EventSink> events,
                             std::shared_ptr<SshTerminal> terminal) {
  Runtime::instance().spawn([table = std::move(table), events = std::move(events), terminal = std::move(terminal)] {
    while (table->find(terminal->device_id) == terminal) {
      auto polled = read_ssh_output(*terminal, *events);
      if (!polled) {
        log::info("[SSH Session]", "读取输出错误: {}", polled.error().message);
        close_if_current(*table, *events, terminal);
        return;
      }
      if (*polled == PollOutcome::Closed || *polled == PollOutcome::Silent) {
        if (*polled == PollOutcome::Closed) {
          log::info("[SSH Session]", "设备已关闭会话: {}", terminal->device_id);
        } else {
          log::info("[SSH Session]", "设备无响应，结束会话: {}", terminal->device_id);
        }
        close_if_current(*table, *events, terminal);
        return;
      }
    }
    log::info("[SSH Session]", "会话不存在，停止读取: {}", terminal->device_id);
  });
}

}  // namespace kalvenor::ssh_session
