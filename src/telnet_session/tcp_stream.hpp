// A blocking TCP client socket with read and write time-outs, as the Telnet job and terminal use it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/socket_address.hpp"

namespace kalvenor::telnet_session {

using net::parse_socket_address;
using net::SocketAddress;

// Closed: the device ended the connection, in order or by a reset.
enum class ReadStatus { Data, TimedOut, Closed, Failed };

struct ReadOutcome {
  ReadStatus status = ReadStatus::TimedOut;
  std::size_t size = 0;
  std::string error;     // the system's text, for Failed (for the log)
  int error_number = 0;  // the system's errno, for Failed
};

class TcpStream {
 public:
  // Connects within `timeout`; the error is the system's text.
  static Result<TcpStream> connect(const SocketAddress& address, std::chrono::milliseconds timeout);

  TcpStream() = default;
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  bool set_read_timeout(std::chrono::milliseconds timeout);
  bool set_write_timeout(std::chrono::milliseconds timeout);

  // One read of up to buffer.size() bytes; waits at most the read time-out.
  ReadOutcome read(std::span<std::uint8_t> buffer);
  // Reads only what has already arrived, without waiting: TimedOut when nothing has.
  ReadOutcome read_arrived(std::span<std::uint8_t> buffer);
  // Waits at most `timeout` for bytes (or the end) to arrive; false when nothing did.
  bool wait_readable(std::chrono::milliseconds timeout);
  // Writes every byte (bounded by the write time-out); the error is the system's text.
  Result<void> write_all(std::string_view bytes);
  // Ends both directions at once: a read blocked in another thread returns, later writes fail. The descriptor
  // itself is released only by the destructor, so a concurrent read never sees a reused descriptor.
  void shutdown();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  explicit TcpStream(int fd) : fd_(fd) {}
  ReadOutcome receive(std::span<std::uint8_t> buffer, int flags);
  int fd_ = -1;
};

}  // namespace kalvenor::telnet_session
