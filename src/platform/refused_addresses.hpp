// The addresses no outgoing request of the core may reach, one table for every client: where cloud metadata
// services and the clouds' own host agents answer, so that whoever reaches them from a cloud machine gets its
// credentials. Loopback and private networks stay reachable: the users' own services and our test fakes live there.
#pragma once

#include <string_view>

struct sockaddr;

namespace kalvenor::http {

// An IPv4 range is refused also inside IPv6 (::ffff:a.b.c.d and the NAT64 prefix 64:ff9b::a.b.c.d).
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

}  // namespace kalvenor::http
