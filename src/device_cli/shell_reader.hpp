// Reading an interactive CLI until a command's output is complete: answering paging prompts on the way,
// stopping at the device's prompt or a configuration display's end marker, and waiting for a commit verdict.
// Works on any byte stream with a read time-out that can wait for bytes without reading them (an SSH channel, a
// Telnet connection).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/result.hpp"

namespace kalvenor::device_cli {

struct StreamRead {
  enum class Kind { Data, Timeout, End, Error };
  Kind kind = Kind::Timeout;
  std::size_t size = 0;
  Error error = {};  // for Error: why the read failed, as a cause a person reads
};

class DeviceStream {
 public:
  virtual ~DeviceStream() = default;
  // Reads at most `capacity` bytes, waiting at most the stream's read time-out (about 500 ms).
  virtual StreamRead read(char* buffer, std::size_t capacity) = 0;
  // Reads only what has already arrived, without waiting: a time-out when nothing has.
  virtual StreamRead read_arrived(char* buffer, std::size_t capacity) = 0;
  // Waits at most `timeout` for bytes (or the end) to arrive, without reading them; false when nothing did.
  virtual bool wait_readable(std::chrono::milliseconds timeout) = 0;
  // Writes all of `bytes`; false when that failed.
  virtual bool write(std::string_view bytes) = 0;
  // Gives the device `time` to take a line just written, reading nothing meanwhile.
  virtual void pause(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }
};

inline constexpr std::size_t kShellReadBufferSize = 8192;
inline constexpr auto kPauseAfterWrite = std::chrono::milliseconds(150);
// The rest of an idle round after a read time-out, and the wait after a prompt-like chunk: both spent listening,
// so bytes that come meanwhile are read at once, and a quiet device still costs the same rounds.
inline constexpr auto kIdleRoundRest = std::chrono::milliseconds(100);
inline constexpr auto kWaitAfterPrompt = std::chrono::milliseconds(200);

// Idle limits (read time-outs tolerated) of the steps of an interactive job.
inline constexpr int kIdleBanner = 60;
inline constexpr int kIdleEnable = 20;
inline constexpr int kIdleEnablePassword = 30;
inline constexpr int kIdlePreCommand = 20;
inline constexpr int kIdleCommand = 80;
inline constexpr int kIdleVrpConfiguration = 240;
// The answer to the empty line that learns the device's prompt: a device at its prompt answers at once, and one
// that does not costs no more than the idle rounds that end any read at a prompt.
inline constexpr int kIdlePromptAnswer = 2;

// The bounds of one interactive job (SSH shell or Telnet): at most kMaxDeviceOutputBytes of device output in
// all, and no reading after the job's deadline. A device that floods (`yes`, a console log) is cut off there.
inline constexpr std::size_t kMaxDeviceOutputBytes = std::size_t{4} * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDeviceJobTimeCeiling = std::chrono::minutes(30);
inline constexpr std::int64_t kDeviceJobTimeFactor = 60;

// The overall time of a job: 60 times the request's own time-out (the Telnet connection time-out, the SSH
// session's blocking time-out), never more than 30 minutes.
std::chrono::milliseconds device_job_time_limit(std::chrono::milliseconds request_timeout);

class OutputBudget {
 public:
  explicit OutputBudget(std::chrono::milliseconds time_limit);
  // How many of `size` newly arrived bytes may still be kept; fewer than `size` spends the budget.
  std::size_t admit(std::size_t size);
  // Whether reading must stop now: the output reached the cap, or the deadline has passed.
  bool spent();
  // Why the output was cut: the error, whose text is also the marker line ending the output; nothing while it was
  // not.
  const std::optional<Error>& cut() const { return cut_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds time_limit_;
  std::size_t used_ = 0;
  std::optional<Error> cut_;
};

// Whether the device has ended the session: what tells a close from a broken write once a write failed.
bool stream_ended(DeviceStream& stream);

// Types one line: the sanitised line and a carriage return, then a short pause. A line typed at the device's
// own prompt needs no pause: the device has shown that it waits for input.
Result<void> write_shell_line(DeviceStream& stream, std::string_view line,
                              std::chrono::milliseconds pause = kPauseAfterWrite);

// What one read took in, and whether it stopped before the output's end: the budget was spent, the idle limit
// passed without a prompt-like last line (a password question or a configuration's end marker also ends an
// output), or the channel closed or failed.
struct ShellChunk {
  std::string text;
  bool cut = false;
  bool closed = false;  // the device ended the session (or the connection broke) during the read
};

// Reads what follows the last line sent, within `budget`. Fails only when a read error comes before any byte.
// Output is complete after two idle rounds that follow a prompt-like last line, so output that comes after a
// prompt-like line is not lost; a separator of prompt characters alone ("#") is no such line unless it is the
// device's own prompt. With the device's own prompt known (`device_prompt`, see read_shell_start), output
// that ends with exactly that line after what the device printed is complete as soon as nothing more has arrived;
// a paging prompt or a changed prompt (system view, enable) falls back to the idle rounds. With `typed_line` (a
// line typed at a prompt not yet confirmed, see ShellStart), the text starts at that line's first echo and ends
// early only after it: what came before was printed before the device took the line.
Result<ShellChunk> read_shell_chunk_with_options(DeviceStream& stream, OutputBudget& budget, int idle_limit,
                                                 bool vrp_configuration, std::optional<std::string_view> command,
                                                 std::string_view device_prompt = {}, std::string_view typed_line = {});

// Drops what `text` holds before the first echo of `typed_line`; text without that echo stays whole.
void drop_text_before_echo(std::string& text, std::string_view typed_line);

// Whether the last non-blank line of `text` looks like a prompt. A read that only has to reach the first prompt
// after login (the banner's end) may stop there: what follows comes before the answer to the next line typed.
bool ends_with_prompt_like_line(std::string_view text);

// Whether `output` (a command's echo and what followed) ends with exactly the device's own prompt line.
bool ends_at_device_prompt(std::string_view output, std::string_view device_prompt, bool vrp_configuration);

// The banner and first prompt after login, and the device's own prompt when it could be learned.
struct ShellStart {
  std::string output;
  std::string device_prompt;  // empty: not learned, every read keeps to the idle rounds
  // The prompt is the login's last line, taken without asking. A device may show a prompt before its CLI takes
  // input: a line typed then is echoed and answered late, after whatever the device prints meanwhile, so each
  // line's text starts at its own echo (read_shell_chunk_with_options' `typed_line`).
  bool unconfirmed = false;
};

// How the device's prompt is confirmed: by an empty line typed for it, or by the job's next line where that is a
// preparation line, whose answer is not output.
enum class PromptCheck { EmptyLine, NextLine };

// Reads the banner up to its first prompt-like line (within `idle_limit`), then learns the device's prompt with
// learn_device_prompt. A device that closes the session before that fails the start, as a close.
Result<ShellStart> read_shell_start(DeviceStream& stream, OutputBudget& budget, int idle_limit,
                                    PromptCheck check = PromptCheck::EmptyLine);

// Learns the device's prompt from `output`, the text that ended at a prompt-like line. With PromptCheck::NextLine,
// a last line that waits for input (prompt-like, naming something, no line end after it) is taken as the
// unconfirmed prompt and nothing is typed. Otherwise an empty line is typed and the answer read: a device answers
// it with its own prompt line, and the prompt-like line the answer repeats is returned with the answer. A banner
// that goes on, or a device that ignores the line, is read to its end with the idle rounds; the prompt is then
// learned only when the answer still ends with a repeated prompt-like line. A device that closes the session
// meanwhile fails it, as a close before the prompt.
Result<ShellStart> learn_device_prompt(DeviceStream& stream, OutputBudget& budget, std::string_view output,
                                       PromptCheck check = PromptCheck::EmptyLine);

// The paging-off lines a job's commands call for are alternatives for different CLIs: once the device took one
// (came back to a prompt without a CLI error), the others would only be refused and are left out.
class PagingOffLines {
 public:
  explicit PagingOffLines(std::string_view command_text);
  // Whether `line` is a paging-off line and paging is already off.
  bool not_needed(std::string_view line) const;
  // Notes the device's answer to a preparation line.
  void note_answer(std::string_view line, std::string_view answer);

 private:
  bool is_paging_off_line(std::string_view line) const;
  std::vector<std::string> lines_;
  bool paging_off_ = false;
};

// Reads what follows a commit line until the device confirms, refuses, stays quiet long enough, closes the
// session, or the budget is spent.
Result<ShellChunk> wait_for_commit_output(DeviceStream& stream, OutputBudget& budget);

}  // namespace kalvenor::device_cli
