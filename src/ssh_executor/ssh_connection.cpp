#include "ssh_executor/ssh_connection.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/error_kinds.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace kalvenor::ssh_executor {

namespace {

using Clock = std::chrono::steady_clock;

void ensure_library_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

// Connects to every resolved address in turn until one answers; the whole attempt ends at the deadline.
// `refused` tells whether the last address answered with a refusal (nothing listens on the port).
int connect_with_timeout(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                         bool& refused) {
  refused = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  const auto deadline = Clock::now() + timeout;
  int connected = -1;
  for (addrinfo* a = found; a && connected < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    refused = rc != 0 && errno == ECONNREFUSED;
    if (rc != 0 && errno == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        rc = error == 0 ? 0 : -1;
        refused = error == ECONNREFUSED;
      }
    }
    if (rc == 0) {
      fcntl(fd, F_SETFL, flags);
      // The handshake and keystrokes are small packets answered by the peer: without this, Nagle holds each
      // one back until the previous is acknowledged (a delayed ACK costs about 40 ms).
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connected = fd;
    } else {
      ::close(fd);
    }
    if (Clock::now() >= deadline) break;
  }
  freeaddrinfo(found);
  return connected;
}

std::chrono::milliseconds time_left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// The handshake runs without blocking, waiting on the socket in between, so that it ends at the deadline even
// when the peer sends a byte now and then (a blocking time-out would start over with every byte).
bool handshake_by(LIBSSH2_SESSION* session, int fd, Clock::time_point deadline) {
  libssh2_session_set_blocking(session, 0);
  int rc = 0;
  while ((rc = libssh2_session_handshake(session, fd)) == LIBSSH2_ERROR_EAGAIN) {
    const auto left = time_left(deadline);
    if (left.count() == 0) break;
    const int directions = libssh2_session_block_directions(session);
    short events = 0;
    if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
    if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
    pollfd p{fd, events ? events : static_cast<short>(POLLIN), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
  libssh2_session_set_blocking(session, 1);
  return rc == 0;
}

// Keyboard-interactive login answers every prompt with the password (devices ask "Password:" this way).
void answer_with_password(const char*, int, const char*, int, int prompt_count, const LIBSSH2_USERAUTH_KBDINT_PROMPT*,
                          LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
  const auto* password = static_cast<const std::string*>(*abstract);
  for (int i = 0; i < prompt_count; ++i) {
    responses[i].text = static_cast<char*>(std::malloc(password->size() + 1));
    if (!responses[i].text) {
      responses[i].length = 0;
      continue;
    }
    std::memcpy(responses[i].text, password->data(), password->size());
    responses[i].text[password->size()] = '\0';
    responses[i].length = static_cast<unsigned int>(password->size());
  }
}

bool method_offered(const char* methods, std::string_view method) {
  if (!methods) return false;
  std::string_view list(methods);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(start, end - start) == method) return true;
    start = end + 1;
  }
  return false;
}

// --- host keys --------------------------------------------------------------------------------------------

std::mutex known_hosts_mutex;

struct HostKeyKind {
  int knownhost_bit;
  const char* name;
};

std::optional<HostKeyKind> host_key_kind(int type) {
  switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return HostKeyKind{LIBSSH2_KNOWNHOST_KEY_SSHRSA, "RSA"};
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return HostKeyKind{LIBSSH2_KNOWNHOST_KEY_SSHDSS, "DSA"};
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return HostKeyKind{LIBSSH2_KNOWNHOST_KEY_ECDSA_256, "ECDSA-256"};
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return HostKeyKind{LIBSSH2_KNOWNHOST_KEY_ECDSA_384, "ECDSA-384"};
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return HostKeyKind{LIBSSH2_KNOWNHOST_KEY_ECDSA_521, "ECDSA-521"};
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return HostKeyKind{LIBSSH2_KNOWNHOST_KEY_ED25519, "ED25519"};
    default:
      return std::nullopt;
  }
}

// "SHA256:" and the unpadded base64 of the key's SHA-256, as OpenSSH shows fingerprints.
std::string host_key_fingerprint(LIBSSH2_SESSION* session) {
  const char* hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (!hash) return "SHA256:?";
  std::string encoded = encoding::base64_encode(std::string_view(hash, 32));
  while (encoded.ends_with('=')) encoded.pop_back();
  return "SHA256:" + encoded;
}

// The name under which a host is recorded: "host" for port 22, "[host]:port" otherwise.
std::string known_host_name(const std::string& host, std::uint16_t port) {
  return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

struct KnownHosts {
  LIBSSH2_KNOWNHOSTS* handle;
  ~KnownHosts() {
    if (handle) libssh2_knownhost_free(handle);
  }
};

Result<void> write_known_hosts(LIBSSH2_KNOWNHOSTS* hosts, const std::filesystem::path& path) {
  std::string content;
  libssh2_knownhost* entry = nullptr;
  libssh2_knownhost* previous = nullptr;
  while (libssh2_knownhost_get(hosts, &entry, previous) == 0) {
    std::string line(8192, '\0');
    size_t length = 0;
    if (libssh2_knownhost_writeline(hosts, entry, line.data(), line.size(), &length, LIBSSH2_KNOWNHOST_FILE_OPENSSH) ==
        0) {
      content.append(line.data(), length);
    }
    previous = entry;
  }
  return files::write_file_atomic(path, content);
}

const char* host_key_algorithm(int knownhost_type) {
  switch (knownhost_type & LIBSSH2_KNOWNHOST_KEY_MASK) {
    case LIBSSH2_KNOWNHOST_KEY_ED25519:
      return "ssh-ed25519";
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_256:
      return "ecdsa-sha2-nistp256";
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_384:
      return "ecdsa-sha2-nistp384";
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_521:
      return "ecdsa-sha2-nistp521";
    case LIBSSH2_KNOWNHOST_KEY_SSHRSA:
      return "ssh-rsa";
    case LIBSSH2_KNOWNHOST_KEY_SSHDSS:
      return "ssh-dss";
    default:
      return nullptr;
  }
}

// Asks the server for the kind of host key recorded for it, so that a server holding several keys shows the
// one we know (the library's own preference could otherwise pick another kind and look like a changed key).
void prefer_recorded_host_key(LIBSSH2_SESSION* session, const std::string& host, std::uint16_t port) {
  auto path = known_hosts_path();
  std::error_code ec;
  if (!path || !std::filesystem::exists(*path, ec)) return;
  std::lock_guard lock(known_hosts_mutex);
  KnownHosts hosts{libssh2_knownhost_init(session)};
  if (!hosts.handle || libssh2_knownhost_readfile(hosts.handle, path->c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
    return;
  }
  const std::string name = known_host_name(host, port);
  std::string preferred;
  libssh2_knownhost* entry = nullptr;
  libssh2_knownhost* previous = nullptr;
  while (libssh2_knownhost_get(hosts.handle, &entry, previous) == 0) {
    const char* algorithm = host_key_algorithm(entry->typemask);
    if (entry->name && name == entry->name && algorithm)
      preferred += std::string(preferred.empty() ? "" : ",") + algorithm;
    previous = entry;
  }
  if (preferred.empty()) return;
  for (const char* algorithm :
       {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-ed25519", "ssh-rsa", "ssh-dss"}) {
    if (preferred.find(algorithm) == std::string::npos) preferred += std::string(",") + algorithm;
  }
  libssh2_session_method_pref(session, LIBSSH2_METHOD_HOSTKEY, preferred.c_str());
}

// Accepts a host key seen before for this host and port, records the first key seen, refuses a changed one.
Result<void> verify_host_key(LIBSSH2_SESSION* session, const std::string& host, std::uint16_t port) {
  size_t key_length = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(session, &key_length, &key_type);
  const auto kind = host_key_kind(key_type);
  if (!key || !kind) return fail(fmt::format("Host key of {}:{} could not be read", host, port));
  auto path = known_hosts_path();
  if (!path) return fail(path.error().message);

  std::lock_guard lock(known_hosts_mutex);
  KnownHosts hosts{libssh2_knownhost_init(session)};
  if (!hosts.handle) return fail(error_kind("sshSessionFailed"));
  std::error_code ec;
  if (std::filesystem::exists(*path, ec) &&
      libssh2_knownhost_readfile(hosts.handle, path->c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
    return fail(fmt::format("Known hosts file {} could not be read", path->string()));
  }
  const int type_mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | kind->knownhost_bit;
  const std::string fingerprint = host_key_fingerprint(session);
  const std::string name = known_host_name(host, port);
  const int check = libssh2_knownhost_checkp(hosts.handle, host.c_str(), port, key, key_length, type_mask, nullptr);
  bool recorded_other_key = check == LIBSSH2_KNOWNHOST_CHECK_MISMATCH;
  if (check == LIBSSH2_KNOWNHOST_CHECK_MATCH) return {};
  if (check == LIBSSH2_KNOWNHOST_CHECK_NOTFOUND) {
    // A key of another type recorded for this host counts as a change as well.
    libssh2_knownhost* entry = nullptr;
    libssh2_knownhost* previous = nullptr;
    while (libssh2_knownhost_get(hosts.handle, &entry, previous) == 0) {
      if (entry->name && name == entry->name) recorded_other_key = true;
      previous = entry;
    }
  } else if (!recorded_other_key) {
    return fail(fmt::format("Host key of {}:{} could not be checked", host, port));
  }
  if (recorded_other_key) {
    log::info("[SSH]", "主机密钥已变化，拒绝连接: {} {} {}", name, kind->name, fingerprint);
    return fail(error_kind("hostKeyChanged"), {{"address", host},
                                               {"port", std::to_string(port)},
                                               {"kind", kind->name},
                                               {"fingerprint", fingerprint},
                                               {"file", path->string()},
                                               {"name", name}});
  }
  const std::string comment = "kalvenor";
  if (libssh2_knownhost_addc(hosts.handle, name.c_str(), nullptr, key, key_length, comment.data(), comment.size(),
                             type_mask, nullptr) != 0) {
    return fail(fmt::format("Host key of {}:{} could not be recorded", host, port));
  }
  if (auto written = write_known_hosts(hosts.handle, *path); !written) {
    return fail(fmt::format("Host key of {}:{} could not be recorded: {}", host, port, written.error().message));
  }
  log::info("[SSH]", "首次连接，已记录主机密钥: {} {} {}", name, kind->name, fingerprint);
  return {};
}

}  // namespace

Result<std::filesystem::path> known_hosts_path() {
  auto dir = paths::data_dir();
  if (!dir) return fail(dir.error().message);
  return *dir / "known_hosts";
}

SshSession::SshSession(SshSession&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)), session_(std::exchange(other.session_, nullptr)) {}

SshSession& SshSession::operator=(SshSession&& other) noexcept {
  if (this != &other) {
    release();
    socket_ = std::exchange(other.socket_, -1);
    session_ = std::exchange(other.session_, nullptr);
  }
  return *this;
}

SshSession::~SshSession() { release(); }

void SshSession::release() {
  if (session_) {
    // A dead peer must not hold the job: the goodbye gets a short time-out.
    libssh2_session_set_timeout(session_, static_cast<long>(kGoodbyeTimeout.count()));
    libssh2_session_disconnect(session_, "Normal Shutdown");
    libssh2_session_free(session_);
    session_ = nullptr;
  }
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

std::string SshSession::last_error() const {
  if (!session_) return "no SSH session";
  char* message = nullptr;
  libssh2_session_last_error(session_, &message, nullptr, 0);
  return message ? std::string(message) : std::string("unknown SSH error");
}

void SshSession::set_blocking_timeout(std::chrono::milliseconds timeout) const {
  libssh2_session_set_timeout(session_, static_cast<long>(timeout.count()));
}

SessionOptions device_session_options(std::optional<std::uint64_t> timeout_seconds) {
  SessionOptions options;
  if (!timeout_seconds) return options;
  const std::chrono::seconds timeout(std::clamp<std::uint64_t>(*timeout_seconds, 1, kMaxDeviceTimeoutSeconds));
  options.connect_timeout = timeout;
  options.open_timeout = timeout;
  return options;
}

Result<SshSession> create_authenticated_session(const SshTarget& target, std::string_view label,
                                                const SessionOptions& options) {
  auto session = open_authenticated_session(target, label, options);
  if (!session) return fail(std::move(session.error().error));
  return std::move(*session);
}

std::expected<SshSession, SessionOpenError> open_authenticated_session(const SshTarget& target, std::string_view label,
                                                                       const SessionOptions& options) {
  auto failed_at = [](SessionStage stage, Error error) {
    return std::unexpected(SessionOpenError{stage, std::move(error)});
  };
  ensure_library_initialised();
  const std::uint16_t port = target.port_or_default();
  const std::string area = fmt::format("[{}]", label);
  log::info(area, "开始连接: {}:{}", target.ip, port);

  const auto open_deadline = Clock::now() + options.open_timeout;
  bool refused = false;
  const int fd =
      connect_with_timeout(target.ip, port, std::min(options.connect_timeout, options.open_timeout), refused);
  if (fd < 0) {
    return failed_at(SessionStage::Connect, make_error(refused ? error_kind("refused") : error_kind("unreachable"),
                                                       {{"address", target.ip}, {"port", std::to_string(port)}}));
  }
  log::info(area, "TCP 连接成功");

  // The password travels to the keyboard-interactive callback through the session's abstract pointer.
  crypto::SecretString password_holder(target.password.value_or(""));
  const std::string& password = password_holder.str();
  LIBSSH2_SESSION* raw = libssh2_session_init_ex(nullptr, nullptr, nullptr, const_cast<std::string*>(&password));
  if (!raw) {
    ::close(fd);
    return failed_at(SessionStage::CreateSession, make_error(error_kind("sshSessionFailed"), {}));
  }
  SshSession session(fd, raw);
  prefer_recorded_host_key(raw, target.ip, port);
  log::info(area, "开始 SSH 握手...");
  if (!handshake_by(raw, fd, open_deadline)) {
    return failed_at(SessionStage::Handshake, make_error(error_kind("sshHandshakeFailed"), {{"address", target.ip}}));
  }
  log::info(area, "SSH 握手成功");
  if (auto verified = verify_host_key(raw, target.ip, port); !verified) {
    return failed_at(SessionStage::HostKey, std::move(verified.error()));
  }
  session.set_blocking_timeout(options.blocking_timeout);

  const std::string auth_area = label == "SSH Session" ? "[SSH Session Auth]" : "[SSH Auth]";
  log::info(auth_area, "开始认证流程，目标: {}@{}", target.username, target.ip);
  const auto user_length = static_cast<unsigned int>(target.username.size());
  if (target.password) {
    log::info(auth_area, "使用密码认证，用户名: {}", target.username);
    const char* methods = libssh2_userauth_list(raw, target.username.c_str(), user_length);
    int rc = methods ? -1 : (libssh2_userauth_authenticated(raw) ? 0 : -1);
    if (rc != 0 && method_offered(methods, "password")) {
      rc = libssh2_userauth_password_ex(raw, target.username.c_str(), user_length, password.c_str(),
                                        static_cast<unsigned int>(password.size()), nullptr);
    }
    if (rc != 0 && method_offered(methods, "keyboard-interactive")) {
      rc = libssh2_userauth_keyboard_interactive_ex(raw, target.username.c_str(), user_length, answer_with_password);
    }
    if (rc != 0) {
      return failed_at(SessionStage::PasswordAuthentication,
                       make_error(error_kind("sshPasswordFailed"), {{"address", target.ip}}));
    }
  } else if (target.private_key) {
    log::info(auth_area, "使用私钥认证，用户名: {}", target.username);
    // The key is handed over in memory; it is never written to a file.
    const int rc = libssh2_userauth_publickey_frommemory(raw, target.username.c_str(), target.username.size(), nullptr,
                                                         0, target.private_key->data(), target.private_key->size(), "");
    if (rc != 0) {
      return failed_at(SessionStage::PrivateKeyAuthentication,
                       make_error(error_kind("sshPrivateKeyFailed"), {{"address", target.ip}}));
    }
  } else {
    return failed_at(SessionStage::NoAuthenticationMethod, make_error(error_kind("sshNoAuthentication"), {}));
  }
  if (!libssh2_userauth_authenticated(raw)) {
    return failed_at(SessionStage::NotAuthenticated,
                     make_error(error_kind("sshAuthenticationFailed"), {{"address", target.ip}}));
  }
  *libssh2_session_abstract(raw) = nullptr;
  return session;
}

}  // namespace kalvenor::ssh_executor
