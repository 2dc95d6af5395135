// The child's TLS client for the master API. The master's certificate is self-signed: what makes it the master
// is its Ed25519 key, pinned at binding, not a certificate authority.
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <charconv>
#include <cstring>

#include "enterprise_control/child.hpp"
#include "platform/curl_library.hpp"
#include "platform/error_kinds.hpp"
#include "platform/host_lookup.hpp"
#include "enterprise_control/enterprise_control.hpp"
#include "platform/refused_addresses.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/text.hpp"

namespace kalvenor::enterprise_control {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const ErrorKind& kKeyChanged = error_kind("enterprise.keyChanged");
constexpr const ErrorKind& kUnreadableAnswer = error_kind("enterprise.unreadableAnswer");

// The master could not be reached, said with why in a kind of its own.
Error unreachable(const Error& cause) {
  return error_with_cause(error_kind("enterprise.masterUnreachable"), {}, "cause", cause);
}

// Everything one exchange touches, owned by the caller's frame; the coroutine only borrows it.
struct Exchange {
  Exchange(const MasterEndpoint& e, const MasterCall& c) : endpoint(e), call(c) {}
  const MasterEndpoint& endpoint;
  const MasterCall& call;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::optional<asio::ssl::stream<tcp::socket>> stream;
  // The whole exchange's end, name lookup included.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  bool timed_out = false;
  std::optional<Result<MasterAnswer>> outcome;
};

crypto::Bytes served_key(const SSL* ssl) { return crypto::ed25519_public_key_of(SSL_get0_peer_certificate(ssl)); }

Result<MasterAnswer> read_answer(const std::string& text, crypto::Bytes key) {
  const auto split = text.find("\r\n\r\n");
  if (split == std::string::npos || !text.starts_with("HTTP/1.") || text.size() < 12) return fail(kUnreadableAnswer);
  int status = 0;
  auto [p, ec] = std::from_chars(text.data() + 9, text.data() + 12, status);
  if (ec != std::errc() || p != text.data() + 12) return fail(kUnreadableAnswer);
  MasterAnswer answer{status, nullptr, std::move(key)};
  auto body = parse_json(std::string_view(text).substr(split + 4));
  if (body) answer.body = std::move(*body);
  return answer;
}

// The Content-Length of an answer's head, when it has one.
std::optional<std::size_t> answer_length(std::string_view head) {
  std::size_t pos = 0;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    auto line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && ascii_lower(line.substr(0, colon)) == "content-length") {
      auto value = trim_white_space(line.substr(colon + 1));
      std::size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && p == value.data() + value.size()) return n;
    }
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return std::nullopt;
}

std::string request_text(const Exchange& x) {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\n", x.call.method,
                                 x.call.target, x.endpoint.host, x.endpoint.port);
  for (const auto& [name, value] : x.call.headers) text += fmt::format("{}: {}\r\n", name, value);
  text += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", x.call.body.size());
  text += x.call.body;
  return text;
}

void failed(Exchange* x, Error error) { x->outcome.emplace(fail(std::move(error))); }

asio::awaitable<void> run_exchange(Exchange* x) {
  // Not asio's resolver: its lookup thread is joined when the exchange's io_context goes, so a hung resolver would
  // hold the caller past the deadline.
  auto found = net::lookup_host(net::LookupFamily::MasterClient, x->endpoint.host, x->endpoint.port, SOCK_STREAM,
                                x->deadline, kRequestTimeout);
  if (!found) co_return failed(x, unreachable(found.error()));
  // Connected only to the addresses just resolved and checked, never to a second lookup's answer.
  std::vector<tcp::endpoint> allowed;
  std::string refused;
  for (const addrinfo* item = found->get(); item != nullptr; item = item->ai_next) {
    tcp::endpoint endpoint;
    if (item->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), item->ai_addr, item->ai_addrlen);
    endpoint.resize(item->ai_addrlen);
    if (http::is_refused_address(endpoint.data())) {
      refused = http::address_text(endpoint.data());
    } else {
      allowed.push_back(endpoint);
    }
  }
  if (allowed.empty() && !refused.empty()) co_return failed(x, unreachable(http::refused_address_failure(refused)));
  auto [connect_ec, connected] =
      co_await asio::async_connect(x->stream->lowest_layer(), allowed, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return failed(x, unreachable(net::asio_failure(connect_ec)));
  auto [handshake_ec] =
      co_await x->stream->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (handshake_ec) {
    const std::string target = curl::target_text("https", x->endpoint.host, x->endpoint.port);
    co_return failed(x, unreachable(net::handshake_failure(handshake_ec, x->stream->native_handle(), target)));
  }

  // Nothing is sent, not even the node's credentials, before the served key is known to be the pinned one.
  auto key = served_key(x->stream->native_handle());
  if (x->call.pinned_key ? key != *x->call.pinned_key : key.empty()) {
    co_return failed(x, x->call.pinned_key ? make_error(kKeyChanged, {}) : make_error(kUnreadableAnswer, {}));
  }

  auto request = request_text(*x);
  auto [write_ec, written] =
      co_await asio::async_write(*x->stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  crypto::secure_zero(request);
  if (write_ec) co_return failed(x, unreachable(net::asio_failure(write_ec)));

  std::string text;
  std::array<char, 16384> chunk{};
  for (;;) {
    auto [read_ec, n] = co_await x->stream->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    text.append(chunk.data(), n);
    if (text.size() > kMaxAnswerBytes) co_return failed(x, make_error(kUnreadableAnswer, {}));
    const auto split = text.find("\r\n\r\n");
    if (split != std::string::npos) {
      auto length = answer_length(std::string_view(text).substr(0, split));
      if (length && text.size() - split - 4 >= *length) {
        text.resize(split + 4 + *length);
        break;
      }
    }
    if (read_ec) {
      if (read_ec == asio::error::eof || read_ec == asio::ssl::error::stream_truncated) break;
      co_return failed(x, unreachable(net::asio_failure(read_ec)));
    }
  }
  x->outcome = read_answer(text, std::move(key));
  boost::system::error_code ignored;
  x->stream->lowest_layer().close(ignored);
}

}  // namespace

Result<MasterEndpoint> parse_master_address(std::string_view text) {
  const auto invalid = [&] {
    return fail(error_kind("enterprise.badMasterAddress"), {{"address", std::string(text)}});
  };
  std::string rest = trim_white_space(text);
  const auto lower = ascii_lower(rest);
  for (std::string_view scheme : {"https://", "http://"}) {
    if (lower.starts_with(scheme)) {
      rest.erase(0, scheme.size());
      break;
    }
  }
  if (rest.ends_with('/')) rest.pop_back();
  if (rest.empty() || rest.find_first_of("/?#@ \t\r\n\\") != std::string::npos) return invalid();
  MasterEndpoint endpoint;
  std::string port_text;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string::npos) return invalid();
    endpoint.host = rest.substr(1, close - 1);
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return invalid();
      port_text = after.substr(1);
    }
  } else {
    const auto colon = rest.find(':');
    endpoint.host = rest.substr(0, colon);
    if (colon != std::string::npos) port_text = rest.substr(colon + 1);
  }
  if (endpoint.host.empty()) return invalid();
  endpoint.port = kDefaultPort;
  if (!port_text.empty() || rest.ends_with(':')) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return invalid();
    }
    endpoint.port = static_cast<std::uint16_t>(value);
  }
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  endpoint.base = v6 ? fmt::format("https://[{}]:{}", endpoint.host, endpoint.port)
                     : fmt::format("https://{}:{}", endpoint.host, endpoint.port);
  return endpoint;
}

Result<MasterAnswer> call_master(const MasterEndpoint& endpoint, const MasterCall& call) {
  Exchange x(endpoint, call);
  x.tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
  // The certificate is self-signed; the key check after the handshake is the verification.
  x.tls.set_verify_mode(asio::ssl::verify_none);
  x.stream.emplace(x.io, x.tls);
  asio::steady_timer deadline(x.io);
  deadline.expires_at(x.deadline);
  deadline.async_wait([&x](boost::system::error_code ec) {
    if (ec) return;
    x.timed_out = true;
    boost::system::error_code ignored;
    x.stream->lowest_layer().close(ignored);
  });
  asio::co_spawn(x.io, run_exchange(&x), [&deadline](std::exception_ptr) { deadline.cancel(); });
  // The deadline closes the socket, which ends every pending step; the second bound only guards a resolver that
  // ignores the close.
  x.io.run_for(kRequestTimeout + std::chrono::seconds(5));
  // A step the deadline cut short reports the closed socket: the cause is the time-out.
  if (!x.outcome || (x.timed_out && !*x.outcome))
    return fail(
        unreachable(make_error(error_kind("net.timedOut"), {{"seconds", std::to_string(kRequestTimeout.count())}})));
  return std::move(*x.outcome);
}

}  // namespace kalvenor::enterprise_control
