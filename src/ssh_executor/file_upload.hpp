// Copying one local file to a device or server over SSH: by SCP, by SFTP, or by SCP with SFTP as the fallback.
// Every attempt opens its own authenticated session; nothing survives the call. Blocking: callers run it on
// the blocking-work pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "ssh_executor/request_records.hpp"
#include "ssh_executor/ssh_connection.hpp"

namespace kalvenor::ssh_executor {

enum class FileTransferMode { Auto, Scp, Sftp };

inline constexpr std::array<std::pair<std::string_view, FileTransferMode>, 3> kFileTransferModeNames = {{
    {"auto", FileTransferMode::Auto},
    {"scp", FileTransferMode::Scp},
    {"sftp", FileTransferMode::Sftp},
}};

std::string_view to_string(FileTransferMode mode);

// One upload. JSON keys (camelCase, unlike the other SSH records): sshConfig, localPath, remotePath,
// transferMode ("auto" when absent).
struct FileUploadRequest {
  SshFileTransferConfig ssh_config;
  std::string local_path;
  std::string remote_path;
  FileTransferMode transfer_mode = FileTransferMode::Auto;
  // Not read from JSON: the path the file is read through when the command already holds it open (the file the
  // operator picked, as it was when the command decided); empty reads `local_path`.
  std::string opened_as;
};

void from_json(const json& j, FileUploadRequest& request);

struct FileUploadResult {
  std::string ip;
  bool success = false;
  std::string local_path;
  std::string remote_path;    // the path the file was written to (the request's, trimmed)
  std::string transfer_mode;  // on success the method that copied the file, otherwise the requested mode
  // On success the file's size; on failure the bytes the device had acknowledged (SFTP acknowledges each write,
  // SCP nothing before its verdict at the end, so a failed SCP copy counts 0).
  std::uint64_t bytes = 0;
  std::uint64_t duration_ms = 0;
  std::optional<Error> error;
  std::string timestamp;  // local time "%Y-%m-%d %H:%M:%S"
};

void to_json(json& j, const FileUploadResult& result);

// The remote path without surrounding white space, or the reason it cannot name a file.
Result<std::string> check_remote_path(std::string_view remote_path);

// The options of an upload: the device's time-out (seconds) bounds connecting and the handshake together, and
// how long a transfer may wait for the device to take data or answer; without one, the defaults hold.
SessionOptions upload_session_options(std::optional<std::uint64_t> timeout_seconds);

// Fails without a result when the remote path or the local file is unusable (nothing is contacted then);
// connection, authentication and transfer failures give a result with `success` false. A transfer succeeds only
// when the device confirmed the whole file (the SCP sink's verdict and exit status, every SFTP write and the
// close); a copy that broke off says how many bytes the device had acknowledged and that a partial file is left
// (after SCP, its size as the device's SFTP server reports it, where it has one).
Result<FileUploadResult> upload_file_via_ssh(const FileUploadRequest& request);

// How far one attempt's copy came: whether it began writing the remote file, and how many of the file's bytes
// the device had acknowledged when it ended.
struct CopyProgress {
  bool began = false;
  std::uint64_t acknowledged = 0;
};

// One attempt by `mode` (Scp or Sftp) over a new session, to `remote_path` exactly as given; answers the mode
// that copied the file, and fills `progress` on every path. The file is read through `local_path`; failures name
// it as `shown_as`, the path the operator gave.
Result<FileTransferMode> upload_file_with_mode(const SshFileTransferConfig& target, const std::string& local_path,
                                               const std::string& shown_as, const std::string& remote_path,
                                               FileTransferMode mode, CopyProgress& progress,
                                               const SessionOptions& options = {});

}  // namespace kalvenor::ssh_executor
