// The interactive shell job over random device output: the banner read and prompt learning, then the preparation
// and command lines, fed from bytes instead of a channel. The first byte picks the job (its command text, how the
// prompt is confirmed, the transport's flags, how the device ends); the rest is all the device ever sends, in reads
// and silences chosen from the input itself.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "device_cli/shell_job.hpp"
#include "device_cli/terminal_text.hpp"
#include "fuzz/peer_input_checks.hpp"

namespace kalvenor::fuzz {

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

constexpr std::string_view kCommandTexts[] = {
    "display version",
    "screen-length 0 temporary\ndisplay current-configuration",
    "show running-config\ncommit",
    "display interface brief\ndisplay arp",
};
constexpr std::uint8_t kNextLine = 0x04;
constexpr std::uint8_t kTelnet = 0x08;
constexpr std::uint8_t kEndsClosed = 0x10;
constexpr std::uint8_t kEndsFailed = 0x20;
constexpr std::uint8_t kGivenPreparation = 0x40;

// Far more reads than any job takes on the longest input: every byte its own read with two silences after it, then
// the idle limits of every step and a commit's longest wait. A job still reading past it would never end.
constexpr std::size_t kMostReads = 50000;

// The device: what it sends, cut into reads of 1 to 64 bytes with up to two silent reads after each, chosen from the
// input so that a failing input fails the same way every time. It takes no time: waits and pauses pass at once.
class ByteFedDevice final : public device_cli::DeviceStream {
 public:
  ByteFedDevice(std::string_view bytes, device_cli::StreamRead::Kind at_end) : bytes_(bytes), at_end_(at_end) {
    for (char c : bytes) state_ = (state_ ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }

  device_cli::StreamRead read(char* buffer, std::size_t capacity) override {
    if (++reads_ > kMostReads) return {device_cli::StreamRead::Kind::End, 0, {}};
    if (silences_ > 0) {
      --silences_;
      return {device_cli::StreamRead::Kind::Timeout, 0, {}};
    }
    if (at_ == bytes_.size()) {
      if (at_end_ == device_cli::StreamRead::Kind::Error) return {at_end_, 0, "connection reset"};
      return {at_end_, 0, {}};
    }
    const std::size_t size = std::min({capacity, bytes_.size() - at_, 1 + static_cast<std::size_t>(next() % 64)});
    std::memcpy(buffer, bytes_.data() + at_, size);
    at_ += size;
    silences_ = next() % 3;
    return {device_cli::StreamRead::Kind::Data, size, {}};
  }
  device_cli::StreamRead read_arrived(char* buffer, std::size_t capacity) override { return read(buffer, capacity); }
  bool wait_readable(std::chrono::milliseconds) override { return silences_ == 0 && at_ < bytes_.size(); }
  bool write(std::string_view bytes) override {
    written_.emplace_back(bytes);
    return true;
  }
  void pause(std::chrono::milliseconds) override {}

  bool read_past_bound() const { return reads_ > kMostReads; }
  const std::vector<std::string>& written() const { return written_; }

 private:
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 33;
  }

  std::string_view bytes_;
  device_cli::StreamRead::Kind at_end_;
  std::uint64_t state_ = 1469598103934665603ull;
  std::size_t at_ = 0;
  std::size_t silences_ = 0;
  std::size_t reads_ = 0;
  std::vector<std::string> written_;
};

// The texts of a result that reach the page, each with its name.
std::vector<std::pair<std::string, const std::string*>> result_texts(const device_cli::SshResult& result) {
  std::vector<std::pair<std::string, const std::string*>> texts = {{"output", &result.output},
                                                                   {"raw output", &result.raw_output}};
  if (result.error) texts.emplace_back("error", &*result.error);
  for (const auto& log : result.command_logs) {
    texts.emplace_back(log.command + " output", &log.output);
    texts.emplace_back(log.command + " raw output", &log.raw_output);
    if (log.error) texts.emplace_back(log.command + " error", &*log.error);
  }
  return texts;
}

}  // namespace

std::optional<std::string> check_shell_job(std::span<const std::uint8_t> input) {
  if (input.empty()) return std::nullopt;
  const std::uint8_t job = input[0];
  const std::string_view device_bytes = as_text(input.subspan(1));
  const std::string_view command_text = kCommandTexts[job % std::size(kCommandTexts)];
  const auto at_end = (job & kEndsFailed)   ? device_cli::StreamRead::Kind::Error
                      : (job & kEndsClosed) ? device_cli::StreamRead::Kind::End
                                            : device_cli::StreamRead::Kind::Timeout;
  ByteFedDevice device(device_bytes, at_end);
  // The job's own deadline never comes within a round: only the reads bound it.
  device_cli::OutputBudget budget(std::chrono::hours(1));

  const auto preparation = device_cli::preparation_commands(
      (job & kGivenPreparation) ? std::optional<std::vector<std::string>>({" terminal width 0 ", ""}) : std::nullopt,
      command_text);
  auto start = device_cli::read_shell_start(
      device, budget, device_cli::kIdleBanner,
      (job & kNextLine) ? device_cli::PromptCheck::NextLine : device_cli::PromptCheck::EmptyLine);
  if (start && !valid_utf8(start->output)) return "the banner read is not UTF-8";
  if (start && start->device_prompt.find('\n') != std::string::npos) return "the learned prompt spans lines";

  bool ended = false;
  const bool telnet = (job & kTelnet) != 0;
  const device_cli::ShellTransport transport{
      .stream = device,
      .log_tag = telnet ? "[Telnet]" : "[SSH]",
      .idle = telnet ? device_cli::ShellIdleLimits{30, 100, 240}
                     : device_cli::ShellIdleLimits{device_cli::kIdlePreCommand, device_cli::kIdleCommand,
                                                   device_cli::kIdleVrpConfiguration},
      .log_preparation = !telnet,
      .preparation_read_failure_ends_job = telnet,
      .end_session = [&ended] { ended = true; },
  };
  auto result = device_cli::run_shell_job(transport, budget, "10.0.0.1", command_text, preparation,
                                          start ? std::string_view(start->device_prompt) : std::string_view{},
                                          start && start->unconfirmed);
  if (device.read_past_bound()) return fmt::format("the job read more than {} times", kMostReads);

  // The device's bytes never make the job type anything but its own lines, an empty line, or a paging answer.
  std::vector<std::string> typed = {"\r", " "};
  for (const auto& line : preparation) typed.push_back(device_cli::sanitize_network_command_line(line) + "\r");
  for (const auto& line : device_cli::extract_command_lines(command_text)) {
    typed.push_back(device_cli::sanitize_network_command_line(line) + "\r");
  }
  for (const auto& written : device.written()) {
    if (std::ranges::find(typed, written) == typed.end()) return fmt::format("the job typed {:?}", written);
  }

  if (!result) {
    if (!valid_utf8(result.error().message)) return "the failure text is not UTF-8";
    return std::nullopt;
  }
  if (result->command_logs.size() > device_cli::extract_command_lines(command_text).size()) {
    return "more command logs than command lines";
  }
  // Every text the page shows is UTF-8 and grows with the device's bytes only: each byte decodes to at most four,
  // and each line adds its command and a marker.
  const std::size_t bound = 8 * device_bytes.size() + 8192;
  for (const auto& [name, text] : result_texts(*result)) {
    if (!valid_utf8(*text)) return fmt::format("the {} is not UTF-8", name);
    if (text->size() > bound) return fmt::format("the {} grew to {} bytes", name, text->size());
  }
  if (ended && result->command_logs.empty()) return "the session was ended before any command line ran";
  return std::nullopt;
}

std::vector<Bytes> shell_job_seeds() {
  const auto seed = [](std::uint8_t job, std::string_view device) {
    Bytes out{job};
    out.insert(out.end(), device.begin(), device.end());
    return out;
  };
  return {
      // A Huawei switch: banner, prompt, the empty line's answer, then each line's echo, output and prompt.
      seed(0x00,
           "\r\nInfo: The max number of VTY users is 5.\r\n<HUAWEI>\r\n<HUAWEI>display version\r\nHuawei Versatile "
           "Routing Platform Software\r\nVRP (R) software, Version 5.170\r\n<HUAWEI>"),
      // Paged configuration, with its end marker.
      seed(0x01 | kNextLine | kTelnet,
           "<HUAWEI>screen-length 0 temporary\r\nInfo: The configuration takes effect on the current user terminal "
           "interface only.\r\n<HUAWEI>display current-configuration\r\n#\r\nsysname HUAWEI\r\n  ---- More ----"
           "\x1B[16D                \x1B[16D#\r\ninterface GigabitEthernet0/0/1\r\n#\r\nreturn\r\n<HUAWEI>"),
      // A commit waits for its verdict; the device then closes.
      seed(0x02 | kEndsClosed,
           "router#\r\nrouter#terminal length 0\r\nrouter#show running-config\r\nBuilding configuration...\r\n"
           "hostname router\r\n!\r\nend\r\nrouter#commit\r\nCommit complete.\r\nrouter#"),
      // A device that answers in GB18030 and asks for a password midway.
      seed(0x03 | kGivenPreparation | kEndsFailed,
           "\xD3\xC3\xBB\xA7\xC3\xFB: \r\n<sw1>\r\n<sw1>display interface brief\r\n\xBD\xD3\xBF\xDA up\r\nPassword:"),
      // A device that only ever prints its banner.
      seed(0x00 | kNextLine, "Welcome\r\n\r\nlogin banner without a prompt\r\n"),
  };
}

}  // namespace kalvenor::fuzz
