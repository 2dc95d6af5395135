// The HTTP client through live proxies on loopback (tests/support/connect_proxy.hpp): an HTTPS proxy is reached
// at the address looked up here and its certificate checked against its name; a tunnelling or SOCKS proxy handed
// a checked target connects to the checked address, never to a name it would look up again (plain HTTP through an
// HTTP proxy keeps the name); a name of a refused address goes nowhere, proxy or not. Each case runs in a child with a
// mount namespace of its own, whose /etc/hosts names the peers and whose CA bundle is the test's CA.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http_client.hpp"
#include "support/connect_proxy.hpp"
#include "support/silent_resolver.hpp"

namespace kalvenor {
namespace {

using test::LoopbackPeer;
using test::quit_child;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

[[noreturn]] void requests_through_live_proxies() {
  // A peer that writes after the other side closed gets an error, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (::unshare(CLONE_NEWNS) != 0) quit_child(2, "no mount namespace of its own");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) quit_child(2, "cannot make mounts private");
  char dir[] = "/tmp/kalvenor-proxy-ca-XXXXXX";
  if (!::mkdtemp(dir)) quit_child(2, "no folder for the CA");
  const test::TestCa ca{std::filesystem::path(dir)};
  const auto proxy_identity = ca.issue("proxy.kalvenor.test");
  const auto origin_identity = ca.issue("target.kalvenor.test");
  if (!ca.ok() || !proxy_identity || !origin_identity) quit_child(2, "the openssl tool made no certificates");
  test::cover_file("/etc/hosts",
                   "127.0.0.1 localhost proxy.kalvenor.test other-name.kalvenor.test target.kalvenor.test\n"
                   "169.254.169.254 metadata.kalvenor.test\n");
  test::cover_file("/etc/ssl/certs/ca-certificates.crt", file_text(ca.certificate()));
  for (const char* name :
       {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "https_proxy", "HTTPS_PROXY"})
    ::unsetenv(name);

  LoopbackPeer tls_proxy(LoopbackPeer::Kind::TlsProxy, proxy_identity);
  LoopbackPeer plain_proxy(LoopbackPeer::Kind::Proxy, std::nullopt);
  LoopbackPeer socks_proxy(LoopbackPeer::Kind::Socks5, std::nullopt);
  LoopbackPeer origin(LoopbackPeer::Kind::TlsOrigin, origin_identity);
  if (!tls_proxy.port() || !plain_proxy.port() || !socks_proxy.port() || !origin.port())
    quit_child(2, "the peers did not start");
  const auto at_origin = [&](const char* name) { return fmt::format("https://{}:{}/", name, origin.port()); };
  const std::string origin_address = fmt::format("127.0.0.1:{}", origin.port());

  struct Row {
    std::string name;
    std::string proxy;
    std::string url;
    std::string answer;  // the body, or a part of the failure's text
    LoopbackPeer* proxy_peer;
    std::vector<std::string> asked;  // the CONNECT targets the proxy saw
  };
  const std::string tls_proxy_url = fmt::format("https://proxy.kalvenor.test:{}", tls_proxy.port());
  const std::vector<Row> rows = {
      {"an HTTPS proxy whose certificate names it",
       tls_proxy_url,
       at_origin("target.kalvenor.test"),
       "ok",
       &tls_proxy,
       {origin_address}},
      {"an HTTPS proxy reached by a name its certificate lacks",
       fmt::format("https://other-name.kalvenor.test:{}", tls_proxy.port()),
       at_origin("target.kalvenor.test"),
       "SSL",
       &tls_proxy,
       {}},
      // The tunnel goes to the checked address; the target's certificate is still checked against the URL's name.
      {"a target whose certificate lacks the URL's name",
       tls_proxy_url,
       at_origin("other-name.kalvenor.test"),
       "SSL",
       &tls_proxy,
       {origin_address}},
      {"an HTTP proxy to an HTTPS target",
       fmt::format("http://127.0.0.1:{}", plain_proxy.port()),
       at_origin("target.kalvenor.test"),
       "ok",
       &plain_proxy,
       {origin_address}},
      // Plain HTTP through an HTTP proxy names the target in the request line: that proxy still resolves it (a
      // tunnel to port 80 is what proxies commonly refuse). This one answers such a request 502.
      {"plain HTTP through the HTTP proxy keeps the name",
       fmt::format("http://127.0.0.1:{}", plain_proxy.port()),
       fmt::format("http://target.kalvenor.test:{}/", origin.port()),
       "",
       &plain_proxy,
       {fmt::format("http://target.kalvenor.test:{}/", origin.port())}},
      // A SOCKS proxy that would look the name up is handed the checked address, plain HTTP as well.
      {"a socks5h proxy to an HTTPS target",
       fmt::format("socks5h://127.0.0.1:{}", socks_proxy.port()),
       at_origin("target.kalvenor.test"),
       "ok",
       &socks_proxy,
       {origin_address}},
      {"a socks5h proxy to a target named for a refused address",
       fmt::format("socks5h://127.0.0.1:{}", socks_proxy.port()),
       fmt::format("http://metadata.kalvenor.test:{}/", origin.port()),
       "address 169.254.169.254 lies in a refused range",
       &socks_proxy,
       {}},
      {"a target named for a refused address, through the HTTPS proxy",
       tls_proxy_url,
       at_origin("metadata.kalvenor.test"),
       "address 169.254.169.254 lies in a refused range",
       &tls_proxy,
       {}},
      {"a target named for a refused address, plain HTTP through the HTTP proxy",
       fmt::format("http://127.0.0.1:{}", plain_proxy.port()),
       fmt::format("http://metadata.kalvenor.test:{}/", origin.port()),
       "address 169.254.169.254 lies in a refused range",
       &plain_proxy,
       {}},
  };
  for (const auto& row : rows) {
    row.proxy_peer->forget();
    ::setenv(row.url.starts_with("https") ? "https_proxy" : "http_proxy", row.proxy.c_str(), 1);
    http::Request request;
    request.method = "GET";
    request.url = row.url;
    request.connect_timeout = std::chrono::seconds(3);
    request.total_timeout = std::chrono::seconds(6);
    const auto answer = http::perform(request);
    ::unsetenv("https_proxy");
    ::unsetenv("http_proxy");
    const std::string got = answer ? answer->body : answer.error().description;
    if (answer ? got != row.answer : got.find(row.answer) == std::string::npos)
      quit_child(1, fmt::format("{}: answered \"{}\"", row.name, got));
    if (row.proxy_peer->asked() != row.asked) {
      quit_child(1,
                 fmt::format("{}: the proxy was asked for [{}]", row.name, fmt::join(row.proxy_peer->asked(), ", ")));
    }
  }
  std::filesystem::remove_all(dir);
  std::_Exit(0);
}

TEST(ProxyTunnel, AnHttpsProxyIsCheckedByNameAndTunnelsToTheCheckedAddress) {
  EXPECT_EXIT(requests_through_live_proxies(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kalvenor
