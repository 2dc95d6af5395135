// An SSH channel as a DeviceStream: reads wait at most the session's blocking time-out.
#pragma once

#include <libssh2.h>
#include <poll.h>

#include "device_cli/shell_reader.hpp"
#include "ssh_executor/ssh_connection.hpp"

namespace kalvenor::ssh_executor {

// Owns a channel of a session; freeing it never outlives the session.
class SshChannel {
 public:
  explicit SshChannel(LIBSSH2_CHANNEL* channel = nullptr) : channel_(channel) {}
  SshChannel(SshChannel&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}
  SshChannel& operator=(SshChannel&& other) noexcept {
    if (this != &other) {
      reset();
      channel_ = std::exchange(other.channel_, nullptr);
    }
    return *this;
  }
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;
  ~SshChannel() { reset(); }
  LIBSSH2_CHANNEL* get() const { return channel_; }
  explicit operator bool() const { return channel_ != nullptr; }
  void reset() {
    if (channel_) libssh2_channel_free(channel_);
    channel_ = nullptr;
  }

 private:
  LIBSSH2_CHANNEL* channel_;
};

class SshChannelStream final : public device_cli::DeviceStream {
 public:
  SshChannelStream(const SshSession& session, LIBSSH2_CHANNEL* channel) : session_(session), channel_(channel) {}

  device_cli::StreamRead read(char* buffer, std::size_t capacity) override {
    return result_of(libssh2_channel_read(channel_, buffer, capacity));
  }

  device_cli::StreamRead read_arrived(char* buffer, std::size_t capacity) override {
    libssh2_session_set_blocking(session_.get(), 0);
    const ssize_t n = libssh2_channel_read(channel_, buffer, capacity);
    libssh2_session_set_blocking(session_.get(), 1);
    return result_of(n);
  }

  bool wait_readable(std::chrono::milliseconds timeout) override {
    // What libssh2 has already taken off the socket is readable without the socket saying so.
    if (libssh2_poll_channel_read(channel_, 0) != 0 || libssh2_channel_eof(channel_) != 0) return true;
    // A read that timed out may have left an outgoing packet (a window adjustment) waiting for the socket.
    short events = POLLIN;
    if (libssh2_session_block_directions(session_.get()) & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
    pollfd waiting{session_.socket(), events, 0};
    return ::poll(&waiting, 1, static_cast<int>(timeout.count())) > 0;
  }

  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = libssh2_channel_write(channel_, bytes.data(), bytes.size());
      if (n < 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  device_cli::StreamRead result_of(ssize_t n) const {
    if (n > 0) return {device_cli::StreamRead::Kind::Data, static_cast<std::size_t>(n), {}};
    if (n == 0) {
      return libssh2_channel_eof(channel_) ? device_cli::StreamRead{device_cli::StreamRead::Kind::End, 0, {}}
                                           : device_cli::StreamRead{device_cli::StreamRead::Kind::Timeout, 0, {}};
    }
    if (n == LIBSSH2_ERROR_TIMEOUT || n == LIBSSH2_ERROR_EAGAIN) return {device_cli::StreamRead::Kind::Timeout, 0, {}};
    return {device_cli::StreamRead::Kind::Error, 0, session_.last_error()};
  }

  const SshSession& session_;
  LIBSSH2_CHANNEL* channel_;
};

}  // namespace kalvenor::ssh_executor
