// no_proxy read as libcurl reads it: each row's answer is what libcurl itself did with the same setting and URL
// (whether it connected to the proxy), so the HTTP client that decides the proxy in libcurl's stead decides alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http_client.hpp"

namespace kalvenor::http {
namespace {

struct Row {
  std::string no_proxy;
  std::string host;  // as the URL's host reads, an IPv6 address without its brackets
  bool exempt;
};

TEST(ProxyExemption, NoProxyIsReadAsLibcurlReadsIt) {
  const std::vector<Row> rows = {
      {"", "example.kalvenor.test", false},
      {"*", "example.kalvenor.test", true},
      {"*", "192.0.2.10", true},
      // "*" exempts all only on its own.
      {"*,other.test", "example.kalvenor.test", false},
      {" * ", "example.kalvenor.test", false},
      // A name exempts itself and its subdomains, in any case, a leading or trailing dot aside.
      {"kalvenor.test", "kalvenor.test", true},
      {"kalvenor.test", "example.kalvenor.test", true},
      {"kalvenor.test", "EXAMPLE.Kalvenor.TEST", true},
      {".kalvenor.test", "example.kalvenor.test", true},
      {".kalvenor.test", "kalvenor.test", true},
      {"kalvenor.test.", "example.kalvenor.test", true},
      {"kalvenor.test", "example.kalvenor.test.", true},
      {"venor.test", "example.kalvenor.test", false},
      {"example.kalvenor.test", "kalvenor.test", false},
      {"localhost", "localhost", true},
      // Entries between commas, blanks or both.
      {"other.test, example.kalvenor.test", "example.kalvenor.test", true},
      {"other.test example.kalvenor.test", "example.kalvenor.test", true},
      {"other.test,,example.kalvenor.test", "example.kalvenor.test", true},
      {"other.test,another.test", "example.kalvenor.test", false},
      // Ports play no part: an entry with one names no host.
      {"example.kalvenor.test:8080", "example.kalvenor.test", false},
      // IPv4: the address or its network, never a text suffix.
      {"192.0.2.10", "192.0.2.10", true},
      {"192.0.2.0/24", "192.0.2.10", true},
      {"192.0.3.0/24", "192.0.2.10", false},
      {"127.0.0.0/8", "127.0.0.1", true},
      {"2.10", "192.0.2.10", false},
      // A signed length is no length: the entry holds no address.
      {"192.0.2.0/-1", "192.0.2.10", false},
      {"0.0.0.0/-8", "192.0.2.10", false},
      {"192.0.2.1", "192.0.2.10", false},
      // IPv6 is compared as a name: the same text only, neither brackets nor networks.
      {"::1", "::1", true},
      {"[::1]", "::1", false},
      {"::/0", "::1", false},
      {"2001:db8::/32", "2001:db8::5", false},
      {"2001:db8:0:0::5", "2001:db8::5", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(exempt_from_proxy(row.host, row.no_proxy), row.exempt) << '"' << row.no_proxy << "\" " << row.host;
  }
}

}  // namespace
}  // namespace kalvenor::http
