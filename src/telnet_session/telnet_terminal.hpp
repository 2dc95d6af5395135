// Interactive Telnet terminals: one live connection per device, its output streamed to the interface as
// "telnet-output" events by a reader task, keystrokes written as they come.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/events.hpp"
#include "platform/result.hpp"
#include "platform/shared_state.hpp"
#include "device_cli/terminal_text.hpp"
#include "telnet_session/tcp_stream.hpp"
#include "telnet_session/telnet_config.hpp"
#include "telnet_session/telnet_protocol.hpp"

namespace kalvenor {

// One open Telnet terminal. The reader alone reads, under `read_mutex` (login progress and the decoder belong
// to it); every write (keystrokes, login answers, option refusals) goes under `write_mutex`. So input reaches
// the device while the reader is busy with a flood of output, and one terminal never waits for another.
struct TelnetTerminal {
  TelnetTerminal(std::string id, telnet_session::TcpStream connected, telnet_session::TelnetAuthState login)
      : device_id(std::move(id)), stream(std::move(connected)), auth(std::move(login)) {}

  const std::string device_id;
  telnet_session::TcpStream stream;

  std::mutex read_mutex;
  telnet_session::TelnetAuthState auth;
  device_cli::TerminalTextDecoder decoder;
  std::chrono::steady_clock::time_point keepalive_sent = std::chrono::steady_clock::now();

  std::mutex write_mutex;
};

}  // namespace kalvenor

namespace kalvenor::telnet_session {

inline constexpr std::int64_t kTelnetTerminalLifetimeSeconds = 86400;

// Connects and stores the terminal under the device id, replacing (and hanging up) an earlier one of that
// device without a disconnect event, then emits "telnet-connected".
Result<std::shared_ptr<TelnetTerminal>> create_telnet_session(TelnetSessionMap& table, EventSink& events,
                                                              const std::string& device_id,
                                                              const TelnetConnectionConfig& config);

enum class PollOutcome { Idle, Data, Closed, Silent };

// One poll of the device: reads what has arrived, answers option negotiation and the login prompts, emits
// "telnet-output" per chunk of decoded text. Sends a Telnet no-operation as the keep-alive when one is due
// (device_cli/terminal_liveness.hpp): it asks no Telnet answer, but the device's TCP acknowledges it. After
// kSilenceLimit without a byte or an acknowledgement from the device it says so in the output and answers Silent.
Result<PollOutcome> read_telnet_output(TelnetTerminal& terminal, EventSink& events);

// Writes the input's bytes unchanged.
Result<void> send_telnet_input(TelnetSessionMap& table, const std::string& device_id, const std::string& input);

// Removes the terminal, hangs up and emits "telnet-disconnected".
Result<void> close_telnet_session(TelnetSessionMap& table, EventSink& events, const std::string& device_id);

// The reader task of one terminal: polls until the terminal leaves the table or is replaced, and closes it
// itself when the device hangs up or falls silent, a read fails, or the terminal has been open for 24 hours.
void start_telnet_output_reader(std::shared_ptr<TelnetSessionMap> table, std::shared_ptr<EventSink> events,
                                std::shared_ptr<TelnetTerminal> terminal);

}  // namespace kalvenor::telnet_session
