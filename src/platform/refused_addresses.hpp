// The addresses no outgoing connection of the core may reach, one table for every client (HTTP, mail, the
// enterprise master): where cloud metadata services and the clouds' own host agents answer, so that whoever
// reaches them from a cloud machine gets its credentials. Loopback and private networks stay reachable: the
// users' own services live there (a local model server on localhost among them), and so do our test fakes.
// Device protocols (SSH, Telnet, SNMP, the probes) are not held to it: reaching the address the operator names
// is their job.
//
// The check is made on the address each connection is opened to, after name resolution, so neither a spelling of
// the address (hex, octal, a bare number, IPv4 in IPv6) nor a name that resolves there (even one that changes its
// answer between two lookups) gets through.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/curl_library.hpp"
#include "platform/host_lookup.hpp"

struct sockaddr;

namespace kalvenor::http {

// An IPv4 range is refused also inside IPv6, in every form that carries an IPv4 address: mapped, compatible,
// translated, NAT64 (the well-known 64:ff9b::/96 and the local-use 64:ff9b:1::/48), 6to4 and Teredo.
inline constexpr std::string_view kRefusedRanges[] = {
    "169.254.0.0/16",      // link-local: the metadata service of most clouds (169.254.169.254, 169.254.0.23, ...)
    "100.100.100.200/32",  // Alibaba Cloud metadata
    "168.63.129.16/32",    // Azure host agent (WireServer)
    "192.0.0.192/32",      // Oracle Cloud metadata on older instances
    "fe80::/10",           // IPv6 link-local
    "fd00:ec2::254/128",   // AWS metadata over IPv6
    "fd20:ce::254/128",    // Google Cloud metadata over IPv6
};

// Whether `address` (AF_INET or AF_INET6) lies in a refused range.
bool is_refused_address(const sockaddr* address);

// The address as text ("169.254.169.254", "::ffff:169.254.169.254").
std::string address_text(const sockaddr* address);

// "address {} lies in a refused range (link-local or cloud metadata) and is not reachable".
std::string refused_text(std::string_view address);
// The same as a failure a person reads, kinded.
Error refused_address_failure(std::string_view address);

// Makes every connection of a libcurl transfer go through the check: a socket to a refused address is never
// opened, and its address lands in `refused` (which must outlive the transfer). Whatever the port, a refused
// target answers alike: nothing is sent, so no answer tells an open port from a closed or silent one. A host name
// lookup ends with the connect time-out, however long the resolver takes.
void guard_connections(const curl::Library& lib, CURL* handle, std::string& refused);

// The host a transfer's URL names, as a name or an address to look up (without the brackets of an IPv6 literal
// or its zone; a name in other letters than ASCII in the form the resolver takes), and its port (the scheme's own
// when none is named).
struct UrlHost {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<UrlHost> url_host(const curl::Library& lib, const std::string& url);

// The host of a proxy setting as libcurl reads it: a setting without a scheme is an HTTP proxy, and one without a
// port is on 1080 (443 for an HTTPS proxy).
std::optional<UrlHost> proxy_host(const curl::Library& lib, const std::string& proxy);

// The host of a transfer looked up within `limit` in a bounded share of lookups, the HTTP and mail one unless
// told (libcurl's own lookup runs on a thread of its own that nothing bounds, one per transfer, each left behind
// when it hangs).
Result<net::AddressList> look_up(const UrlHost& target, std::chrono::milliseconds limit,
                                 net::LookupFamily family = net::LookupFamily::HttpAndMail);

// Hands the addresses found for each host to the transfer, so that libcurl connects to them without a lookup of
// its own. The list returned must outlive the transfer; an address literal needs none.
using PinnedAddresses = std::unique_ptr<curl_slist, curl::ListDeleter>;
PinnedAddresses pin_addresses(const curl::Library& lib, CURL* handle,
                              const std::vector<std::pair<UrlHost, net::AddressList>>& found);

}  // namespace kalvenor::http
