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
#include "platform/error_kinds.hpp"

namespace kalvenor::fuzz {

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

constexpr std::string_view kCommandTexts[] = {
    "display version",
    "display current-configuration",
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

// The device: what it sends, in answers separated by NUL bytes. The first answer is there at once (the banner);
// each line the job writes brings the next one, as a device answers what is typed. An answer arrives in reads of 1 to
// 64 bytes with up to two silent reads after each, chosen from the input so that a failing input fails the same way
// every time; with nothing left to send the device stays silent, closes or fails, as the job byte says. It takes no
// time: waits and pauses pass at once.
class ByteFedDevice final : public device_cli::DeviceStream {
 public:
  ByteFedDevice(std::string_view bytes, device_cli::StreamRead::Kind at_end) : at_end_(at_end) {
    for (char c : bytes) state_ = (state_ ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    for (std::size_t from = 0;;) {
      const auto end = bytes.find('\0', from);
      answers_.push_back(bytes.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
      if (end == std::string_view::npos) break;
      from = end + 1;
    }
    arrived_ = answers_[next_answer_++];
  }

  device_cli::StreamRead read(char* buffer, std::size_t capacity) override {
    if (++reads_ > kMostReads) return {device_cli::StreamRead::Kind::End, 0, {}};
    if (silences_ > 0) {
      --silences_;
      return {device_cli::StreamRead::Kind::Timeout, 0, {}};
    }
    if (arrived_.empty()) {
      if (next_answer_ < answers_.size()) return {device_cli::StreamRead::Kind::Timeout, 0, {}};
      if (at_end_ == device_cli::StreamRead::Kind::Error)
        return {at_end_, 0, make_error(error_kind("os.connectionReset"), {})};
      return {at_end_, 0, {}};
    }
    const std::size_t size = std::min({capacity, arrived_.size(), 1 + static_cast<std::size_t>(next() % 64)});
    std::memcpy(buffer, arrived_.data(), size);
    arrived_.remove_prefix(size);
    silences_ = next() % 3;
    return {device_cli::StreamRead::Kind::Data, size, {}};
  }
  device_cli::StreamRead read_arrived(char* buffer, std::size_t capacity) override { return read(buffer, capacity); }
  bool wait_readable(std::chrono::milliseconds) override { return silences_ == 0 && !arrived_.empty(); }
  bool write(std::string_view bytes) override {
    written_.emplace_back(bytes);
    if (next_answer_ < answers_.size()) {
      // What was still arriving comes first; the answer follows it.
      std::string now(arrived_);
      now += answers_[next_answer_++];
      pending_ = std::move(now);
      arrived_ = pending_;
    }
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

  device_cli::StreamRead::Kind at_end_;
  std::vector<std::string_view> answers_;
  std::size_t next_answer_ = 0;
  std::string pending_;
  std::string_view arrived_;
  std::uint64_t state_ = 1469598103934665603ull;
  std::size_t silences_ = 0;
  std::size_t reads_ = 0;
  std::vector<std::string> written_;
};

// The texts of a result that reach the page, each with its name.
std::vector<std::pair<std::string, const std::string*>> result_texts(const device_cli::DeviceCommandResult& result) {
  std::vector<std::pair<std::string, const std::string*>> texts = {{"output", &result.output},
                                                                   {"raw output", &result.raw_output}};
  if (result.error) texts.emplace_back("error", &result.error->message);
  for (const auto& log : result.command_logs) {
    texts.emplace_back(log.command + " output", &log.output);
    texts.emplace_back(log.command + " raw output", &log.raw_output);
    if (log.error) texts.emplace_back(log.command + " error", &log.error->message);
  }
  return texts;
}

// One job over a fed device, with what it typed.
struct FedRun {
  std::string_view command_text;
  std::size_t device_size = 0;
  std::vector<std::string> preparation;
  Result<device_cli::ShellStart> start;
  Result<device_cli::DeviceCommandResult> result;
  std::vector<std::string> written;
  bool read_past_bound = false;
  bool ended = false;
};

FedRun run_fed_job(std::span<const std::uint8_t> input) {
  FedRun run;
  const std::uint8_t job = input[0];
  const std::string_view device_bytes = as_text(input.subspan(1));
  run.device_size = device_bytes.size();
  run.command_text = kCommandTexts[job % std::size(kCommandTexts)];
  const auto at_end = (job & kEndsFailed)   ? device_cli::StreamRead::Kind::Error
                      : (job & kEndsClosed) ? device_cli::StreamRead::Kind::End
                                            : device_cli::StreamRead::Kind::Timeout;
  ByteFedDevice device(device_bytes, at_end);
  // The job's own deadline never comes within a round: only the reads bound it.
  device_cli::OutputBudget budget(std::chrono::hours(1));

  run.preparation = device_cli::preparation_commands(
      (job & kGivenPreparation) ? std::optional<std::vector<std::string>>({" terminal width 0 ", ""}) : std::nullopt,
      run.command_text);
  run.start = device_cli::read_shell_start(
      device, budget, device_cli::kIdleBanner,
      (job & kNextLine) ? device_cli::PromptCheck::NextLine : device_cli::PromptCheck::EmptyLine);

  const bool telnet = (job & kTelnet) != 0;
  const device_cli::ShellTransport transport{
      .stream = device,
      .log_tag = telnet ? "[Telnet]" : "[SSH]",
      .idle = telnet ? device_cli::ShellIdleLimits{30, 100, 240}
                     : device_cli::ShellIdleLimits{device_cli::kIdlePreCommand, device_cli::kIdleCommand,
                                                   device_cli::kIdleVrpConfiguration},
      .log_preparation = !telnet,
      .preparation_read_failure_ends_job = telnet,
      .end_session = [&run] { run.ended = true; },
  };
  const auto& start = run.start;
  run.result = device_cli::run_shell_job(transport, budget, "10.0.0.1", run.command_text, run.preparation,
                                         start ? std::string_view(start->device_prompt) : std::string_view{},
                                         start && start->unconfirmed);
  run.read_past_bound = device.read_past_bound();
  run.written = device.written();
  return run;
}

}  // namespace

Result<device_cli::DeviceCommandResult> fed_shell_job(std::span<const std::uint8_t> input) {
  if (input.empty()) return fail("no job byte");
  return run_fed_job(input).result;
}

std::optional<std::string> check_shell_job(std::span<const std::uint8_t> input) {
  if (input.empty()) return std::nullopt;
  const FedRun run = run_fed_job(input);
  if (run.start && !valid_utf8(run.start->output)) return "the banner read is not UTF-8";
  if (run.start && run.start->device_prompt.find('\n') != std::string::npos) return "the learned prompt spans lines";
  if (run.read_past_bound) return fmt::format("the job read more than {} times", kMostReads);

  // The device's bytes never make the job type anything but its own lines, an empty line, or a paging answer.
  const auto command_lines = device_cli::extract_command_lines(run.command_text);
  std::vector<std::string> typed = {"\r", " "};
  for (const auto& line : run.preparation) typed.push_back(device_cli::sanitize_network_command_line(line) + "\r");
  for (const auto& line : command_lines) typed.push_back(device_cli::sanitize_network_command_line(line) + "\r");
  for (const auto& written : run.written) {
    if (std::ranges::find(typed, written) == typed.end()) return fmt::format("the job typed {:?}", written);
  }

  if (!run.result) {
    if (!valid_utf8(run.result.error().message)) return "the failure text is not UTF-8";
    return std::nullopt;
  }
  if (run.result->command_logs.size() > command_lines.size()) return "more command logs than command lines";
  // Every text the page shows is UTF-8 and grows with the device's bytes only: each byte decodes to at most four,
  // and each line adds its command and a marker.
  const std::size_t bound = 8 * run.device_size + 8192;
  for (const auto& [name, text] : result_texts(*run.result)) {
    if (!valid_utf8(*text)) return fmt::format("the {} is not UTF-8", name);
    if (text->size() > bound) return fmt::format("the {} grew to {} bytes", name, text->size());
  }
  if (run.ended && run.result->command_logs.empty()) return "the session was ended before any command line ran";
  return std::nullopt;
}

std::vector<Bytes> shell_job_seeds() {
  const auto seed = [](std::uint8_t job, std::initializer_list<std::string_view> answers) {
    Bytes out{job};
    for (auto answer : answers) {
      if (out.size() > 1) out.push_back(0);
      out.insert(out.end(), answer.begin(), answer.end());
    }
    return out;
  };
  constexpr std::string_view kPagingOff =
      "screen-length 0 temporary\r\nInfo: The configuration takes effect on the current user terminal interface "
      "only.\r\n<HUAWEI>";
  return {
      // A Huawei switch: the banner, the empty line's answer, the paging-off line's, then the command's.
      seed(0x00, {"\r\nInfo: The max number of VTY users is 5.\r\n<HUAWEI>", "\r\n<HUAWEI>", kPagingOff,
                  "display version\r\nHuawei Versatile Routing Platform Software\r\nVRP (R) software, Version "
                  "5.170\r\n<HUAWEI>"}),
      // Over Telnet, the prompt confirmed by the first line; a configuration in two pages, with its end marker.
      seed(0x01 | kNextLine | kTelnet,
           {"\r\nLogin authentication\r\n\r\n<HUAWEI>", kPagingOff,
            "display current-configuration\r\n#\r\n sysname HUAWEI\r\n  ---- More ----",
            "\x1B[16D                \x1B[16D#\r\ninterface GigabitEthernet0/0/1\r\n#\r\nreturn\r\n<HUAWEI>"}),
      // A Cisco router refuses the Junos paging line, takes its own, shows its configuration and confirms a commit;
      // then it closes.
      seed(0x02 | kEndsClosed,
           {"\r\nrouter#", "\r\nrouter#",
            "set cli screen-length 0\r\n            ^\r\n% Invalid input detected at '^' marker.\r\n\r\nrouter#",
            "terminal length 0\r\nrouter#",
            "show running-config\r\nBuilding configuration...\r\n\r\nhostname router\r\n!\r\nend\r\n\r\nrouter#",
            "commit\r\nCommit complete.\r\nrouter#"}),
      // A device that answers in GB18030 and asks for a password midway, then fails.
      seed(0x03 | kGivenPreparation | kEndsFailed,
           {"\xD3\xC3\xBB\xA7\xC3\xFB: \r\n<sw1>", "\r\n<sw1>", "terminal width 0\r\n<sw1>",
            "display interface brief\r\n\xBD\xD3\xBF\xDA up\r\nPassword:"}),
      // A device that only ever prints its banner.
      seed(0x00 | kNextLine, {"Welcome\r\n\r\nlogin banner without a prompt\r\n"}),
  };
}

}  // namespace kalvenor::fuzz
