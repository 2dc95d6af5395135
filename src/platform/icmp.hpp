// ICMP echo on the runtime's Asio loop, IPv4 and IPv6: one request, one wait, no thread held while waiting.
// The socket is an unprivileged datagram socket where the system allows one (net.ipv4.ping_group_range), a
// raw socket when that is refused (CAP_NET_RAW), and the refusal's error text when both are.
#pragma once

#include "platform/result.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace kalvenor {
class InFlightSlots;
}

namespace kalvenor::net {

enum class EchoOutcome : std::uint8_t {
  Reply,       // the matching echo reply came back
  NotEcho,     // an ICMP error answered the request (unreachable, time exceeded, ...)
  TimedOut,    // nothing matching within the time-out
  Failed,      // sending or receiving failed
  NoSocket,    // the system refused both kinds of ICMP socket
  NotAddress,  // the target text is no IP literal
  NoPlace,     // no place among the echoes under way came free within the longest wait: nothing was sent
};

struct EchoResult {
  EchoOutcome outcome = EchoOutcome::Failed;
  std::chrono::nanoseconds round_trip{0};
  std::string error;     // what went wrong, for every outcome but Reply (for the log)
  int error_number = 0;  // NoSocket: the system's errno of the last socket attempt; Failed: of the send or receive
  Error reason = {};     // Failed, NoSocket, NotAddress: why, kinded, as a person reads it
};

// No socket for want of a local descriptor or buffer, rather than for want of the right to open one.
bool local_shortage(const EchoResult& result);

// Why no echo socket opened, from the system's errno: a refused right as the ICMP socket the system does not allow,
// any other failure (a shortage of descriptors or buffers) by its own kind.
Error no_socket_reason(int error_number);

enum class IcmpSocketKind : std::uint8_t { Datagram, Raw };

// Echo sockets all callers of the process keep open at once; each waits for its reply holding one.
inline constexpr std::size_t kEchoesInProcess = 1024;
// No echo waits longer for a place, nor for its reply, whatever time-out a caller asks for: a place held for ever
// would hold up every echo queued behind it, and a queue that never moves would hold up its callers.
inline constexpr std::chrono::seconds kLongestEchoWait{60};

// The echoes of the whole process: at most 1,024 under way at once, each holding a socket; one past that waits for
// a place holding none, and no echo waits longer than a minute, for a place or for its reply.
InFlightSlots& process_echo_slots();

// Sends one echo request to `target` with this identifier and sequence number and calls `done` once, on a
// thread of the loop. A reply counts only when its type, identifier, sequence and source all match. The echo takes
// a place of `slots` while it is under way; one that finds no place within the slots' longest wait answers NoPlace.
// None waits longer than a minute for its reply, whatever `timeout` says.
void async_icmp_echo(boost::asio::io_context& io, const boost::asio::ip::address& target, std::uint16_t identifier,
                     std::uint16_t sequence, std::chrono::nanoseconds timeout, std::function<void(EchoResult)> done,
                     InFlightSlots& slots = process_echo_slots());

// The echo of the probes and monitors: ICMPv4 only, sequence 0, a fresh identifier. A text that is no IP
// literal answers NotAddress with the parser's text; an IPv6 literal answers Failed. Calls `done` once,
// possibly before returning.
void async_ipv4_echo(boost::asio::io_context& io, const std::string& address_text, std::chrono::nanoseconds timeout,
                     std::function<void(EchoResult)> done);

// Which kind of socket an echo to this family opens now, or the refusal's text (for diagnostics and tests).
struct IcmpSocketProbe {
  bool available = false;
  IcmpSocketKind kind = IcmpSocketKind::Datagram;
  std::string error;
};
IcmpSocketProbe icmp_socket_kind(bool ipv6);

// A fresh echo identifier from a per-thread generator, so that probes of one host never share one.
std::uint16_t random_echo_identifier();

}  // namespace kalvenor::net
