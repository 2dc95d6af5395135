// Reading an interactive CLI until a command's output is complete: answering paging prompts on the way,
// stopping at the device's prompt or a configuration display's end marker, and waiting for a commit verdict.
// Works on any byte stream with a read time-out (an SSH channel here; a Telnet connection can use it too).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kalvenor::ssh_executor {

struct StreamRead {
  enum class Kind { Data, Timeout, End, Error };
  Kind kind = Kind::Timeout;
  std::size_t size = 0;
  std::string error;  // for Error
};

class DeviceStream {
 public:
  virtual ~DeviceStream() = default;
  // Reads at most `capacity` bytes, waiting at most the stream's read time-out (about 500 ms).
  virtual StreamRead read(char* buffer, std::size_t capacity) = 0;
  // Writes all of `bytes`; false when that failed.
  virtual bool write(std::string_view bytes) = 0;
};

inline constexpr std::size_t kShellReadBufferSize = 8192;
inline constexpr auto kPauseAfterWrite = std::chrono::milliseconds(150);
inline constexpr auto kPauseAfterTimeout = std::chrono::milliseconds(100);
inline constexpr auto kPauseAfterPrompt = std::chrono::milliseconds(200);

// Idle limits (read time-outs tolerated) of the steps of an interactive job.
inline constexpr int kIdleBanner = 60;
inline constexpr int kIdleEnable = 20;
inline constexpr int kIdleEnablePassword = 30;
inline constexpr int kIdlePreCommand = 20;
inline constexpr int kIdleCommand = 80;
inline constexpr int kIdleVrpConfiguration = 240;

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
  // Why the output was cut, as the marker line ending the output and the error text; nothing while it was not.
  const std::optional<std::string>& cut() const { return cut_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds time_limit_;
  std::size_t used_ = 0;
  std::optional<std::string> cut_;
};

// Types one line: the sanitised line and a carriage return, then a short pause.
Result<void> write_shell_line(DeviceStream& stream, std::string_view line);

// Reads what follows the last line sent, within `budget`. Fails only when a read error comes before any byte.
Result<std::string> read_shell_chunk_with_options(DeviceStream& stream, OutputBudget& budget, int idle_limit,
                                                  bool vrp_configuration, std::optional<std::string_view> command);

// Reads what follows a commit line until the device confirms, refuses, stays quiet long enough, or the budget
// is spent.
Result<std::string> wait_for_commit_output(DeviceStream& stream, OutputBudget& budget);

}  // namespace kalvenor::ssh_executor
