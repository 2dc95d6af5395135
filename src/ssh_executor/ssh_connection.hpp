// Opening an authenticated SSH session: TCP connect and handshake with time-outs, the host key checked against
// the known-hosts store, then password (or keyboard-interactive), or a private key held only in memory. Used by
// command jobs, uploads and terminals.
#pragma once

#include <libssh/libssh.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/host_lookup.hpp"
#include "platform/result.hpp"
#include "ssh_executor/request_records.hpp"

namespace kalvenor::ssh_executor {

struct SessionOptions {
  // Connecting gives up after connect_timeout; connecting and the SSH handshake together after open_timeout, so
  // a host that accepts and never speaks costs at most open_timeout.
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds open_timeout{30000};
  // Blocking time-out of the authenticated session.
  std::chrono::milliseconds blocking_timeout{60000};
  // Whose places of host name lookups the connect takes: the sessions of one batch share one operation's.
  net::LookupCaller lookups;
};

// How long the goodbye of a session (and the closing steps after a failed transfer) may wait for the peer.
inline constexpr std::chrono::milliseconds kGoodbyeTimeout{2000};

// The longest time-out a device may set for opening its session, in seconds.
inline constexpr std::uint64_t kMaxDeviceTimeoutSeconds = 300;

// The options of a device job: the device's own time-out (seconds, at least 1, at most 300) bounds connecting
// and the handshake together; without one, the defaults hold.
SessionOptions device_session_options(std::optional<std::uint64_t> timeout_seconds);

// One TCP connection and the SSH session on it; both are released together. The library is not thread-safe per
// session: one thread at a time calls it on a session.
class SshSession {
 public:
  SshSession() = default;
  // `socket` is the connection the session runs on: closed with the session, since the library leaves a socket it
  // was handed open.
  SshSession(::ssh_session session, int socket);
  SshSession(SshSession&& other) noexcept;
  SshSession& operator=(SshSession&& other) noexcept;
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;
  ~SshSession();

  ::ssh_session get() const { return session_; }
  int socket() const { return session_ ? ssh_get_fd(session_) : -1; }
  // Why the library's last call on the session failed, as a cause a person reads: the peer's close, the socket's
  // error by its kind, or the library's error code. The library's own words go to the log, after `doing`.
  Error failure(std::string_view doing) const;
  // Blocking calls on the session give up with a time-out after this long.
  void set_blocking_timeout(std::chrono::milliseconds timeout) const;

 private:
  void release();
  ::ssh_session session_ = nullptr;
  int socket_ = -1;
  // Tells the socket from another file that got its number after it was closed.
  std::pair<dev_t, ino_t> socket_identity_{};
};

// `label` names the caller in diagnostic lines ("SSH", "SSH Upload", "SSH Session").
Result<SshSession> create_authenticated_session(const SshTarget& target, std::string_view label,
                                                const SessionOptions& options = {});

// The step at which opening a session failed, for callers that word each failure themselves.
enum class SessionStage {
  Connect,
  CreateSession,
  Handshake,
  HostKey,
  PasswordAuthentication,
  PrivateKeyAuthentication,
  NoAuthenticationMethod,
};

struct SessionOpenError {
  SessionStage stage;
  Error error;  // what create_authenticated_session answers
};

// create_authenticated_session, telling at which step it failed.
std::expected<SshSession, SessionOpenError> open_authenticated_session(const SshTarget& target, std::string_view label,
                                                                       const SessionOptions& options = {});

// The known-hosts store in the application data directory (OpenSSH format).
Result<std::filesystem::path> known_hosts_path();

}  // namespace kalvenor::ssh_executor
