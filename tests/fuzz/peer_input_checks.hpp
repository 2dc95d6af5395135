// What must hold for any bytes a device or agent sends, for each decoder of peer input: the SNMP message
// decoder (BER, SNMPv2c and SNMPv3 user-based security), the Telnet option filter with the login rules, the
// terminal text decoder with its carried tails, and the interactive shell job reading a device's answers. Each check
// decodes one input and returns the first broken rule, or nothing; a crash or a read outside the input is caught by the
// sanitizers of the build that runs it. The seeded rounds of `make test` and the libFuzzer drivers call the same
// checks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device_cli/command_result.hpp"
#include "platform/result.hpp"

namespace kalvenor::fuzz {

using Bytes = std::vector<std::uint8_t>;
using Check = std::optional<std::string> (*)(std::span<const std::uint8_t> input);

// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF), judged independently of the
// decoders under test.
bool valid_utf8(std::string_view text);

std::optional<std::string> check_snmp_reply(std::span<const std::uint8_t> input);
std::optional<std::string> check_telnet_chunk(std::span<const std::uint8_t> input);
std::optional<std::string> check_terminal_bytes(std::span<const std::uint8_t> input);
// The first byte picks the job, the rest is what the device sends (see shell_job_checks.cpp).
std::optional<std::string> check_shell_job(std::span<const std::uint8_t> input);
// The answer of the job that check_shell_job runs on `input`.
Result<device_cli::DeviceCommandResult> fed_shell_job(std::span<const std::uint8_t> input);

// Well-formed answers as the peers send them, the starting points of the mutations.
std::vector<Bytes> snmp_reply_seeds();
std::vector<Bytes> telnet_chunk_seeds();
std::vector<Bytes> terminal_bytes_seeds();
std::vector<Bytes> shell_job_seeds();

}  // namespace kalvenor::fuzz
