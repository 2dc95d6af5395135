// One TCP connection attempt under one deadline, on the runtime's Asio loop: "{host}:{port}" split at the last
// colon, a literal address used as is, anything else through the bounded host lookup (the probes' and monitors'
// share) inside the same deadline, the resolved addresses tried in order. Refused, failed and timed out are told
// apart, and a name that was not looked up says why with the lookup's kind.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_lookup.hpp"
#include "platform/result.hpp"

namespace boost::asio {
class io_context;
}

namespace kalvenor::net {

enum class ConnectOutcome : std::uint8_t { Connected, Refused, Failed, TimedOut };

struct ConnectResult {
  ConnectOutcome outcome = ConnectOutcome::Failed;
  std::string error;  // the system's text, for every outcome but Connected
  // Connected only: the open socket (on the loop), the peer and the local address.
  std::shared_ptr<boost::asio::ip::tcp::socket> socket;
  std::optional<boost::asio::ip::tcp::endpoint> peer;
  std::optional<boost::asio::ip::tcp::endpoint> local;
  // Refused and Failed: the system's error, for telling a local shortage (descriptors, buffers, ports) apart.
  boost::system::error_code code;
  // Connected only: why the peer (else the local) address could not be read, empty when both were.
  std::string address_error;
  // Failed for want of the name's addresses: hostLookupFailed, hostLookupTimedOut (the deadline passed while the
  // resolver had not answered) or hostLookupsPending, with `error` its text. Empty otherwise.
  std::string lookup_kind;
};

// A failure of this side rather than of the target: no descriptor, buffer or local port was to be had.
bool local_shortage(const ConnectResult& result);

// Ends an attempt that is still under way: its socket is closed and `done` gets Failed with "cancelled". Does
// nothing once the attempt has ended. Safe from any thread, any number of times.
using CancelConnect = std::function<void()>;

// Calls `done` once, on a thread of the loop. A deadline too far to represent waits without a limit. The attempts
// of one operation over many targets (a batch of probes) share one `caller`, so their lookups share its places.
CancelConnect async_tcp_connect(boost::asio::io_context& io, const std::string& target,
                                std::chrono::nanoseconds deadline, std::function<void(ConnectResult)> done,
                                const LookupCaller& caller = LookupCaller());

// One attempt of a port walk: the port, what the attempt gave and how long it took.
struct PortAttempt {
  std::uint16_t port = 0;
  ConnectResult result;
  std::chrono::nanoseconds elapsed{0};
};

// Tries "{host}:{port}" for each port in order, each attempt under its own deadline, until `accept` takes one
// (it sees every attempt; a connected socket is closed once it has answered, nothing is sent). `done` gets the
// accepted attempt, or nothing when no port was taken or the list is empty. Both run on a thread of the loop.
// The walks of one operation over many hosts (a monitor's sweeps) share one `caller`.
void async_try_ports(boost::asio::io_context& io, std::string host, std::vector<std::uint16_t> ports,
                     std::chrono::nanoseconds deadline, std::function<bool(const PortAttempt&)> accept,
                     std::function<void(std::optional<PortAttempt>)> done, const LookupCaller& caller = LookupCaller());

// Seconds as a deadline, capped where nanoseconds would overflow.
std::chrono::nanoseconds seconds_bound(std::uint64_t seconds);

// What Boost.Asio answered, as a cause a person reads in a kind worded in both languages, never in the library's
// English: the system's errno values as the system's failures are said (files::system_failure), a name lookup's by
// the lookup kinds, a peer that closed, a cancelled step, a TLS failure by OpenSSL's code, anything else by its
// category and value.
Error asio_failure(const boost::system::error_code& error);
// OpenSSL's packed error code of a failed TLS step, by its reason: a peer that answered in no TLS, no shared
// version, a refused handshake, a peer that hung up; any other reason by the code.
Error tls_failure(unsigned long openssl_error);
// A failed TLS handshake on `ssl` as asio_failure says it, but a certificate OpenSSL refused says why (expired, not
// yet valid, self-signed, an unknown issuer, another host's name), naming `target`.
Error handshake_failure(const boost::system::error_code& error, const SSL* ssl, std::string_view target);

}  // namespace kalvenor::net
