// Host names looked up within the caller's deadline. getaddrinfo cannot be interrupted, so a name is looked up on a
// thread of its own and waited for until the deadline at most; a lookup still running then finishes (and frees its
// answer) unwaited. Those are bounded per family of callers: while 16 lookups of one family still wait on the
// resolver, that family's next lookup is refused at once, and the other families go on looking names up.
//
// Within a family, callers asking for a name already being looked up (a probe of many ports on one host) join that
// lookup: it is made once, and each caller gets the answer for its own port, or its own time-out. And one caller's
// operation (a batch of probes over many names) holds at most 4 of its family's places: its further names wait for
// one of its own places, each until its own deadline, so one call cannot take its family's whole share.
#pragma once

#include <netdb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/result.hpp"

namespace kalvenor::net {

// Frees an address list of this module (its own copies, one per caller, each with the caller's port).
struct FreeAddresses {
  void operator()(addrinfo* list) const;
};
using AddressList = std::unique_ptr<addrinfo, FreeAddresses>;

// Who looks a name up. Each family has a share of waiting lookups of its own, so that many named hosts of one
// (a large SNMP collection, a monitor over hundreds of names) cannot leave another (an SSH connect) refused.
// The page's relay has its own: what any page asks it to fetch cannot hold back the core's own mail, webhooks and
// model calls.
enum class LookupFamily : std::uint8_t { Ssh, Snmp, HttpAndMail, MasterClient, ProbesAndMonitors, PageRelay };

inline constexpr int kPendingLookupsPerFamily = 16;
inline constexpr int kPendingLookupsPerCaller = 4;

// One operation of a caller, shared by all the lookups it makes (copies share it). A default-made one is a new
// operation: a caller that makes one lookup at a time needs nothing else.
class LookupCaller {
 public:
  LookupCaller();
  struct Share;

 private:
  friend struct LookupAccess;
  std::shared_ptr<Share> share_;
};

// The addresses of `host` for `socket_type` (SOCK_STREAM, SOCK_DGRAM) on `port`. A numeric address is read at
// once. Fails with hostLookupFailed (the resolver's answer), hostLookupTimedOut (`limit` named in seconds) or
// hostLookupsPending.
Result<AddressList> lookup_host(LookupFamily family, const std::string& host, std::uint16_t port, int socket_type,
                                std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit,
                                const LookupCaller& caller = LookupCaller());

using LookupAnswer = std::function<void(Result<AddressList>)>;

// A lookup started at once and waited for later, so that two names can be looked up side by side.
class PendingLookup {
 public:
  PendingLookup(LookupFamily family, const std::string& host, std::uint16_t port, int socket_type,
                std::chrono::steady_clock::time_point deadline, const LookupCaller& caller = LookupCaller());
  // The answer, or hostLookupTimedOut (`limit` named in seconds) once the deadline passed.
  Result<AddressList> wait(std::chrono::milliseconds limit);

 private:
  struct Waiting;
  std::string host_;
  std::chrono::steady_clock::time_point deadline_;
  std::shared_ptr<Waiting> waiting_;  // shared with the lookup's thread, which may outlive this
};

// The same lookup without waiting: `answered` runs once, at once on the calling thread for a numeric address, a
// refused name or a full share, else on a lookup's thread when the resolver answers (however late). The caller
// bounds the wait itself and says the time-out with `lookup_timed_out`; past `deadline` a lookup still waiting for
// one of its caller's places is dropped (and answered as timed out).
void start_lookup(LookupFamily family, const std::string& host, std::uint16_t port, int socket_type,
                  std::chrono::steady_clock::time_point deadline, LookupAnswer answered,
                  const LookupCaller& caller = LookupCaller());

// hostLookupTimedOut for `host` after `limit` (in whole seconds, rounded up).
Error lookup_timed_out(const std::string& host, std::chrono::nanoseconds limit);

}  // namespace kalvenor::net
