// The HTTP client through live proxies on loopback (tests/support/connect_proxy.hpp): an HTTPS proxy is reached
// at the address looked up here and its certificate checked against its name; a tunnelling or socks5h proxy is
// handed the target's name, as the URL spells it, and resolves it itself (the target's certificate still checked
// against that name); a name this side resolves to a refused address goes nowhere, proxy or not. Each case runs in a
// child with a mount namespace of its own, whose /etc/hosts names the peers and whose CA bundle is the test's CA.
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
  // The folder holds the CA's private key: it goes on every way out (quit_child ends the process, running no
  // destructor).
  const auto give_up = [&dir](int code, const std::string& why) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    quit_child(code, why);
  };
  const test::TestCa ca{std::filesystem::path(dir)};
  const auto proxy_identity = ca.issue("proxy.kalvenor.test");
  const auto origin_identity = ca.issue("target.kalvenor.test");
  if (!ca.ok() || !proxy_identity || !origin_identity) give_up(2, "the openssl tool made no certificates");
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
    give_up(2, "the peers did not start");
  const auto at_origin = [&](const char* name) { return fmt::format("https://{}:{}/", name, origin.port()); };
  const std::string origin_name = fmt::format("target.kalvenor.test:{}", origin.port());

  struct Row {
    std::string name;
    std::string proxy;
    std::string url;
    std::uint16_t status;  // the answer's status; 0 where the request fails
    std::string answer;    // the whole body, or a part of the failure's text
    LoopbackPeer* proxy_peer;
    std::vector<std::string> asked;  // the targets the proxy was asked for, as sent
  };
  const std::string tls_proxy_url = fmt::format("https://proxy.kalvenor.test:{}", tls_proxy.port());
  const std::vector<Row> rows = {
      {"an HTTPS proxy whose certificate names it",
       tls_proxy_url,
       at_origin("target.kalvenor.test"),
       200,
       "ok",
       &tls_proxy,
       {origin_name}},
      {"an HTTPS proxy reached by a name its certificate lacks",
       fmt::format("https://other-name.kalvenor.test:{}", tls_proxy.port()),
       at_origin("target.kalvenor.test"),
       0,
       "SSL",
       &tls_proxy,
       {}},
      // The tunnel goes to the URL's name, and the target's certificate is checked against it.
      {"a target whose certificate lacks the URL's name",
       tls_proxy_url,
       at_origin("other-name.kalvenor.test"),
       0,
       "SSL",
       &tls_proxy,
       {fmt::format("other-name.kalvenor.test:{}", origin.port())}},
      {"an HTTP proxy to an HTTPS target",
       fmt::format("http://127.0.0.1:{}", plain_proxy.port()),
       at_origin("target.kalvenor.test"),
       200,
       "ok",
       &plain_proxy,
       {origin_name}},
      // Plain HTTP through an HTTP proxy names the target in the request line, no tunnel: this proxy answers such
      // a request 502, which is the answer handed back.
      {"plain HTTP through the HTTP proxy",
       fmt::format("http://127.0.0.1:{}", plain_proxy.port()),
       fmt::format("http://target.kalvenor.test:{}/", origin.port()),
       502,
       "",
       &plain_proxy,
       {fmt::format("http://target.kalvenor.test:{}/", origin.port())}},
      {"a socks5h proxy to an HTTPS target",
       fmt::format("socks5h://127.0.0.1:{}", socks_proxy.port()),
       at_origin("target.kalvenor.test"),
       200,
       "ok",
       &socks_proxy,
       {origin_name}},
      {"a socks5h proxy to a target named for a refused address",
       fmt::format("socks5h://127.0.0.1:{}", socks_proxy.port()),
       fmt::format("http://metadata.kalvenor.test:{}/", origin.port()),
       0,
       "address 169.254.169.254 lies in a refused range",
       &socks_proxy,
       {}},
      {"a target named for a refused address, through the HTTPS proxy",
       tls_proxy_url,
       at_origin("metadata.kalvenor.test"),
       0,
       "address 169.254.169.254 lies in a refused range",
       &tls_proxy,
       {}},
      {"a target named for a refused address, plain HTTP through the HTTP proxy",
       fmt::format("http://127.0.0.1:{}", plain_proxy.port()),
       fmt::format("http://metadata.kalvenor.test:{}/", origin.port()),
       0,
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
    const bool as_expected = row.status != 0
                                 ? answer && answer->status == row.status && answer->body == row.answer
                                 : !answer && answer.error().description.find(row.answer) != std::string::npos;
    if (!as_expected) {
      give_up(1, answer ? fmt::format("{}: answered {} \"{}\"", row.name, answer->status, answer->body)
                        : fmt::format("{}: failed \"{}\"", row.name, answer.error().description));
    }
    if (row.proxy_peer->asked() != row.asked) {
      give_up(1, fmt::format("{}: the proxy was asked for [{}]", row.name, fmt::join(row.proxy_peer->asked(), ", ")));
    }
  }
  std::filesystem::remove_all(dir);
  std::_Exit(0);
}

TEST(ProxyTunnel, ProxiesAreHandedTheTargetsNameAndRefusedNamesReachNone) {
  EXPECT_EXIT(requests_through_live_proxies(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kalvenor
