#include "device_cli/shell_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>

#include "device_cli/device_prompts.hpp"
#include "device_cli/terminal_text.hpp"

namespace kalvenor::ssh_executor {

namespace {

// The text read in one operation. Paging prompts are looked for in what arrived since the last one answered,
// so a prompt cut in two by the reads is still answered, and answered once.
class ReceivedText {
 public:
  ReceivedText(DeviceStream& stream, OutputBudget& budget) : stream_(stream), budget_(budget) {}

  void add(std::string_view bytes) {
    text_ += decoder_.feed(bytes.substr(0, budget_.admit(bytes.size())));
    if (contains_paging_prompt(std::string_view(text_).substr(unanswered_from_))) {
      stream_.write(" ");  // a failed answer shows up as missing output later
      unanswered_from_ = text_.size();
    }
  }
  const std::string& text() const { return text_; }
  bool ends_with_prompt() const {
    const auto last = last_non_blank_line(text_);
    return !last.empty() && looks_like_prompt_line(last);
  }
  std::string finish() { return text_ + decoder_.finish(); }

 private:
  DeviceStream& stream_;
  OutputBudget& budget_;
  TerminalTextDecoder decoder_;
  std::string text_;
  std::size_t unanswered_from_ = 0;
};

void pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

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
  if (kept < size && !cut_) cut_ = fmt::format("[输出已截断：超过 {} MB 上限]", kMaxDeviceOutputBytes >> 20);
  return kept;
}

bool OutputBudget::spent() {
  if (!cut_ && std::chrono::steady_clock::now() >= deadline_) {
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(time_limit_).count();
    cut_ = fmt::format("[输出已截断：超过 {:g} 秒执行时限]", seconds);
  }
  return cut_.has_value();
}

Result<void> write_shell_line(DeviceStream& stream, std::string_view line) {
  const std::string text = sanitize_network_command_line(line) + "\r";
  if (!stream.write(text)) return fail("Failed to write command");
  pause(kPauseAfterWrite);
  return {};
}

Result<std::string> read_shell_chunk_with_options(DeviceStream& stream, OutputBudget& budget, int idle_limit,
                                                  bool vrp_configuration, std::optional<std::string_view> command) {
  std::array<char, kShellReadBufferSize> buffer{};
  ReceivedText received(stream, budget);
  auto take = [&](std::size_t size) {
    received.add(std::string_view(buffer.data(), size));
    if (received.ends_with_prompt()) pause(kPauseAfterPrompt);
  };

  // Waiting for the first byte.
  for (int remaining = idle_limit;;) {
    if (budget.spent()) return received.finish();
    const StreamRead r = stream.read(buffer.data(), buffer.size());
    if (r.kind == StreamRead::Kind::Data) {
      take(r.size);
      break;
    }
    if (r.kind == StreamRead::Kind::Error) return fail("Failed to read from channel: " + r.error);
    if (r.kind == StreamRead::Kind::End || remaining == 0) return received.finish();
    pause(kPauseAfterTimeout);
    --remaining;
  }

  // After data: the first time-out only counts; from the second on the stop tests run.
  for (int idle = 0; !budget.spent();) {
    const StreamRead r = stream.read(buffer.data(), buffer.size());
    if (r.kind == StreamRead::Kind::Data) {
      take(r.size);
      idle = 0;
      continue;
    }
    if (r.kind != StreamRead::Kind::Timeout) break;
    if (idle > 0) {
      const std::string& text = received.text();
      // A device asking for a password waits for an answer: nothing more is coming.
      if (should_stop_command_output(text, vrp_configuration) || is_password_prompt(last_non_blank_line(text)) ||
          (command && has_configuration_completion_marker(*command, text)) ||
          (vrp_configuration && has_vrp_configuration_completion_marker(text)) || idle >= idle_limit) {
        break;
      }
    }
    pause(kPauseAfterTimeout);
    ++idle;
  }
  return received.finish();
}

Result<std::string> wait_for_commit_output(DeviceStream& stream, OutputBudget& budget) {
  constexpr int kNudgeAfterIdle = 19;
  constexpr int kPromptRoundsEnough = 19;
  constexpr int kMaxIdle = 1799;
  std::array<char, kShellReadBufferSize> buffer{};
  ReceivedText received(stream, budget);
  bool got_data = false;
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
    if (r.kind == StreamRead::Kind::End) break;
    if (r.kind == StreamRead::Kind::Error) {
      if (got_data) break;
      return fail("Failed to read from channel: " + r.error);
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
    pause(kPauseAfterTimeout);
    ++idle;
  }
  return received.finish();
}

}  // namespace kalvenor::ssh_executor
