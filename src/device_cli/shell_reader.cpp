#include "device_cli/shell_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <utility>

#include "device_cli/device_prompts.hpp"
#include "device_cli/output_cleaning.hpp"
#include "device_cli/terminal_text.hpp"
#include "platform/error_kinds.hpp"
#include "platform/kinded_lines.hpp"

namespace kalvenor::device_cli {

namespace {

// The text read in one operation. Paging prompts are looked for in what arrived since the last one answered,
// so a prompt cut in two by the reads is still answered, and answered once.
class ReceivedText {
 public:
  ReceivedText(DeviceStream& stream, OutputBudget& budget) : stream_(stream), budget_(budget) {}

  void add(std::string_view bytes) {
    const std::size_t before = text_.size();
    decoder_.feed_into(bytes.substr(0, budget_.admit(bytes.size())), text_);
    // Only the new text and the end of the old (a prompt cut by the reads) can hold a prompt not looked at yet:
    // looking at all of a long output after every read would cost it its square.
    const std::size_t from =
        std::max(unanswered_from_, before > kPagingPromptMaxBytes ? before - kPagingPromptMaxBytes : 0);
    if (contains_paging_prompt(std::string_view(text_).substr(from))) {
      stream_.write(" ");  // a failed answer shows up as missing output later
      unanswered_from_ = text_.size();
    }
  }
  const std::string& text() const { return text_; }
  bool ends_with_prompt() const { return ends_with_prompt_like_line(text_); }
  // Hands the text over: an output of megabytes is not copied at its end.
  std::string finish() {
    text_ += decoder_.finish();
    return std::move(text_);
  }

 private:
  DeviceStream& stream_;
  OutputBudget& budget_;
  TerminalTextDecoder decoder_;
  std::string text_;
  std::size_t unanswered_from_ = 0;
};

}  // namespace

std::chrono::milliseconds device_job_time_limit(std::chrono::milliseconds request_timeout) {
  if (request_timeout >= kDeviceJobTimeCeiling / kDeviceJobTimeFactor) return kDeviceJobTimeCeiling;
  return std::max(request_timeout, std::chrono::milliseconds(1)) * kDeviceJobTimeFactor;
}

OutputBudget::OutputBudget(std::chrono::milliseconds time_limit)
    : deadline_(std::chrono::steady_clock::now() + time_limit), time_limit_(time_limit) {}

std::size_t OutputBudget::admit(std::size_t size) {
  const std::size_t kept = std::min(size, kMaxDeviceOutputBytes - used_);
  used_ += kept;
  if (kept < size && !cut_) {
    cut_ = make_error(error_kind("outputCutSize"), {{"limit", std::to_string(kMaxDeviceOutputBytes >> 20)}});
  }
  return kept;
}

bool OutputBudget::spent() {
  if (!cut_ && std::chrono::steady_clock::now() >= deadline_) {
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(time_limit_).count();
    cut_ = make_error(error_kind("outputCutTime"), {{"seconds", fmt::format("{:g}", seconds)}});
  }
  return cut_.has_value();
}

bool stream_ended(DeviceStream& stream) {
  char byte = 0;
  return stream.read_arrived(&byte, 1).kind == StreamRead::Kind::End;
}

Result<void> write_shell_line(DeviceStream& stream, std::string_view line, std::chrono::milliseconds pause_after) {
  const std::string text = sanitize_network_command_line(line) + "\r";
  if (!stream.write(text)) return fail(error_kind("shellWriteFailed"));
  if (pause_after.count() > 0) stream.pause(pause_after);
  return {};
}

namespace {

// Whether the output read so far is complete without waiting for idle rounds; checked after every chunk.
using EarlyEnd = std::function<bool(const std::string& text)>;

bool has_letter_or_digit(std::string_view line) {
  return std::ranges::any_of(line, [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The idle-round stop test. A line of prompt characters alone ("#", "#####") is a separator inside an output, not
// a prompt, unless it is the device's own learned prompt: after it the read goes on to the device's prompt or its
// idle limit, so an output that pauses after such a line (a busy or distant device, "#" and then the rest a moment
// later) is read in full instead of being cut there and reported complete. A device whose prompt is such a line
// and could not be learned costs the idle limit per read, never output.
bool stops_at_prompt(std::string_view text, bool vrp_configuration, std::string_view device_prompt) {
  // The last line first: the stop test may look at all of the output.
  const auto last = last_non_blank_line(text);
  if (!has_letter_or_digit(last) && last != device_prompt) return false;
  return should_stop_command_output(text, vrp_configuration);
}

// The reading rule shared by every read of a command's output. `early_end`, when it holds after a chunk, ends
// the read at the first moment nothing more has arrived; bytes that have arrived by then are read and checked
// again.
Result<ShellChunk> read_output(DeviceStream& stream, OutputBudget& budget, int idle_limit, bool vrp_configuration,
                               std::optional<std::string_view> command, const EarlyEnd& early_end,
                               std::string_view device_prompt = {}) {
  std::array<char, kShellReadBufferSize> buffer{};
  ReceivedText received(stream, budget);
  auto ends_early = [&] { return early_end && early_end(received.text()); };
  auto take = [&](std::size_t size) {
    received.add(std::string_view(buffer.data(), size));
    if (!ends_early() && received.ends_with_prompt()) stream.wait_readable(kWaitAfterPrompt);
  };
  auto complete_now = [&] {
    while (ends_early()) {
      const StreamRead r = stream.read_arrived(buffer.data(), buffer.size());
      if (r.kind != StreamRead::Kind::Data) return true;
      take(r.size);
    }
    return false;
  };
  auto finish = [&](bool cut, bool closed = false) { return ShellChunk{received.finish(), cut, closed}; };

  // Waiting for the first byte.
  for (int remaining = idle_limit;;) {
    if (budget.spent()) return finish(true);
    const StreamRead r = stream.read(buffer.data(), buffer.size());
    if (r.kind == StreamRead::Kind::Data) {
      take(r.size);
      break;
    }
    if (r.kind == StreamRead::Kind::Error)
      return fail(error_with_cause(error_kind("shellReadFailed"), {}, "reason", r.error));
    if (r.kind == StreamRead::Kind::End) return finish(true, true);
    if (remaining == 0) return finish(false);
    stream.wait_readable(kIdleRoundRest);
    --remaining;
  }
  if (complete_now()) return finish(false);

  // After data: the first time-out only counts; from the second on the stop tests run.
  for (int idle = 0; !budget.spent();) {
    const StreamRead r = stream.read(buffer.data(), buffer.size());
    if (r.kind == StreamRead::Kind::Data) {
      take(r.size);
      if (complete_now()) return finish(false);
      idle = 0;
      continue;
    }
    if (r.kind != StreamRead::Kind::Timeout) return finish(true, true);
    if (idle > 0) {
      const std::string& text = received.text();
      // A device asking for a password waits for an answer: nothing more is coming.
      if (stops_at_prompt(text, vrp_configuration, device_prompt) || is_password_prompt(last_non_blank_line(text)) ||
          (command && has_configuration_completion_marker(*command, text)) ||
          (vrp_configuration && has_vrp_configuration_completion_marker(text))) {
        return finish(false);
      }
      if (idle >= idle_limit) return finish(true);
    }
    stream.wait_readable(kIdleRoundRest);
    ++idle;
  }
  return finish(true);
}

// The last non-blank line and the non-blank line before it (empty when there is none).
std::pair<std::string_view, std::string_view> last_two_lines(std::string_view text) {
  const auto last = last_non_blank_line(text);
  if (last.empty()) return {};
  const auto before = text.substr(0, static_cast<std::size_t>(last.data() - text.data()));
  return {last, last_non_blank_line(before)};
}

// A device at its prompt waits on the prompt's line for what is typed: output whose last line is prompt-like,
// names something (it is no separator of prompt characters alone) and has no line end after it ends at a prompt.
// A banner or MOTD line that merely looks like a prompt ends with a line end.
std::optional<std::string_view> waiting_prompt(std::string_view output) {
  const auto last = last_non_blank_line(output);
  if (last.empty() || !looks_like_prompt_line(last) || !has_letter_or_digit(last)) return std::nullopt;
  const auto after = static_cast<std::size_t>(last.data() - output.data()) + last.size();
  if (output.find('\n', after) != std::string_view::npos) return std::nullopt;
  return last;
}

// Finds the first echo of a typed line in a growing text, looking at each complete line once. Only the text's
// start is searched: what a device prints before it takes a line is a notice or a banner, never a long output.
class EchoSearch {
 public:
  static constexpr std::size_t kSearchedBytes = 64 * 1024;

  explicit EchoSearch(std::string_view typed_line)
      : target_(to_lower_ascii(trim(sanitize_network_command_line(typed_line)))) {}

  // Where the line holding the echo starts in `text`; nothing while no such line has come.
  std::optional<std::size_t> find(std::string_view text) {
    while (!found_ && searched_ < std::min(text.size(), kSearchedBytes)) {
      const auto end = text.find('\n', searched_);
      if (end == std::string_view::npos) break;
      const std::string line = strip_terminal_control_sequences(text.substr(searched_, end - searched_));
      if (is_command_echo(trim(line), target_)) found_ = searched_;
      searched_ = end + 1;
    }
    return found_;
  }

 private:
  std::string target_;
  std::size_t searched_ = 0;
  std::optional<std::size_t> found_;
};

}  // namespace

bool ends_with_prompt_like_line(std::string_view text) {
  const auto last = last_non_blank_line(text);
  return !last.empty() && looks_like_prompt_line(last);
}

bool ends_at_device_prompt(std::string_view output, std::string_view device_prompt, bool vrp_configuration) {
  if (device_prompt.empty()) return false;
  const auto [last, before] = last_two_lines(output);
  // The echo or some output comes first: a prompt alone may be one the device printed before the line arrived.
  return last == device_prompt && !before.empty() && should_stop_command_output(output, vrp_configuration);
}

Result<ShellChunk> read_shell_chunk_with_options(DeviceStream& stream, OutputBudget& budget, int idle_limit,
                                                 bool vrp_configuration, std::optional<std::string_view> command,
                                                 std::string_view device_prompt, std::string_view typed_line) {
  EchoSearch echo(typed_line);
  EarlyEnd at_device_prompt;
  if (!device_prompt.empty()) {
    at_device_prompt = [&echo, typed_line, device_prompt, vrp_configuration](const std::string& text) {
      std::string_view answer = text;
      if (!typed_line.empty()) {
        const auto from = echo.find(text);
        if (!from) return false;
        answer.remove_prefix(*from);
      }
      return ends_at_device_prompt(answer, device_prompt, vrp_configuration);
    };
  }
  auto chunk = read_output(stream, budget, idle_limit, vrp_configuration, command, at_device_prompt, device_prompt);
  if (chunk && !typed_line.empty()) {
    if (const auto from = echo.find(chunk->text)) chunk->text.erase(0, *from);
  }
  return chunk;
}

void drop_text_before_echo(std::string& text, std::string_view typed_line) {
  if (const auto from = EchoSearch(typed_line).find(text)) text.erase(0, *from);
}

Result<ShellStart> learn_device_prompt(DeviceStream& stream, OutputBudget& budget, std::string_view output,
                                       PromptCheck check) {
  // Asking again would cost a device round; the next line's echo and answer show the prompt instead.
  if (check == PromptCheck::NextLine) {
    if (const auto prompt = waiting_prompt(output)) return ShellStart{std::string(output), std::string(*prompt), true};
  }
  const std::string candidate(last_non_blank_line(output));
  if (candidate.empty() || !looks_like_prompt_line(candidate)) return ShellStart{std::string(output), {}};
  // The prompt the answer repeats: the line before the answer's last one, or the candidate when the answer holds
  // nothing else.
  auto repeated_prompt = [&](std::string_view answer) -> std::string_view {
    const auto [last, before] = last_two_lines(answer);
    if (last.empty() || !looks_like_prompt_line(last)) return {};
    return last == (before.empty() ? std::string_view(candidate) : before) ? last : std::string_view{};
  };
  if (auto written = write_shell_line(stream, "", std::chrono::milliseconds(0)); !written) {
    if (stream_ended(stream)) return fail(error_kind("deviceClosedBeforePrompt"));
    return std::unexpected(written.error());
  }
  auto answer = read_output(stream, budget, kIdlePromptAnswer, false, std::nullopt,
                            [&](const std::string& text) { return !repeated_prompt(text).empty(); });
  if (!answer) return std::unexpected(answer.error());
  if (answer->closed) return fail(error_kind("deviceClosedBeforePrompt"));
  return ShellStart{std::string(output) + answer->text, std::string(repeated_prompt(answer->text))};
}

Result<ShellStart> read_shell_start(DeviceStream& stream, OutputBudget& budget, int idle_limit, PromptCheck check) {
  // Stopping at any prompt-like line is safe here: what follows it comes before the answer to the next line typed.
  auto banner = read_output(stream, budget, idle_limit, false, std::nullopt, ends_with_prompt_like_line);
  if (!banner) return std::unexpected(banner.error());
  if (banner->closed) return fail(error_kind("deviceClosedBeforePrompt"));
  if (budget.spent()) return ShellStart{std::move(banner->text), {}};
  return learn_device_prompt(stream, budget, banner->text, check);
}

PagingOffLines::PagingOffLines(std::string_view command_text)
    : lines_(build_pagination_disable_commands(command_text)) {}

bool PagingOffLines::is_paging_off_line(std::string_view line) const {
  return std::ranges::any_of(lines_, [&](const std::string& known) { return equals_ignore_ascii_case(known, line); });
}

bool PagingOffLines::not_needed(std::string_view line) const { return paging_off_ && is_paging_off_line(line); }

void PagingOffLines::note_answer(std::string_view line, std::string_view answer) {
  if (is_paging_off_line(line) && ends_with_prompt_like_line(answer) && !extract_cli_error(answer)) {
    paging_off_ = true;
  }
}

Result<ShellChunk> wait_for_commit_output(DeviceStream& stream, OutputBudget& budget) {
  constexpr int kNudgeAfterIdle = 19;
  constexpr int kPromptRoundsEnough = 19;
  constexpr int kMaxIdle = 1799;
  std::array<char, kShellReadBufferSize> buffer{};
  ReceivedText received(stream, budget);
  bool got_data = false;
  bool closed = false;
  bool nudged = false;
  int idle = 0;
  int prompt_count = 0;
  auto decided = [&] {
    const auto kind = classify_commit_output(received.text()).kind;
    return kind == CommitOutcome::Kind::Confirmed || kind == CommitOutcome::Kind::Failed;
  };

  while (!budget.spent()) {
    const StreamRead r = stream.read(buffer.data(), buffer.size());
    if (r.kind == StreamRead::Kind::Data) {
      received.add(std::string_view(buffer.data(), r.size));
      if (decided()) break;
      if (received.ends_with_prompt()) prompt_count = 1;
      got_data = true;
      idle = 0;
      continue;
    }
    if (r.kind == StreamRead::Kind::Error && !got_data)
      return fail(error_with_cause(error_kind("shellReadFailed"), {}, "reason", r.error));
    if (r.kind == StreamRead::Kind::End || r.kind == StreamRead::Kind::Error) {
      closed = true;
      break;
    }
    if (got_data) {
      if (decided()) break;
      if (received.ends_with_prompt() && ++prompt_count > kPromptRoundsEnough) break;
      if (idle >= kNudgeAfterIdle && !nudged) {
        // The device echoed the commit and then went quiet without a prompt: a carriage return wakes some up.
        if (classify_commit_output(received.text()).kind == CommitOutcome::Kind::Pending) {
          if (auto written = write_shell_line(stream, ""); !written) return std::unexpected(written.error());
          nudged = true;
        } else {
          nudged = false;
        }
      }
    }
    if (idle > kMaxIdle) break;
    stream.wait_readable(kIdleRoundRest);
    ++idle;
  }
  return ShellChunk{received.finish(), false, closed};
}

}  // namespace kalvenor::device_cli
