// An SSH channel as a DeviceStream: reads wait at most the stream's read time-out.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <utility>

#include "device_cli/shell_reader.hpp"
#include "ssh_executor/ssh_connection.hpp"

namespace kalvenor::ssh_executor {

// Owns a channel of a session; freeing it never outlives the session.
class SshChannel {
 public:
  explicit SshChannel(ssh_channel channel = nullptr) : channel_(channel) {}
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
  ssh_channel get() const { return channel_; }
  explicit operator bool() const { return channel_ != nullptr; }
  void reset() {
    if (channel_) ssh_channel_free(channel_);
    channel_ = nullptr;
  }

 private:
  ssh_channel channel_;
};

// A new session channel of `session`, opened; empty when that failed.
inline SshChannel open_session_channel(const SshSession& session) {
  SshChannel channel(ssh_channel_new(session.get()));
  if (channel && ssh_channel_open_session(channel.get()) != SSH_OK) channel.reset();
  return channel;
}

class SshChannelStream final : public device_cli::DeviceStream {
 public:
  SshChannelStream(const SshSession& session, ssh_channel channel, std::chrono::milliseconds read_timeout)
      : session_(session), channel_(channel), read_timeout_(read_timeout) {}

  device_cli::StreamRead read(char* buffer, std::size_t capacity) override {
    return result_of(ssh_channel_read_timeout(channel_, buffer, static_cast<uint32_t>(capacity), 0,
                                              static_cast<int>(read_timeout_.count())));
  }

  device_cli::StreamRead read_arrived(char* buffer, std::size_t capacity) override {
    return result_of(ssh_channel_read_nonblocking(channel_, buffer, static_cast<uint32_t>(capacity), 0));
  }

  bool wait_readable(std::chrono::milliseconds timeout) override {
    return ssh_channel_poll_timeout(channel_, static_cast<int>(timeout.count()), 0) != 0;
  }

  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const int n = ssh_channel_write(channel_, bytes.data(), static_cast<uint32_t>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  device_cli::StreamRead result_of(int n) const {
    if (n > 0) return {device_cli::StreamRead::Kind::Data, static_cast<std::size_t>(n), {}};
    if (n == 0 || n == SSH_AGAIN) {
      return ssh_channel_is_eof(channel_) ? device_cli::StreamRead{device_cli::StreamRead::Kind::End, 0, {}}
                                          : device_cli::StreamRead{device_cli::StreamRead::Kind::Timeout, 0, {}};
    }
    // A dropped connection ends the session as a close does: said as a close, not as a failed read.
    if (n == SSH_EOF || !ssh_is_connected(session_.get())) return {device_cli::StreamRead::Kind::End, 0, {}};
    return {device_cli::StreamRead::Kind::Error, 0, session_.failure("shell read")};
  }

  const SshSession& session_;
  ssh_channel channel_;
  std::chrono::milliseconds read_timeout_;
};

}  // namespace kalvenor::ssh_executor
