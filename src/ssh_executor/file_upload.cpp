#include "ssh_executor/file_upload.hpp"

#include <fcntl.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/log.hpp"
#include "device_cli/command_result.hpp"
#include "platform/record_reader.hpp"
#include "device_cli/terminal_text.hpp"
#include "ssh_executor/ssh_channel_stream.hpp"

namespace kalvenor::ssh_executor {

namespace {

constexpr std::size_t kChunkSize = 64 * 1024;
constexpr long kRemoteFileMode = 0644;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    if ((length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
        (length == 4 && (value < 0x10000 || value > 0x10FFFF))) {
      return false;
    }
    i += length;
  }
  return true;
}

class LocalFile {
 public:
  explicit LocalFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~LocalFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LocalFile(LocalFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  LocalFile& operator=(LocalFile&&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Bytes read into `buffer` (0 at the end of the file), or -1.
  ssize_t read(std::vector<char>& buffer) const {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0 || errno != EINTR) return n;
    }
  }

 private:
  int fd_;
};

struct SftpSession {
  sftp_session handle;
  ~SftpSession() {
    if (handle) sftp_free(handle);
  }
};

struct SftpFile {
  sftp_file handle;
  ~SftpFile() {
    if (handle) sftp_close(handle);
  }
  // Closing is where the server reports a write it could not finish.
  bool close() { return sftp_close(std::exchange(handle, nullptr)) == SSH_OK; }
};

// The failure of a copy that had begun: why it stopped (a text of its own kind, or the library's words), how far
// the device had acknowledged it, and that the file on the device is incomplete.
std::unexpected<Error> interrupted(const std::string& remote_path, const Error& cause, std::uint64_t acknowledged,
                                   std::uint64_t total) {
  return fail(error_with_cause(
      error_kind("uploadInterrupted"),
      {{"path", remote_path}, {"acknowledged", std::to_string(acknowledged)}, {"total", std::to_string(total)}},
      "cause", cause));
}

// The local file the transfer reads, held open by the caller; failures name it as the operator gave it.
struct LocalSource {
  const std::string& path;   // what is opened
  const std::string& shown;  // what the texts name
};

// Opens the local file and takes its size from the open file.
Result<std::pair<LocalFile, std::uint64_t>> open_local(const LocalSource& source) {
  LocalFile local(source.path);
  if (!local.is_open()) return fail(error_kind("localOpenFailed"), {{"path", source.shown}});
  struct stat info {};
  if (::fstat(local.fd(), &info) != 0) return fail(error_kind("localMetadataFailed"), {{"path", source.shown}});
  return std::pair<LocalFile, std::uint64_t>(std::move(local), static_cast<std::uint64_t>(info.st_size));
}

// The next piece of the `size` bytes announced for the file, `left` of them still to come. A read that fails, or
// a file that ends early (it changed since its size was taken), fails the copy, naming the file.
Result<std::size_t> read_announced(const LocalFile& local, const LocalSource& source, std::vector<char>& buffer,
                                   std::uint64_t left, std::uint64_t size) {
  const ssize_t got = local.read(buffer);
  if (got < 0) {
    return fail(error_with_cause(error_kind("localReadFailed"), {{"path", source.shown}}, "reason",
                                 files::system_failure(errno)));
  }
  if (got == 0) {
    return fail(error_kind("localFileShrank"),
                {{"path", source.shown}, {"read", std::to_string(size - left)}, {"size", std::to_string(size)}});
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(got), left));
}

// Whether the SFTP status the library holds is one the device sent: the library files a status the device answered
// under its "SFTP server" message, and its own failures to send a request or read the answer (a closed channel, a
// window that never opened) as the same plain failure status, as if the device had said so.
bool device_sent_status(const SshSession& session) {
  const char* said = ssh_get_error(session.get());
  return said && std::string_view(said).starts_with("SFTP server");
}

// Times one step of a transfer, to tell a device that stopped taking data from one that failed.
class TransferStep {
 public:
  explicit TransferStep(std::chrono::milliseconds stall_limit)
      : stall_limit_(stall_limit), started_(std::chrono::steady_clock::now()) {}
  // Why the step failed, in the transfer's words.
  Error cause(const SshSession& session, ssh_channel channel) const {
    if (!ssh_is_connected(session.get()) ||
        (channel && (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)))) {
      return make_error(error_kind("uploadDeviceClosed"), {});
    }
    // A write that ended with no error of the library's own waited for the device to take data until the
    // library's time-out, which may end a moment before ours.
    const char* said = ssh_get_error(session.get());
    if (std::chrono::steady_clock::now() - started_ >= stall_limit_ || !said || !*said) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stall_limit_).count();
      return make_error(error_kind("uploadDeviceStalled"), {{"seconds", std::to_string(seconds)}});
    }
    return session.failure("upload");
  }

 private:
  std::chrono::milliseconds stall_limit_;
  std::chrono::steady_clock::time_point started_;
};

std::string_view sftp_status_name(int status) {
  switch (status) {
    case SSH_FX_NO_SUCH_FILE:
      return "no such file";
    case SSH_FX_PERMISSION_DENIED:
      return "permission denied";
    case SSH_FX_FAILURE:
      return "failure";
    case SSH_FX_WRITE_PROTECT:
      return "write protected";
    default:
      return "error";
  }
}

Result<void> copy_by_sftp(const SshSession& session, const LocalSource& source, const std::string& remote_path,
                          std::chrono::milliseconds stall_limit, CopyProgress& progress) {
  // What one write request carries: every server takes this much.
  constexpr std::size_t kSftpWrite = 32 * 1024;
  SftpSession sftp{sftp_new(session.get())};
  if (!sftp.handle || sftp_init(sftp.handle) != SSH_OK) return fail(error_kind("sftpSessionFailed"));
  auto opened = open_local(source);
  if (!opened) return std::unexpected(opened.error());
  const LocalFile& local = opened->first;
  const std::uint64_t total = opened->second;
  SftpFile remote{sftp_open(sftp.handle, remote_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kRemoteFileMode)};
  if (!remote.handle) return fail(error_kind("sftpRemoteFileFailed"), {{"path", remote_path}});
  progress.began = true;

  // Each write answers only once the server has acknowledged it.
  std::uint64_t& acknowledged = progress.acknowledged;
  const auto broke = [&](const TransferStep& step) {
    const int status = sftp_get_error(sftp.handle);
    const Error cause =
        status > SSH_FX_EOF && device_sent_status(session)
            ? make_error(error_kind("uploadSftpStatus"),
                         {{"answer", std::string(sftp_status_name(status))}, {"status", std::to_string(status)}})
            : step.cause(session, sftp.handle->channel);
    // Closing the handle and the subsystem must not wait for a device that stopped answering.
    session.set_blocking_timeout(kGoodbyeTimeout);
    return interrupted(remote_path, cause, acknowledged, total);
  };
  // The size taken at the start is what the device must hold: exactly that many bytes go out, as by SCP.
  std::vector<char> buffer(kChunkSize);
  for (std::uint64_t left = total; left > 0;) {
    auto got = read_announced(local, source, buffer, left, total);
    if (!got) return std::unexpected(got.error());
    for (std::size_t sent = 0; sent < *got;) {
      const TransferStep step(stall_limit);
      const auto piece = std::min<std::size_t>(kSftpWrite, *got - sent);
      const ssize_t n = sftp_write(remote.handle, buffer.data() + sent, piece);
      if (n <= 0) return broke(step);
      sent += static_cast<std::size_t>(n);
      acknowledged += static_cast<std::uint64_t>(n);
    }
    left -= *got;
  }
  // The device holds the bytes sent, or the copy failed. A server that does not answer a size question on the
  // open file (no FSTAT) is asked by the file's path; one that answers neither has acknowledged every write.
  const TransferStep step(stall_limit);
  const auto refused_question = [&] { return sftp_get_error(sftp.handle) > SSH_FX_EOF && device_sent_status(session); };
  sftp_attributes held = sftp_fstat(remote.handle);
  if (!held && refused_question()) held = sftp_stat(sftp.handle, remote_path.c_str());
  if (!held && !refused_question()) return broke(step);
  const std::uint64_t held_size = held ? held->size : acknowledged;
  if (held) sftp_attributes_free(held);
  if (held_size != total) {
    return interrupted(remote_path, make_error(error_kind("uploadDeviceHolds"), {{"size", std::to_string(held_size)}}),
                       acknowledged, total);
  }
  if (!remote.close()) return broke(step);
  return {};
}

// The size of the file at `remote_path` as the device's SFTP server reports it; nothing where the session is gone,
// the device offers no SFTP or does not say. Each step waits no longer than the session's blocking time-out.
std::optional<std::uint64_t> size_by_sftp(const SshSession& session, const std::string& remote_path) {
  if (!ssh_is_connected(session.get())) return std::nullopt;
  SftpSession sftp{sftp_new(session.get())};
  if (!sftp.handle || sftp_init(sftp.handle) != SSH_OK) return std::nullopt;
  sftp_attributes held = sftp_stat(sftp.handle, remote_path.c_str());
  if (!held) return std::nullopt;
  std::optional<std::uint64_t> size;
  if (held->flags & SSH_FILEXFER_ATTR_SIZE) size = held->size;
  sftp_attributes_free(held);
  return size;
}

// The path as one word for the remote shell that starts the SCP sink.
std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The SCP sink's answer to a step: one status byte (0 done, 1 warning, 2 error), after a refusal a line of text.
// Answers the device's text, empty when it agreed; nothing when no answer came.
std::optional<std::string> scp_answer(ssh_channel channel, std::chrono::milliseconds wait) {
  constexpr std::size_t kMaxAnswerText = 1024;
  char status = 0;
  if (ssh_channel_read_timeout(channel, &status, 1, 0, static_cast<int>(wait.count())) != 1) return std::nullopt;
  if (status == 0) return std::string();
  std::string text;
  for (char c = 0; text.size() < kMaxAnswerText &&
                   ssh_channel_read_timeout(channel, &c, 1, 0, static_cast<int>(wait.count())) == 1 && c != '\n';) {
    text += c;
  }
  text = std::string(device_cli::trim(text));
  return text.empty() ? fmt::format("status {}", static_cast<int>(status)) : text;
}

Result<void> copy_by_scp(const SshSession& session, const LocalSource& source, const std::string& remote_path,
                         std::chrono::milliseconds stall_limit, CopyProgress& progress) {
  auto opened = open_local(source);
  if (!opened) return std::unexpected(opened.error());
  const LocalFile& local = opened->first;
  const std::uint64_t size = opened->second;

  // The sink: "scp -t <path>" says it is ready, then takes the file's line (mode, size, name) and its bytes.
  const auto cannot_open = [&] { return fail(error_kind("scpTargetFailed"), {{"path", remote_path}}); };
  SshChannel channel = open_session_channel(session);
  if (!channel || ssh_channel_request_exec(channel.get(), ("scp -t " + shell_quoted(remote_path)).c_str()) != SSH_OK) {
    return cannot_open();
  }
  const std::string name =
      remote_path.substr(remote_path.rfind('/') == std::string::npos ? 0 : remote_path.rfind('/') + 1);
  const std::string header = fmt::format("C{:04o} {} {}\n", kRemoteFileMode, size, name);
  if (scp_answer(channel.get(), stall_limit) != std::string() ||
      ssh_channel_write(channel.get(), header.data(), static_cast<uint32_t>(header.size())) !=
          static_cast<int>(header.size()) ||
      scp_answer(channel.get(), stall_limit) != std::string()) {
    return cannot_open();
  }
  progress.began = true;

  // SCP confirms nothing before its verdict at the end: what the sink took in may never have reached the disk
  // (a full disk is said only then), so a failed copy counts no acknowledged byte. What is left there is asked
  // of the device's SFTP server, where it has one.
  const auto refused = [&](const Error& cause) {
    session.set_blocking_timeout(kGoodbyeTimeout);
    ErrorParams params = {{"path", remote_path}, {"total", std::to_string(size)}};
    const auto held = size_by_sftp(session, remote_path);
    if (held) params.emplace_back("held", std::to_string(*held));
    return fail(error_with_cause(held ? error_kind("uploadScpLeft") : error_kind("uploadScpUnconfirmed"), params,
                                 "cause", cause));
  };
  const auto answered = [&](const std::string& answer) {
    return refused(make_error(error_kind("uploadDeviceAnswered"), {{"answer", answer}}));
  };
  const auto broke = [&](const TransferStep& step) { return refused(step.cause(session, channel.get())); };

  // SCP announced `size` bytes: exactly that many go out, even if the file changes meanwhile. A device that
  // gives up early says why before it closes the channel.
  std::vector<char> buffer(kChunkSize);
  std::uint64_t left = size;
  while (left > 0) {
    auto got = read_announced(local, source, buffer, left, size);
    if (!got) return std::unexpected(got.error());
    const std::size_t usable = *got;
    for (std::size_t done = 0; done < usable;) {
      const TransferStep step(stall_limit);
      if (ssh_channel_poll(channel.get(), 0) != 0) {
        if (auto answer = scp_answer(channel.get(), kGoodbyeTimeout); answer && !answer->empty())
          return answered(*answer);
        return broke(step);
      }
      const int n = ssh_channel_write(channel.get(), buffer.data() + done, static_cast<uint32_t>(usable - done));
      if (n <= 0) return broke(step);
      done += static_cast<std::size_t>(n);
    }
    left -= usable;
  }
  // The end of the data, then the device's verdict: a full disk or a refused write is reported only there.
  const TransferStep last(stall_limit);
  if (ssh_channel_write(channel.get(), "", 1) != 1) return broke(last);
  const auto verdict = scp_answer(channel.get(), stall_limit);
  if (!verdict) return broke(last);
  if (!verdict->empty()) return answered(*verdict);
  ssh_channel_send_eof(channel.get());
  if (const int status = ssh_channel_get_exit_status(channel.get()); status != 0) {
    return refused(status < 0 ? make_error(error_kind("uploadScpNoExitStatus"), {})
                              : make_error(error_kind("uploadScpExitStatus"), {{"status", std::to_string(status)}}));
  }
  ssh_channel_close(channel.get());
  progress.acknowledged = size;
  return {};
}

}  // namespace

std::string_view to_string(FileTransferMode mode) {
  for (const auto& [name, value] : kFileTransferModeNames) {
    if (value == mode) return name;
  }
  return "auto";
}

void from_json(const json& j, FileUploadRequest& request) {
  RecordReader read(j, "FileUploadRequest", 4);
  request.ssh_config = read.record("sshConfig", [](const json& v) { return v.get<SshFileTransferConfig>(); });
  request.local_path = read.text("localPath");
  request.remote_path = read.text("remotePath");
  request.transfer_mode = read.enumeration("transferMode", kFileTransferModeNames, FileTransferMode::Auto);
  read.finish();
}

void to_json(json& j, const FileUploadResult& result) {
  j = json::object();
  j["ip"] = result.ip;
  j["success"] = result.success;
  j["local_path"] = result.local_path;
  j["remote_path"] = result.remote_path;
  j["transfer_mode"] = result.transfer_mode;
  j["bytes"] = result.bytes;
  j["duration_ms"] = result.duration_ms;
  j["error"] = result.error ? kinded_line(*result.error) : json(nullptr);
  j["timestamp"] = result.timestamp;
}

Result<std::string> check_remote_path(std::string_view remote_path) {
  const std::string_view path = device_cli::trim(remote_path);
  if (path.empty()) return fail(error_kind("remotePathEmpty"));
  if (path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return fail(error_kind("remotePathBadCharacters"));
  }
  if (path.ends_with('/') || path.ends_with('\\')) return fail(error_kind("remotePathNoFileName"));
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return fail(error_kind("remotePathBadFileName"));
  }
  return std::string(path);
}

SessionOptions upload_session_options(std::optional<std::uint64_t> timeout_seconds) {
  SessionOptions options = device_session_options(timeout_seconds);
  if (timeout_seconds) options.blocking_timeout = options.open_timeout;
  return options;
}

Result<FileTransferMode> upload_file_with_mode(const SshFileTransferConfig& target, const std::string& local_path,
                                               const std::string& shown_as, const std::string& remote_path,
                                               FileTransferMode mode, CopyProgress& progress,
                                               const SessionOptions& options) {
  progress = {};
  auto session = create_authenticated_session(target, "SSH Upload", options);
  if (!session) return std::unexpected(session.error());
  const LocalSource source{local_path, shown_as};
  auto copied = mode == FileTransferMode::Sftp
                    ? copy_by_sftp(*session, source, remote_path, options.blocking_timeout, progress)
                    : copy_by_scp(*session, source, remote_path, options.blocking_timeout, progress);
  if (!copied) return std::unexpected(copied.error());
  return mode == FileTransferMode::Sftp ? FileTransferMode::Sftp : FileTransferMode::Scp;
}

Result<FileUploadResult> upload_file_via_ssh(const FileUploadRequest& request) {
  const SessionOptions options = upload_session_options(request.ssh_config.timeout);
  // The path is checked and used in one form: the trimmed one.
  auto remote_path = check_remote_path(request.remote_path);
  if (!remote_path) return std::unexpected(remote_path.error());
  if (auto local = files::path_argument(request.local_path, "Local path"); !local) {
    return std::unexpected(local.error());
  }

  const std::string& source = request.opened_as.empty() ? request.local_path : request.opened_as;
  std::error_code ec;
  const auto status = std::filesystem::status(source, ec);
  if (ec || !std::filesystem::exists(status))
    return fail(error_kind("localMetadataFailed"), {{"path", request.local_path}});
  if (!std::filesystem::is_regular_file(status))
    return fail(error_kind("localNotAFile"), {{"path", request.local_path}});
  const auto bytes = std::filesystem::file_size(source, ec);
  if (ec) return fail(error_kind("localMetadataFailed"), {{"path", request.local_path}});

  // On failure the result counts what the device acknowledged of the file left there: the one the last attempt
  // that began writing made (an SFTP attempt that never opened the file leaves the SCP attempt's).
  std::uint64_t acknowledged = 0;
  const auto attempt = [&](FileTransferMode mode) {
    CopyProgress progress;
    auto used =
        upload_file_with_mode(request.ssh_config, source, request.local_path, *remote_path, mode, progress, options);
    if (progress.began) acknowledged = progress.acknowledged;
    return used;
  };
  const auto transfer = [&]() -> Result<FileTransferMode> {
    if (request.transfer_mode != FileTransferMode::Auto) return attempt(request.transfer_mode);
    auto by_scp = attempt(FileTransferMode::Scp);
    if (by_scp) return by_scp;
    log::info("[SSH Upload]", "SCP 上传失败，尝试 SFTP: {}", by_scp.error().message);
    auto by_sftp = attempt(FileTransferMode::Sftp);
    if (by_sftp) return by_sftp;
    return fail(
        error_with_causes(error_kind("uploadBothFailed"), {}, {{"scp", by_scp.error()}, {"sftp", by_sftp.error()}}));
  };
  const auto started = std::chrono::steady_clock::now();
  const Result<FileTransferMode> used = transfer();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  FileUploadResult result;
  result.ip = request.ssh_config.ip;
  result.success = used.has_value();
  result.local_path = request.local_path;
  result.remote_path = *remote_path;
  result.transfer_mode = std::string(to_string(used ? *used : request.transfer_mode));
  result.bytes = used ? bytes : acknowledged;
  result.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (!used) result.error = used.error();
  result.timestamp = device_cli::result_timestamp();
  return result;
}

}  // namespace kalvenor::ssh_executor
