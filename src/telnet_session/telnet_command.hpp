// The one-shot Telnet job: log in, switch paging off, run each command line and return the same result record
// as the one-shot SSH job.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "device_cli/command_result.hpp"
#include "device_cli/shell_reader.hpp"
#include "telnet_session/tcp_stream.hpp"
#include "telnet_session/telnet_config.hpp"
#include "telnet_session/telnet_protocol.hpp"

namespace kalvenor::telnet_session {

inline constexpr std::chrono::milliseconds kReadTimeout{100};
inline constexpr std::chrono::seconds kWriteTimeout{5};

// Parses "{ip}:{port}", connects within `timeout_seconds` and sets the read and write time-outs, with the
// messages the interface shows for each failure.
Result<TcpStream> open_telnet_stream(const std::string& ip, std::uint16_t port, std::uint64_t timeout_seconds);

// Writes the option refusals owed for a chunk; a device that no longer listens is not an error here.
void send_option_replies(TcpStream& stream, const std::string& replies);

// One read phase of the job: collects the device's output until the stop rules hold, `idle_limit` idle rounds
// have passed or the budget is spent, answering option negotiation, login prompts (while the login lasts) and
// paging prompts. A login the device refuses fails the read. The read in which the login ends stops as soon as
// the output ends with a prompt-like line and nothing more has arrived. The chunk says whether the connection
// ended (closed or broken) during the read.
Result<device_cli::ShellChunk> read_command_output(TcpStream& stream, TelnetAuthState& auth,
                                                   device_cli::OutputBudget& budget, unsigned idle_limit,
                                                   bool vrp_configuration,
                                                   const std::optional<std::string>& command_line);

// The login phase: reads until the device shows its own prompt, and answers the last output read. Fails when the
// device refuses the login, asks for a credential the request lacks, closes the connection (the text names the
// step the login had reached), stays silent for the login's idle limit, or the budget runs out first.
Result<std::string> log_in(TcpStream& stream, TelnetAuthState& auth, device_cli::OutputBudget& budget);

// Blocking; a result with `success` false is an ordinary outcome, an error ends the job.
Result<device_cli::DeviceCommandResult> execute_telnet_command(TelnetCommandConfig config);

}  // namespace kalvenor::telnet_session
