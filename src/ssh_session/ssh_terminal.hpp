// Interactive SSH terminals: one live shell with a pseudo-terminal per device, its output streamed to the
// interface as "ssh-output" events by a reader task, keystrokes written as they come.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/events.hpp"
#include "platform/result.hpp"
#include "platform/shared_state.hpp"
#include "ssh_executor/request_records.hpp"
#include "ssh_executor/ssh_connection.hpp"
#include "device_cli/terminal_text.hpp"

namespace kalvenor {

// One open SSH terminal. The session runs non-blocking and every library call on it is made under `io_mutex`,
// held for that one call only: waiting for the device happens outside the lock, so a keystroke (Ctrl+C
// included) gets through while the reader is busy with a flood, and no terminal ever waits for another.
struct SshTerminal {
  SshTerminal(std::string id, ssh_executor::SshSession ssh, ssh_channel shell)
      : device_id(std::move(id)), session(std::move(ssh)), channel(shell) {}
  ~SshTerminal();
  SshTerminal(const SshTerminal&) = delete;
  SshTerminal& operator=(const SshTerminal&) = delete;

  const std::string device_id;

  std::mutex io_mutex;
  ssh_executor::SshSession session;
  ssh_channel channel;
  bool closed = false;  // set under io_mutex once the terminal was closed or replaced
  // When the reader last called for a keep-alive (under io_mutex).
  std::chrono::steady_clock::time_point keepalive_called = std::chrono::steady_clock::now();

  // Held by the reader for one poll (the decoder is its own); closing waits for it, so no output event
  // follows the disconnect event.
  std::mutex poll_mutex;
  // Output decoding with characters cut between reads carried over.
  device_cli::TerminalTextDecoder decoder;
};

}  // namespace kalvenor

namespace kalvenor::ssh_session {

// A terminal's bounds while it opens: connecting within 10 s, connecting and the handshake within 30 s, and each
// blocking step of the login within 30 s.
ssh_executor::SessionOptions terminal_open_options();

// Opens the shell and stores the terminal under the device id (an earlier terminal of that device is hung up
// without a disconnect event), then emits "ssh-connected".
Result<std::shared_ptr<SshTerminal>> create_ssh_session(
    SshSessionMap& table, EventSink& events, const std::string& device_id,
    const ssh_executor::SshConnectionConfig& config,
    const ssh_executor::SessionOptions& options = terminal_open_options());

enum class PollOutcome { Idle, Data, Closed, Silent };

// One poll: forwards what the shell printed as "ssh-output" events; waits up to 100 ms when nothing came. Sends
// a keep-alive that asks for an answer when one is due (device_cli/terminal_liveness.hpp); after kSilenceLimit
// without a byte from the device it says so in the output and answers Silent.
Result<PollOutcome> read_ssh_output(SshTerminal& terminal, EventSink& events);

// Writes the input's bytes unchanged.
Result<void> send_ssh_input(SshSessionMap& table, const std::string& device_id, const std::string& input);

// Removes the terminal, ends the shell politely (each step bounded by 100 ms) and emits "ssh-disconnected".
Result<void> close_ssh_session(SshSessionMap& table, EventSink& events, const std::string& device_id);

// The reader task of one terminal: polls until the terminal leaves the table or is replaced; when the shell
// ends (the device closed it) or a read fails, the reader closes the terminal itself.
void start_ssh_output_reader(std::shared_ptr<SshSessionMap> table, std::shared_ptr<EventSink> events,
                             std::shared_ptr<SshTerminal> terminal);

}  // namespace kalvenor::ssh_session
