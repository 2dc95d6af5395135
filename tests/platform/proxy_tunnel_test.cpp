// The HTTP client through live proxies on loopback (tests/support/connect_proxy.hpp): an HTTPS proxy is reached
// at the address looked up here and its certificate checked against its name; a tunnelling, socks4a or socks5h proxy
// is handed the target's name, as the URL spells it, and resolves it itself (the target's certificate still checked
// against that name), a socks4 proxy the address checked here; an IPv6 target goes bracketed in CONNECT and its
// certificate is checked against the address; a name this side resolves to a refused address goes nowhere, proxy or
// not; a proxy that refuses the target or never answers ends the request with its failure, within the connect limit.
// Each case runs in a child with a mount namespace of its own, whose /etc/hosts names the peers and whose CA bundle
// is the test's CA.
#include <gtest/gtest.h>

#include <chrono>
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
  const auto v6_origin_identity = ca.issue("::1");
  if (!ca.ok() || !proxy_identity || !origin_identity || !v6_origin_identity)
    give_up(2, "the openssl tool made no certificates");
  test::cover_file("/etc/hosts",
                   "127.0.0.1 localhost proxy.kalvenor.test other-name.kalvenor.test target.kalvenor.test\n"
                   "169.254.169.254 metadata.kalvenor.test\n");
  test::cover_file("/etc/ssl/certs/ca-certificates.crt", file_text(ca.certificate()));
  // Names are looked up in the hosts file alone, so a name it lacks is unknown here at once, as a name only the
  // proxy's own network knows (split-horizon DNS) would be.
  test::cover_file("/etc/nsswitch.conf", "hosts: files\n");
  for (const char* name :
       {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "https_proxy", "HTTPS_PROXY"})
    ::unsetenv(name);

  using Answer = LoopbackPeer::Answer;
  using Kind = LoopbackPeer::Kind;
  LoopbackPeer tls_proxy(Kind::TlsProxy, proxy_identity);
  LoopbackPeer plain_proxy(Kind::Proxy, std::nullopt);
  LoopbackPeer v6_plain_proxy(Kind::Proxy, std::nullopt, Answer::Relay, AF_INET6);
  LoopbackPeer refusing_proxy(Kind::Proxy, std::nullopt, Answer::Refuse);
  LoopbackPeer stalling_proxy(Kind::Proxy, std::nullopt, Answer::Stall);
  LoopbackPeer socks_proxy(Kind::Socks5, std::nullopt);
  LoopbackPeer refusing_socks_proxy(Kind::Socks5, std::nullopt, Answer::Refuse);
  LoopbackPeer stalling_socks_proxy(Kind::Socks5, std::nullopt, Answer::Stall);
  LoopbackPeer socks4_proxy(Kind::Socks4, std::nullopt);
  LoopbackPeer refusing_socks4_proxy(Kind::Socks4, std::nullopt, Answer::Refuse);
  LoopbackPeer stalling_socks4_proxy(Kind::Socks4, std::nullopt, Answer::Stall);
  LoopbackPeer origin(Kind::TlsOrigin, origin_identity);
  // At ::1, one certified for that address and one for a name only.
  LoopbackPeer v6_origin(Kind::TlsOrigin, v6_origin_identity, Answer::Relay, AF_INET6);
  LoopbackPeer v6_misnamed_origin(Kind::TlsOrigin, origin_identity, Answer::Relay, AF_INET6);
  for (const LoopbackPeer* peer :
       {&tls_proxy, &plain_proxy, &refusing_proxy, &stalling_proxy, &socks_proxy, &refusing_socks_proxy,
        &stalling_socks_proxy, &socks4_proxy, &refusing_socks4_proxy, &stalling_socks4_proxy, &origin}) {
    if (!peer->port()) give_up(2, "the peers did not start");
  }
  // Without IPv6 loopback the rows that reach a peer at ::1 cannot run: the others still do, and the case then
  // fails naming them.
  const bool v6_loopback = v6_plain_proxy.port() && v6_origin.port() && v6_misnamed_origin.port();
  std::vector<std::string> not_run;
  const auto at_origin = [&](const char* name) { return fmt::format("https://{}:{}/", name, origin.port()); };
  const std::string origin_name = fmt::format("target.kalvenor.test:{}", origin.port());
  const auto via = [](const char* scheme, const LoopbackPeer& proxy) {
    return fmt::format("{}://127.0.0.1:{}", scheme, proxy.port());
  };
  const auto refused_target = [&](const char* why) {
    return fmt::format("the proxy refused the connection to target.kalvenor.test:{} ({})", origin.port(), why);
  };
  // Unknown on this side; the proxies, looking it up in the same hosts file, cannot reach it either.
  const std::string proxy_only = fmt::format("proxy-only.kalvenor.test:{}", origin.port());
  const std::string v6_target = fmt::format("[::1]:{}", v6_origin.port());
  const std::string v6_url = fmt::format("https://[::1]:{}/", v6_origin.port());

  struct Row {
    std::string name;
    std::string proxy;
    std::string url;
    std::uint16_t status;  // the answer's status; 0 where the request fails
    std::string answer;    // the whole body, or a part of the failure's text
    LoopbackPeer* proxy_peer;
    std::vector<std::string> asked;  // the targets the proxy was asked for, as sent
    // The request's connect limit; a request that fails must have ended within it and 1.5 s more.
    std::chrono::milliseconds connect_limit = std::chrono::seconds(3);
  };
  constexpr std::chrono::milliseconds kShortLimit{1000};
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
      // SOCKS4a carries the name after the user id; SOCKS4 only an address, the one looked up and checked here.
      {"a socks4a proxy to an HTTPS target",
       via("socks4a", socks4_proxy),
       at_origin("target.kalvenor.test"),
       200,
       "ok",
       &socks4_proxy,
       {origin_name}},
      {"a socks4 proxy to an HTTPS target",
       via("socks4", socks4_proxy),
       at_origin("target.kalvenor.test"),
       200,
       "ok",
       &socks4_proxy,
       {fmt::format("127.0.0.1:{}", origin.port())}},
      {"a socks4a proxy to a target named for a refused address",
       via("socks4a", socks4_proxy),
       fmt::format("http://metadata.kalvenor.test:{}/", origin.port()),
       0,
       "address 169.254.169.254 lies in a refused range",
       &socks4_proxy,
       {}},
      {"a socks4a proxy that refuses the target",
       via("socks4a", refusing_socks4_proxy),
       at_origin("target.kalvenor.test"),
       0,
       refused_target("rejected or failed"),
       &refusing_socks4_proxy,
       {origin_name}},
      {"a socks5h proxy that refuses the target",
       via("socks5h", refusing_socks_proxy),
       at_origin("target.kalvenor.test"),
       0,
       refused_target("not allowed by the proxy's rules"),
       &refusing_socks_proxy,
       {origin_name}},
      // A name this side cannot resolve is still the proxy's to resolve: it is handed on, and what the proxy says is
      // the answer.
      {"a socks4a proxy handed a name unknown here",
       via("socks4a", socks4_proxy),
       fmt::format("https://{}/", proxy_only),
       0,
       fmt::format("the proxy refused the connection to {} (rejected or failed)", proxy_only),
       &socks4_proxy,
       {proxy_only}},
      {"a socks5h proxy handed a name unknown here",
       via("socks5h", socks_proxy),
       fmt::format("https://{}/", proxy_only),
       0,
       fmt::format("the proxy refused the connection to {} (the target refused the connection)", proxy_only),
       &socks_proxy,
       {proxy_only}},
      {"a socks4a proxy that never answers",
       via("socks4a", stalling_socks4_proxy),
       at_origin("target.kalvenor.test"),
       0,
       "timed out",
       &stalling_socks4_proxy,
       {origin_name},
       kShortLimit},
      {"a socks5h proxy that never answers",
       via("socks5h", stalling_socks_proxy),
       at_origin("target.kalvenor.test"),
       0,
       "timed out",
       &stalling_socks_proxy,
       {origin_name},
       kShortLimit},
      {"an HTTP proxy that refuses the CONNECT",
       via("http", refusing_proxy),
       at_origin("target.kalvenor.test"),
       0,
       "CONNECT tunnel failed, response 502",
       &refusing_proxy,
       {origin_name}},
      {"an HTTP proxy that never answers its CONNECT",
       via("http", stalling_proxy),
       at_origin("target.kalvenor.test"),
       0,
       "Proxy CONNECT aborted due to timeout",
       &stalling_proxy,
       {origin_name},
       kShortLimit},
      // An IPv6 target: bracketed in CONNECT, its certificate checked against the address.
      {"an HTTP proxy to an HTTPS target at an IPv6 address",
       via("http", plain_proxy),
       v6_url,
       200,
       "ok",
       &plain_proxy,
       {v6_target}},
      {"an HTTPS proxy to an HTTPS target at an IPv6 address",
       tls_proxy_url,
       v6_url,
       200,
       "ok",
       &tls_proxy,
       {v6_target}},
      {"an HTTP proxy at an IPv6 address",
       fmt::format("http://[::1]:{}", v6_plain_proxy.port()),
       v6_url,
       200,
       "ok",
       &v6_plain_proxy,
       {v6_target}},
      {"a target at an IPv6 address whose certificate names it not",
       tls_proxy_url,
       fmt::format("https://[::1]:{}/", v6_misnamed_origin.port()),
       0,
       "SSL",
       &tls_proxy,
       {fmt::format("[::1]:{}", v6_misnamed_origin.port())}},
      {"plain HTTP to an IPv6 address through the HTTP proxy",
       via("http", plain_proxy),
       fmt::format("http://[::1]:{}/", v6_origin.port()),
       502,
       "",
       &plain_proxy,
       {fmt::format("http://[::1]:{}/", v6_origin.port())}},
      {"a refused IPv6 address through the HTTPS proxy",
       tls_proxy_url,
       fmt::format("https://[fe80::1]:{}/", 443),
       0,
       "address fe80::1 lies in a refused range",
       &tls_proxy,
       {}},
      {"an IPv4 refused address carried in IPv6, through the HTTP proxy",
       via("http", plain_proxy),
       "https://[::ffff:169.254.169.254]/",
       0,
       "lies in a refused range",
       &plain_proxy,
       {}},
  };
  for (const auto& row : rows) {
    if (!v6_loopback && (row.proxy + row.url).find("[::1]") != std::string::npos) {
      not_run.push_back(row.name);
      continue;
    }
    row.proxy_peer->forget();
    ::setenv(row.url.starts_with("https") ? "https_proxy" : "http_proxy", row.proxy.c_str(), 1);
    http::Request request;
    request.method = "GET";
    request.url = row.url;
    request.connect_timeout = row.connect_limit;
    request.total_timeout = std::chrono::seconds(6);
    const auto started = std::chrono::steady_clock::now();
    const auto answer = http::perform(request);
    const auto took = std::chrono::steady_clock::now() - started;
    ::unsetenv("https_proxy");
    ::unsetenv("http_proxy");
    const bool as_expected = row.status != 0
                                 ? answer && answer->status == row.status && answer->body == row.answer
                                 : !answer && answer.error().description.find(row.answer) != std::string::npos;
    if (!as_expected) {
      give_up(1, answer ? fmt::format("{}: answered {} \"{}\"", row.name, answer->status, answer->body)
                        : fmt::format("{}: failed \"{}\"", row.name, answer.error().description));
    }
    if (!answer && took > row.connect_limit + std::chrono::milliseconds(1500)) {
      give_up(1, fmt::format("{}: failed only after {} ms", row.name,
                             std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
    if (row.proxy_peer->asked() != row.asked) {
      give_up(1, fmt::format("{}: the proxy was asked for [{}]", row.name, fmt::join(row.proxy_peer->asked(), ", ")));
    }
  }
  if (!not_run.empty()) {
    give_up(1, fmt::format("no IPv6 loopback (::1) here: the other rows passed, these need it and did not run: {}",
                           fmt::join(not_run, "; ")));
  }
  std::filesystem::remove_all(dir);
  std::_Exit(0);
}

TEST(ProxyTunnel, ProxiesAreHandedTheTargetsNameAndRefusedNamesReachNone) {
  EXPECT_EXIT(requests_through_live_proxies(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kalvenor
