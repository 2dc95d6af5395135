#include "ssh_executor/file_upload.hpp"

#include <fcntl.h>
#include <libssh2_sftp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "device_cli/command_result.hpp"
#include "platform/record_reader.hpp"
#include "device_cli/terminal_text.hpp"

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
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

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
  LIBSSH2_SFTP* handle;
  ~SftpSession() {
    if (handle) libssh2_sftp_shutdown(handle);
  }
};

struct SftpFile {
  LIBSSH2_SFTP_HANDLE* handle;
  ~SftpFile() {
    if (handle) libssh2_sftp_close_handle(handle);
  }
  // Closing is where the server reports a write it could not finish.
  bool close() { return libssh2_sftp_close_handle(std::exchange(handle, nullptr)) == 0; }
};

struct Channel {
  LIBSSH2_CHANNEL* handle;
  ~Channel() {
    if (handle) libssh2_channel_free(handle);
  }
};

// The failure of a copy that had begun: why it stopped, how far the device had acknowledged it, and that the
// file on the device is incomplete.
std::string interrupted(const std::string& remote_path, std::string_view cause, std::uint64_t acknowledged,
                        std::uint64_t total) {
  return fmt::format(
      "Failed to copy file to remote path: {} ({}; the device had acknowledged {} of {} bytes, and a partial file "
      "is left there)",
      remote_path, cause, acknowledged, total);
}

// Why a library call on the transfer failed, in the transfer's words.
std::string transfer_cause(const SshSession& session, long code, std::chrono::milliseconds stall_limit) {
  switch (code) {
    case LIBSSH2_ERROR_TIMEOUT:
    case LIBSSH2_ERROR_EAGAIN:
      return fmt::format("the device took no data for {} s",
                         std::chrono::duration_cast<std::chrono::seconds>(stall_limit).count());
    case LIBSSH2_ERROR_CHANNEL_CLOSED:
    case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_SOCKET_SEND:
      return "the device closed the connection";
    default:
      return session.last_error();
  }
}

std::string_view sftp_status_name(unsigned long status) {
  switch (status) {
    case LIBSSH2_FX_NO_SUCH_FILE:
      return "no such file";
    case LIBSSH2_FX_PERMISSION_DENIED:
      return "permission denied";
    case LIBSSH2_FX_FAILURE:
      return "failure";
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM:
      return "no space on the file system";
    case LIBSSH2_FX_QUOTA_EXCEEDED:
      return "quota exceeded";
    case LIBSSH2_FX_WRITE_PROTECT:
      return "write protected";
    default:
      return "error";
  }
}

Result<void> copy_by_sftp(const SshSession& session, const std::string& local_path, const std::string& remote_path,
                          std::chrono::milliseconds stall_limit) {
  SftpSession sftp{libssh2_sftp_init(session.get())};
  if (!sftp.handle) return fail("Failed to create SFTP session");
  LocalFile local(local_path);
  if (!local.is_open()) return fail(fmt::format("Failed to open local file: {}", local_path));
  struct stat info {};
  if (::fstat(local.fd(), &info) != 0) return fail(fmt::format("Failed to read local file metadata: {}", local_path));
  const auto total = static_cast<std::uint64_t>(info.st_size);
  SftpFile remote{libssh2_sftp_open_ex(sftp.handle, remote_path.data(), static_cast<unsigned int>(remote_path.size()),
                                       LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, kRemoteFileMode,
                                       LIBSSH2_SFTP_OPENFILE)};
  if (!remote.handle) return fail(fmt::format("Failed to create remote SFTP file: {}", remote_path));

  // Each write answers only once the server has acknowledged it.
  std::uint64_t acknowledged = 0;
  const auto broke = [&](long code) {
    const std::string cause =
        code == LIBSSH2_ERROR_SFTP_PROTOCOL
            ? fmt::format("the device answered \"{}\" (SFTP status {})",
                          sftp_status_name(libssh2_sftp_last_error(sftp.handle)), libssh2_sftp_last_error(sftp.handle))
            : transfer_cause(session, code, stall_limit);
    // Closing the handle and the subsystem must not wait for a device that stopped answering.
    session.set_blocking_timeout(kGoodbyeTimeout);
    return fail(interrupted(remote_path, cause, acknowledged, total));
  };
  std::vector<char> buffer(kChunkSize);
  for (;;) {
    const ssize_t got = local.read(buffer);
    if (got < 0) return fail(fmt::format("Failed to copy file to remote path: {}", remote_path));
    if (got == 0) break;
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t n = libssh2_sftp_write(remote.handle, buffer.data() + sent, static_cast<size_t>(got - sent));
      if (n < 0) return broke(n);
      if (n == 0) return broke(LIBSSH2_ERROR_TIMEOUT);
      sent += n;
      acknowledged += static_cast<std::uint64_t>(n);
    }
  }
  // The device holds the bytes sent, or the copy failed.
  LIBSSH2_SFTP_ATTRIBUTES held{};
  if (const int rc = libssh2_sftp_fstat_ex(remote.handle, &held, 0); rc != 0) return broke(rc);
  if ((held.flags & LIBSSH2_SFTP_ATTR_SIZE) && held.filesize != total) {
    return fail(interrupted(remote_path, fmt::format("the device holds {} bytes", held.filesize), acknowledged, total));
  }
  if (!remote.close()) return broke(libssh2_session_last_errno(session.get()));
  return {};
}

// The SCP sink's verdict on a file: one status byte (0 done, 1 warning, 2 error), after a refusal a line of
// text. Answers the device's text, empty when it took the file; an error code when no verdict came.
std::expected<std::string, long> scp_verdict(LIBSSH2_CHANNEL* channel) {
  constexpr std::size_t kMaxVerdictText = 1024;
  char status = 0;
  const ssize_t n = libssh2_channel_read(channel, &status, 1);
  if (n == 0) return std::unexpected(LIBSSH2_ERROR_CHANNEL_CLOSED);
  if (n < 0) return std::unexpected(static_cast<long>(n));
  if (status == 0) return std::string();
  std::string text;
  for (char c = 0; text.size() < kMaxVerdictText && libssh2_channel_read(channel, &c, 1) == 1 && c != '\n';) {
    text += c;
  }
  return text.empty() ? fmt::format("status {}", static_cast<int>(status)) : std::string(device_cli::trim(text));
}

Result<void> copy_by_scp(const SshSession& session, const std::string& local_path, const std::string& remote_path,
                         std::chrono::milliseconds stall_limit) {
  LocalFile local(local_path);
  if (!local.is_open()) return fail(fmt::format("Failed to open local file: {}", local_path));
  struct stat info {};
  if (::fstat(local.fd(), &info) != 0) return fail(fmt::format("Failed to read local file metadata: {}", local_path));
  const auto size = static_cast<libssh2_int64_t>(info.st_size);
  // The library quotes the path for the remote shell that starts "scp -t".
  Channel channel{
      libssh2_scp_send64(session.get(), remote_path.c_str(), static_cast<int>(kRemoteFileMode), size, 0, 0)};
  if (!channel.handle) return fail(fmt::format("Failed to open remote SCP target: {}", remote_path));

  // The device acknowledges data by widening the channel's window again: what was sent less what the window
  // still owes.
  std::uint64_t sent = 0;
  const auto acknowledged = [&] {
    unsigned long initial = 0;
    const unsigned long window = libssh2_channel_window_write_ex(channel.handle, &initial);
    const std::uint64_t owed = initial > window ? initial - window : 0;
    return sent > owed ? sent - owed : 0;
  };
  const auto refused = [&](const std::string& cause) {
    session.set_blocking_timeout(kGoodbyeTimeout);
    return fail(fmt::format("Failed to copy file to remote path: {} ({}; the file left there is incomplete)",
                            remote_path, cause));
  };
  const auto answered = [&](const std::string& answer) {
    return refused(fmt::format("the device answered \"{}\"", answer));
  };
  const auto broke = [&](long code) {
    const auto total = static_cast<std::uint64_t>(size);
    const std::uint64_t taken = acknowledged();
    session.set_blocking_timeout(kGoodbyeTimeout);
    return fail(interrupted(remote_path, transfer_cause(session, code, stall_limit), taken, total));
  };
  // A device that gives up early says why before it closes the channel.
  const auto stopped_early = [&] {
    auto verdict = scp_verdict(channel.handle);
    if (verdict && !verdict->empty()) return answered(*verdict);
    return broke(LIBSSH2_ERROR_CHANNEL_CLOSED);
  };

  // SCP announced `size` bytes: exactly that many go out, even if the file changes meanwhile.
  std::vector<char> buffer(kChunkSize);
  libssh2_int64_t left = size;
  while (left > 0) {
    const ssize_t got = local.read(buffer);
    if (got <= 0) return fail(fmt::format("Failed to copy file to remote path: {}", remote_path));
    const auto usable = static_cast<ssize_t>(std::min<libssh2_int64_t>(got, left));
    for (ssize_t done = 0; done < usable;) {
      if (libssh2_channel_eof(channel.handle) || libssh2_poll_channel_read(channel.handle, 0)) return stopped_early();
      const ssize_t n = libssh2_channel_write(channel.handle, buffer.data() + done, static_cast<size_t>(usable - done));
      if (n < 0) return broke(n);
      if (n == 0) return broke(LIBSSH2_ERROR_TIMEOUT);
      done += n;
      sent += static_cast<std::uint64_t>(n);
    }
    left -= usable;
  }
  // The end of the data, then the device's verdict: a full disk or a refused write is reported only there.
  if (const ssize_t n = libssh2_channel_write(channel.handle, "", 1); n != 1)
    return broke(n < 0 ? n : LIBSSH2_ERROR_TIMEOUT);
  auto verdict = scp_verdict(channel.handle);
  if (!verdict) return broke(verdict.error());
  if (!verdict->empty()) return answered(*verdict);
  if (libssh2_channel_send_eof(channel.handle) != 0 || libssh2_channel_wait_eof(channel.handle) != 0 ||
      libssh2_channel_close(channel.handle) != 0 || libssh2_channel_wait_closed(channel.handle) != 0) {
    return fail(session.last_error());
  }
  if (const int status = libssh2_channel_get_exit_status(channel.handle); status != 0) {
    return refused(fmt::format("the device's scp ended with status {}", status));
  }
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
  j["error"] = result.error;
  j["timestamp"] = result.timestamp;
}

Result<std::string> check_remote_path(std::string_view remote_path) {
  const std::string_view path = device_cli::trim(remote_path);
  if (path.empty()) return fail("Remote path cannot be empty");
  if (path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return fail("Remote path contains invalid characters");
  }
  if (path.ends_with('/') || path.ends_with('\\')) return fail("Remote path must include a file name");
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return fail("Remote path must include a valid file name");
  }
  return std::string(path);
}

SessionOptions upload_session_options(std::optional<std::uint64_t> timeout_seconds) {
  SessionOptions options = device_session_options(timeout_seconds);
  if (timeout_seconds) options.blocking_timeout = options.open_timeout;
  return options;
}

Result<FileTransferMode> upload_file_with_mode(const SshFileTransferConfig& target, const std::string& local_path,
                                               const std::string& remote_path, FileTransferMode mode,
                                               const SessionOptions& options) {
  auto session = create_authenticated_session(target, "SSH Upload", options);
  if (!session) return std::unexpected(session.error());
  auto copied = mode == FileTransferMode::Sftp
                    ? copy_by_sftp(*session, local_path, remote_path, options.blocking_timeout)
                    : copy_by_scp(*session, local_path, remote_path, options.blocking_timeout);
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

  std::error_code ec;
  const auto status = std::filesystem::status(request.local_path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return fail(fmt::format("Failed to read local file metadata: {}", request.local_path));
  }
  if (!std::filesystem::is_regular_file(status)) {
    return fail(fmt::format("Local path is not a file: {}", request.local_path));
  }
  const auto bytes = std::filesystem::file_size(request.local_path, ec);
  if (ec) return fail(fmt::format("Failed to read local file metadata: {}", request.local_path));

  const auto attempt = [&](FileTransferMode mode) {
    return upload_file_with_mode(request.ssh_config, request.local_path, *remote_path, mode, options);
  };
  const auto transfer = [&]() -> Result<FileTransferMode> {
    if (request.transfer_mode != FileTransferMode::Auto) return attempt(request.transfer_mode);
    auto by_scp = attempt(FileTransferMode::Scp);
    if (by_scp) return by_scp;
    log::info("[SSH Upload]", "SCP 上传失败，尝试 SFTP: {}", by_scp.error().message);
    auto by_sftp = attempt(FileTransferMode::Sftp);
    if (by_sftp) return by_sftp;
    return fail(fmt::format("SCP failed: {}; SFTP failed: {}", by_scp.error().message, by_sftp.error().message));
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
  result.bytes = bytes;
  result.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (!used) result.error = used.error().message;
  result.timestamp = device_cli::result_timestamp();
  return result;
}

}  // namespace kalvenor::ssh_executor
