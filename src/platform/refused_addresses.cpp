#include "platform/refused_addresses.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <array>
#include <cstdint>
#include <vector>

#include "platform/curl_library.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::http {

namespace {

// A range of the refused-address table, read once from its text form.
struct Range {
  int family = AF_UNSPEC;
  std::array<std::uint8_t, 16> prefix{};
  int bits = 0;
};

const std::vector<Range>& refused_ranges() {
  static const std::vector<Range> ranges = [] {
    std::vector<Range> out;
    for (std::string_view text : kRefusedRanges) {
      const auto slash = text.find('/');
      const std::string address(text.substr(0, slash));
      Range range;
      range.bits = std::stoi(std::string(text.substr(slash + 1)));
      range.family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
      if (::inet_pton(range.family, address.c_str(), range.prefix.data()) != 1) continue;
      out.push_back(range);
    }
    return out;
  }();
  return ranges;
}

bool in_range(const Range& range, int family, const std::uint8_t* bytes) {
  if (range.family != family) return false;
  const int whole = range.bits / 8;
  if (!std::equal(bytes, bytes + whole, range.prefix.begin())) return false;
  const int rest = range.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (bytes[whole] & mask) == (range.prefix[whole] & mask);
}

// An IPv4 address carried in IPv6 reaches the IPv4 host: each form names the prefix it starts with and where the
// four IPv4 bytes sit. A refused IPv4 address is refused in every one of them.
struct Carrier {
  std::array<std::uint8_t, 12> prefix{};
  std::size_t prefix_bytes = 0;
  std::array<std::uint8_t, 4> at{};
  std::uint8_t flip = 0;  // Teredo stores its client's address with every bit inverted
};
constexpr std::array<std::uint8_t, 12> kLocalNat64 = {0, 0x64, 0xff, 0x9b, 0, 1};
constexpr std::array<Carrier, 11> kCarriers = {{
    // Mapped (::ffff:a.b.c.d) on this machine, and the deprecated compatible form (::a.b.c.d), still taken as IPv4
    // by a stack or tunnel; nothing legitimate is written that way.
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 12, {12, 13, 14, 15}},
    {{}, 12, {12, 13, 14, 15}},
    // Translated (::ffff:0:a.b.c.d), for stateless translators.
    {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}, 12, {12, 13, 14, 15}},
    // Through a translator in the well-known NAT64 prefix (64:ff9b::a.b.c.d).
    {{0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 12, {12, 13, 14, 15}},
    // The local-use NAT64 prefix 64:ff9b:1::/48: the network chooses how long its own prefix within it is (48, 56, 64
    // or 96 bits), so the address is read at each place a translator may take it from (bits 64-71 are never used).
    {kLocalNat64, 6, {6, 7, 9, 10}},
    {kLocalNat64, 6, {7, 9, 10, 11}},
    {kLocalNat64, 6, {9, 10, 11, 12}},
    {kLocalNat64, 6, {12, 13, 14, 15}},
    // 6to4 (2002:AABB:CCDD::/48) relays to the IPv4 address in its prefix.
    {{0x20, 0x02}, 2, {2, 3, 4, 5}},
    // Teredo (2001:0::/32): the server's address, then the client's inverted in the last four bytes.
    {{0x20, 0x01, 0, 0}, 4, {4, 5, 6, 7}},
    {{0x20, 0x01, 0, 0}, 4, {12, 13, 14, 15}, 0xff},
}};

bool refused_bytes(int family, const std::uint8_t* bytes) {
  const auto& ranges = refused_ranges();
  if (std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) { return in_range(r, family, bytes); })) {
    return true;
  }
  if (family != AF_INET6) return false;
  return std::any_of(kCarriers.begin(), kCarriers.end(), [&](const Carrier& carrier) {
    if (!std::equal(carrier.prefix.begin(), carrier.prefix.begin() + carrier.prefix_bytes, bytes)) return false;
    std::array<std::uint8_t, 4> v4{};
    for (std::size_t i = 0; i < v4.size(); ++i) v4[i] = bytes[carrier.at[i]] ^ carrier.flip;
    return refused_bytes(AF_INET, v4.data());
  });
}

curl_socket_t open_unless_refused(void* refused, curlsocktype, curl_sockaddr* address) {
  if (is_refused_address(&address->addr)) {
    *static_cast<std::string*>(refused) = address_text(&address->addr);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

bool is_refused_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return refused_bytes(AF_INET, reinterpret_cast<const std::uint8_t*>(&v4->sin_addr));
  }
  if (address->sa_family != AF_INET6) return false;
  return refused_bytes(AF_INET6, reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr);
}

std::string address_text(const sockaddr* address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* raw = address->sa_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return ::inet_ntop(address->sa_family, raw, text.data(), text.size()) ? text.data() : "?";
}

std::string refused_text(std::string_view address) {
  return fmt::format("address {} lies in a refused range (link-local or cloud metadata) and is not reachable", address);
}

Error refused_address_failure(std::string_view address) {
  return make_error(error_kind("http.addressRefused"), {{"address", std::string(address)}});
}

void guard_connections(const curl::Library& lib, CURL* handle, std::string& refused) {
  lib.easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_unless_refused);
  lib.easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &refused);
  // Without it a lookup that outlived the connect time-out is still waited for when the transfer ends: a hung
  // resolver would hold the caller to the resolver's own time-out.
  lib.easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
}

namespace {

// `default_port` 0: the scheme's own port.
std::optional<UrlHost> host_of(const curl::Library& lib, const std::string& url, std::uint16_t default_port) {
  std::unique_ptr<CURLU, decltype(lib.url_cleanup)> parsed(lib.url(), lib.url_cleanup);
  // A proxy's scheme may be one libcurl fetches nothing with (socks4, socks5h, ...): read all the same.
  const unsigned url_flags = default_port != 0 ? CURLU_NON_SUPPORT_SCHEME : 0u;
  if (!parsed || lib.url_set(parsed.get(), CURLUPART_URL, url.c_str(), url_flags) != CURLUE_OK) return std::nullopt;
  const auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (lib.url_get(parsed.get(), which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::string text(raw);
    lib.free(raw);
    return text;
  };
  // libcurl hands the resolver an international name in its ASCII form; so does this lookup.
  auto host = part(CURLUPART_HOST, CURLU_PUNYCODE);
  auto port = part(CURLUPART_PORT, default_port == 0 ? CURLU_DEFAULT_PORT : 0u);
  if (!port && default_port != 0) port = std::to_string(default_port);
  if (!host || !port) return std::nullopt;
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  if (auto zone = host->find('%'); zone != std::string::npos) host->resize(zone);
  UrlHost target{std::move(*host), 0};
  const auto parsed_port = std::from_chars(port->data(), port->data() + port->size(), target.port);
  if (parsed_port.ec != std::errc{} || parsed_port.ptr != port->data() + port->size()) return std::nullopt;
  return target;
}

}  // namespace

std::optional<UrlHost> url_host(const curl::Library& lib, const std::string& url) { return host_of(lib, url, 0); }

std::optional<UrlHost> proxy_host(const curl::Library& lib, const std::string& proxy) {
  const bool has_scheme = proxy.find("://") != std::string::npos;
  const std::string url = has_scheme ? proxy : "http://" + proxy;
  const bool https = url.size() >= 8 && std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) == b;
                     });
  return host_of(lib, url, https ? 443 : 1080);
}

Result<net::AddressList> look_up(const UrlHost& target, std::chrono::milliseconds limit, net::LookupFamily family) {
  return net::lookup_host(family, target.host, target.port, SOCK_STREAM, std::chrono::steady_clock::now() + limit,
                          limit);
}

PinnedAddresses pin_addresses(const curl::Library& lib, CURL* handle,
                              const std::vector<std::pair<UrlHost, net::AddressList>>& found) {
  PinnedAddresses pinned(nullptr, curl::ListDeleter{&lib});
  for (const auto& [target, addresses] : found) {
    // An IPv6 literal holds colons, which the entry cannot carry; like any literal it is not looked up.
    if (target.host.find(':') != std::string::npos) continue;
    std::string listed;
    for (const addrinfo* item = addresses.get(); item != nullptr; item = item->ai_next) {
      if (item->ai_family != AF_INET && item->ai_family != AF_INET6) continue;
      const std::string text = address_text(item->ai_addr);
      if (!listed.empty()) listed += ',';
      listed += item->ai_family == AF_INET6 ? "[" + text + "]" : text;
    }
    if (listed.empty()) continue;
    const std::string entry = fmt::format("{}:{}:{}", target.host, target.port, listed);
    curl_slist* longer = lib.slist_append(pinned.get(), entry.c_str());
    if (longer == nullptr) break;
    (void)pinned.release();
    pinned.reset(longer);
  }
  if (pinned) lib.easy_setopt(handle, CURLOPT_RESOLVE, pinned.get());
  return pinned;
}

}  // namespace kalvenor::http
