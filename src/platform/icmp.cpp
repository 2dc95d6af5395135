#include "platform/icmp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <span>

#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "platform/in_flight_slots.hpp"
#include "platform/kinded_lines.hpp"

namespace kalvenor::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kEchoRequest4 = 8;
constexpr std::uint8_t kEchoReply4 = 0;
constexpr std::uint8_t kEchoRequest6 = 128;
constexpr std::uint8_t kEchoReply6 = 129;
constexpr std::size_t kEchoHeader = 8;
constexpr std::size_t kIpv6Header = 40;

struct Opened {
  int fd = -1;
  IcmpSocketKind kind = IcmpSocketKind::Datagram;
  std::string error;
  int error_number = 0;
};

// Sending or receiving failed with the system's `error`: the log's words beside the kinded reason.
EchoResult failed(const ErrorKind& kind, std::string_view act, int error) {
  return {EchoOutcome::Failed,
          {},
          fmt::format("{} failed: {}", act, std::strerror(error)),
          error,
          error_with_cause(kind, {}, "reason", files::system_failure(error))};
}

Opened open_icmp_socket(bool ipv6) {
  const int family = ipv6 ? AF_INET6 : AF_INET;
  const int protocol = ipv6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd >= 0) return {fd, IcmpSocketKind::Datagram, {}};
  const std::string datagram_error = std::strerror(errno);
  fd = ::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd >= 0) return {fd, IcmpSocketKind::Raw, {}};
  const int raw_error = errno;
  return {-1, IcmpSocketKind::Raw,
          fmt::format("ICMP socket refused: datagram: {}; raw: {}", datagram_error, std::strerror(raw_error)),
          raw_error};
}

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint16_t checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += read16(bytes, i);
  if (bytes.size() % 2) sum += static_cast<std::uint32_t>(bytes.back() << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

bool same_address(const boost::asio::ip::address& target, const sockaddr_storage& from) {
  if (target.is_v4() && from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    return target.to_v4().to_bytes() == std::bit_cast<std::array<unsigned char, 4>>(a.sin_addr.s_addr);
  }
  if (target.is_v6() && from.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    return target.to_v6().to_bytes() == std::bit_cast<std::array<unsigned char, 16>>(a.sin6_addr);
  }
  return false;
}

std::string icmp_error_text(bool ipv6, std::uint8_t type, std::uint8_t code) {
  return fmt::format("answered, not an echo reply: ICMP{} type {} code {}", ipv6 ? "v6" : "", type, code);
}

class EchoOperation : public std::enable_shared_from_this<EchoOperation> {
 public:
  EchoOperation(boost::asio::io_context& io, const boost::asio::ip::address& target, std::uint16_t identifier,
                std::uint16_t sequence, std::function<void(EchoResult)> done, InFlightSlots& slots)
      : slots_(slots),
        strand_(boost::asio::make_strand(io)),
        descriptor_(strand_),
        timer_(strand_),
        target_(target),
        ipv6_(target.is_v6()),
        identifier_(identifier),
        sequence_(sequence),
        done_(std::move(done)) {}

  boost::asio::strand<boost::asio::io_context::executor_type> strand_executor() const { return strand_; }

  // Holding a place of the slots.
  void start(std::chrono::nanoseconds timeout) {
    holds_place_ = true;
    Opened opened = open_icmp_socket(ipv6_);
    if (opened.fd < 0) {
      return finish({EchoOutcome::NoSocket,
                     {},
                     std::move(opened.error),
                     opened.error_number,
                     no_socket_reason(opened.error_number)});
    }
    kind_ = opened.kind;
    descriptor_.assign(opened.fd);
    if (kind_ == IcmpSocketKind::Datagram) {
      // ICMP errors come back as socket errors and on the error queue instead of being dropped.
      const int yes = 1;
      if (ipv6_) {
        ::setsockopt(opened.fd, IPPROTO_IPV6, IPV6_RECVERR, &yes, sizeof yes);
      } else {
        ::setsockopt(opened.fd, IPPROTO_IP, IP_RECVERR, &yes, sizeof yes);
      }
    }
    if (const int error = send(); error != 0) return finish(failed(error_kind("icmp.sendFailed"), "send", error));
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->finish({EchoOutcome::TimedOut, {}, "timed out"});
    });
    wait();
  }

  // No place came free within `waited`: the echo ends unsent, having held neither a place nor a socket.
  void give_up(std::chrono::nanoseconds waited) {
    finish({EchoOutcome::NoPlace,
            {},
            fmt::format("no free place among the echoes under way within {} ms; nothing was sent",
                        std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())});
  }

 private:
  // The system's errno when sending failed, else 0.
  int send() {
    std::array<std::uint8_t, kEchoHeader> packet{};
    packet[0] = ipv6_ ? kEchoRequest6 : kEchoRequest4;
    packet[4] = static_cast<std::uint8_t>(identifier_ >> 8);
    packet[5] = static_cast<std::uint8_t>(identifier_);
    packet[6] = static_cast<std::uint8_t>(sequence_ >> 8);
    packet[7] = static_cast<std::uint8_t>(sequence_);
    // The kernel fills the ICMPv6 checksum and that of a datagram socket; a raw IPv4 socket needs ours.
    const std::uint16_t sum = checksum(packet);
    packet[2] = static_cast<std::uint8_t>(sum >> 8);
    packet[3] = static_cast<std::uint8_t>(sum);

    sockaddr_storage to{};
    socklen_t to_length = 0;
    if (ipv6_) {
      auto& a = reinterpret_cast<sockaddr_in6&>(to);
      a.sin6_family = AF_INET6;
      const auto bytes = target_.to_v6().to_bytes();
      std::memcpy(&a.sin6_addr, bytes.data(), bytes.size());
      a.sin6_scope_id = target_.to_v6().scope_id();
      to_length = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(to);
      a.sin_family = AF_INET;
      const auto bytes = target_.to_v4().to_bytes();
      std::memcpy(&a.sin_addr, bytes.data(), bytes.size());
      to_length = sizeof a;
    }
    sent_at_ = Clock::now();
    if (::sendto(descriptor_.native_handle(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 to_length) < 0) {
      return errno;
    }
    if (kind_ == IcmpSocketKind::Datagram) {
      // A datagram socket's echoes carry its local port as identifier, whatever the request said.
      sockaddr_storage local{};
      socklen_t length = sizeof local;
      if (::getsockname(descriptor_.native_handle(), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        identifier_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                  : reinterpret_cast<sockaddr_in&>(local).sin_port);
      }
    }
    return {};
  }

  void wait() {
    descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                             if (self->finished_ || ec == boost::asio::error::operation_aborted) return;
                             self->drain();
                             if (!self->finished_) self->wait();
                           });
  }

  // Reads every datagram waiting; finishes on the first that decides.
  void drain() {
    const int fd = descriptor_.native_handle();
    for (int i = 0; i < 64 && !finished_; ++i) {
      std::array<std::uint8_t, 1500> buffer{};
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      const ssize_t n =
          ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      const auto received_at = Clock::now();
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          read_error_queue();
          return;
        }
        const int error = errno;
        if (!read_error_queue()) finish(failed(error_kind("icmp.receiveFailed"), "receive", error));
        return;
      }
      examine(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), from, received_at);
    }
  }

  // A datagram socket hands ICMP errors for its requests to the error queue. True when one decided.
  bool read_error_queue() {
    if (kind_ != IcmpSocketKind::Datagram) return false;
    std::array<std::uint8_t, 256> data{};
    std::array<char, 512> control{};
    iovec io{data.data(), data.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    if (::recvmsg(descriptor_.native_handle(), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
      const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err error{};
      std::memcpy(&error, CMSG_DATA(c), sizeof error);
      if (error.ee_origin == SO_EE_ORIGIN_ICMP || error.ee_origin == SO_EE_ORIGIN_ICMP6) {
        finish({EchoOutcome::NotEcho, {}, icmp_error_text(ipv6_, error.ee_type, error.ee_code)});
        return true;
      }
      if (error.ee_origin == SO_EE_ORIGIN_LOCAL) {
        finish(failed(error_kind("icmp.sendFailed"), "send", static_cast<int>(error.ee_errno)));
        return true;
      }
    }
    return false;
  }

  void examine(std::span<const std::uint8_t> packet, const sockaddr_storage& from, Clock::time_point at) {
    if (kind_ == IcmpSocketKind::Raw && !ipv6_) {
      // A raw IPv4 socket delivers the IP header too.
      if (packet.empty()) return;
      const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
      if (header < 20 || packet.size() < header) return;
      packet = packet.subspan(header);
    }
    if (packet.size() < kEchoHeader) return;
    const std::uint8_t type = packet[0];
    const std::uint8_t code = packet[1];
    if (type == (ipv6_ ? kEchoReply6 : kEchoReply4)) {
      if (read16(packet, 4) == identifier_ && read16(packet, 6) == sequence_ && same_address(target_, from)) {
        finish({EchoOutcome::Reply, std::chrono::duration_cast<std::chrono::nanoseconds>(at - sent_at_), {}});
      }
      return;
    }
    const bool error_type = ipv6_ ? (type >= 1 && type <= 4) : (type == 3 || type == 11);
    if (error_type && quotes_our_request(packet.subspan(kEchoHeader))) {
      finish({EchoOutcome::NotEcho, {}, icmp_error_text(ipv6_, type, code)});
    }
    // Anything else (others' traffic, our own request seen on loopback) is not ours to judge.
  }

  // An ICMP error quotes the request it answers: the original IP header, then its first 8 bytes.
  bool quotes_our_request(std::span<const std::uint8_t> quoted) const {
    std::span<const std::uint8_t> echo;
    if (ipv6_) {
      if (quoted.size() < kIpv6Header + kEchoHeader || quoted[6] != IPPROTO_ICMPV6) return false;
      std::array<unsigned char, 16> destination{};
      std::memcpy(destination.data(), quoted.data() + 24, destination.size());
      if (destination != target_.to_v6().to_bytes()) return false;
      echo = quoted.subspan(kIpv6Header);
    } else {
      if (quoted.size() < 20) return false;
      const std::size_t header = static_cast<std::size_t>(quoted[0] & 0x0f) * 4;
      if (header < 20 || quoted.size() < header + kEchoHeader || quoted[9] != IPPROTO_ICMP) return false;
      std::array<unsigned char, 4> destination{};
      std::memcpy(destination.data(), quoted.data() + 16, destination.size());
      if (destination != target_.to_v4().to_bytes()) return false;
      echo = quoted.subspan(header);
    }
    return echo[0] == (ipv6_ ? kEchoRequest6 : kEchoRequest4) && read16(echo, 4) == identifier_ &&
           read16(echo, 6) == sequence_;
  }

  void finish(EchoResult result) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    if (descriptor_.is_open()) descriptor_.close(ignored);
    if (holds_place_) slots_.release();
    auto done = std::move(done_);
    done(std::move(result));
  }

  InFlightSlots& slots_;
  bool holds_place_ = false;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::posix::stream_descriptor descriptor_;
  boost::asio::steady_timer timer_;
  boost::asio::ip::address target_;
  bool ipv6_;
  std::uint16_t identifier_;
  std::uint16_t sequence_;
  IcmpSocketKind kind_ = IcmpSocketKind::Datagram;
  Clock::time_point sent_at_{};
  bool finished_ = false;
  std::function<void(EchoResult)> done_;
};

}  // namespace

InFlightSlots& process_echo_slots() {
  static InFlightSlots slots(kEchoesInProcess, kLongestEchoWait);
  return slots;
}

void async_icmp_echo(boost::asio::io_context& io, const boost::asio::ip::address& target, std::uint16_t identifier,
                     std::uint16_t sequence, std::chrono::nanoseconds timeout, std::function<void(EchoResult)> done,
                     InFlightSlots& slots) {
  auto operation = std::make_shared<EchoOperation>(io, target, identifier, sequence, std::move(done), slots);
  const auto reply_wait = std::min<std::chrono::nanoseconds>(timeout, kLongestEchoWait);
  slots.acquire(
      io,
      [operation, reply_wait] {
        boost::asio::post(operation->strand_executor(), [operation, reply_wait] { operation->start(reply_wait); });
      },
      [operation](std::chrono::nanoseconds waited) {
        boost::asio::post(operation->strand_executor(), [operation, waited] { operation->give_up(waited); });
      });
}

void async_ipv4_echo(boost::asio::io_context& io, const std::string& address_text, std::chrono::nanoseconds timeout,
                     std::function<void(EchoResult)> done) {
  boost::system::error_code not_literal;
  const auto address = boost::asio::ip::make_address(address_text, not_literal);
  if (not_literal) {
    return done({EchoOutcome::NotAddress,
                 {},
                 not_literal.message(),
                 0,
                 make_error(error_kind("icmp.notAddress"), {{"address", address_text}})});
  }
  if (!address.is_v4()) {
    return done({EchoOutcome::Failed,
                 {},
                 "an IPv6 address gets no ICMPv4 echo",
                 0,
                 make_error(error_kind("icmp.notIpv4"), {{"address", address_text}})});
  }
  async_icmp_echo(io, address, random_echo_identifier(), 0, timeout, std::move(done));
}

bool local_shortage(const EchoResult& result) {
  if (result.outcome != EchoOutcome::NoSocket) return false;
  const int e = result.error_number;
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

Error no_socket_reason(int error_number) {
  const auto system = files::system_failure(error_number);
  if (error_number == EPERM || error_number == EACCES) {
    return error_with_cause(error_kind("icmp.noSocket"), {}, "reason", system);
  }
  return system;
}

IcmpSocketProbe icmp_socket_kind(bool ipv6) {
  Opened opened = open_icmp_socket(ipv6);
  if (opened.fd < 0) return {false, IcmpSocketKind::Raw, std::move(opened.error)};
  ::close(opened.fd);
  return {true, opened.kind, {}};
}

std::uint16_t random_echo_identifier() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xffff)(generator));
}

}  // namespace kalvenor::net
