#include "telnet_session/tcp_stream.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "platform/kinded_lines.hpp"

namespace kalvenor::telnet_session {
namespace {

std::string system_text(int error) { return std::strerror(error); }

// A connection that could not be made or used, by what the system answered.
std::unexpected<Error> connection_failure(int error) {
  if (error == ECONNREFUSED) return fail(error_kind("connectionRefused"));
  if (error == ETIMEDOUT) return fail(error_kind("connectionTimedOut"));
  return fail(error_with_cause(error_kind("connectionFailed"), {}, "reason", files::system_failure(error)));
}

timeval to_timeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return tv;
}

}  // namespace

Result<TcpStream> TcpStream::connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return connection_failure(errno);
  TcpStream stream(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return connection_failure(errno);
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return connection_failure(errno);
    if (ready == 0) return connection_failure(ETIMEDOUT);
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return connection_failure(errno);
    if (error != 0) return connection_failure(error);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return connection_failure(errno);
  // Keystrokes are tiny writes: send them at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return stream;
}

TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
  auto tv = to_timeval(timeout);
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

bool TcpStream::set_write_timeout(std::chrono::milliseconds timeout) {
  auto tv = to_timeval(timeout);
  return ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

ReadOutcome TcpStream::read(std::span<std::uint8_t> buffer) { return receive(buffer, 0); }

ReadOutcome TcpStream::read_arrived(std::span<std::uint8_t> buffer) { return receive(buffer, MSG_DONTWAIT); }

ReadOutcome TcpStream::receive(std::span<std::uint8_t> buffer, int flags) {
  // Acknowledge what is read at once. A device that leaves Nagle's algorithm on holds each small write (the rest
  // of a line after its echo, the prompt after the output) until its last one is acknowledged, and a delayed
  // acknowledgement costs up to 40 ms a time. The kernel drops back to delaying, so this is renewed per read.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
  while (true) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), flags);
    if (n > 0) return {ReadStatus::Data, static_cast<std::size_t>(n), {}};
    if (n == 0) return {ReadStatus::Closed, 0, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) return {ReadStatus::TimedOut, 0, {}};
    // A reset is the device hanging up too, only abruptly.
    if (errno == ECONNRESET) return {ReadStatus::Closed, 0, {}};
    const int error = errno;
    return {ReadStatus::Failed, 0, system_text(error), error};
  }
}

bool TcpStream::wait_readable(std::chrono::milliseconds timeout) {
  pollfd waiting{fd_, POLLIN, 0};
  return ::poll(&waiting, 1, static_cast<int>(timeout.count())) > 0;
}

Result<void> TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return connection_failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void TcpStream::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace kalvenor::telnet_session
