// The prefix scan's probe of one host. The HTTPS check is the one place that needs TLS and HTTP on the loop;
// Beast is heavy to compile, so it stays in this file alone.
#include "ipam/scan_probe.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <memory>
#include <optional>

#include "platform/icmp.hpp"
#include "platform/text.hpp"

namespace kalvenor::ipam {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr std::uint16_t kSshPort = 22;
constexpr std::uint16_t kHttpsPort = 443;
constexpr std::size_t kBannerBytes = 64;
// More than any status line and headers a web front answers with; a larger head is no answer.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

void close_quietly(asio::ip::tcp::socket& socket) {
  error_code ignored;
  socket.close(ignored);
}

// One HTTPS exchange: no proxy (the connect goes straight to the address), no certificate check, any status.
struct HttpsExchange {
  std::optional<asio::ssl::context> tls;
  std::optional<asio::ssl::stream<asio::ip::tcp::socket>> stream;
  boost::beast::flat_buffer buffer{kHeaderLimit};
  http::request<http::empty_body> request;
  http::response_parser<http::empty_body> parser;
  std::shared_ptr<asio::steady_timer> deadline;
  bool expired = false;
};

class HostProbe : public std::enable_shared_from_this<HostProbe> {
 public:
  HostProbe(asio::io_context& io, std::string address, const ScanProbeLimits& limits,
            std::function<void(ScanProbeAnswer)> done)
      : io_(io),
        strand_(asio::make_strand(io)),
        address_(std::move(address)),
        limits_(limits),
        done_(std::move(done)) {}

  // The three methods run side by side, each on its own socket; the answer is put together in their order once
  // all three are done, so a host costs its slowest method rather than the sum of all three.
  void start() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->echo(0);
      self->ssh();
      self->https();
    });
  }

 private:
  // Runs `step` on the probe's strand after the shortage wait.
  void after_shortage_wait(std::function<void()> step) {
    auto timer = std::make_shared<asio::steady_timer>(strand_, kShortageWait);
    timer->async_wait([timer, step = std::move(step)](const error_code&) { step(); });
  }

  void echo(int retries) {
    net::async_ipv4_echo(io_, address_, limits_.echo, [self = shared_from_this(), retries](net::EchoResult result) {
      if (net::local_shortage(result) && retries < kShortageRetries) {
        return self->after_shortage_wait([self, retries] { self->echo(retries + 1); });
      }
      asio::dispatch(self->strand_, [self, outcome = result.outcome] {
        self->echo_reply_ = outcome == net::EchoOutcome::Reply;
        self->echo_sent_ = outcome != net::EchoOutcome::NoPlace;
        self->method_done();
      });
    });
  }

  void ssh() {
    connect_past_shortage(io_, address_ + ":" + std::to_string(kSshPort), limits_.connect,
                          [self = shared_from_this()](net::ConnectResult result) {
                            asio::dispatch(self->strand_, [self, result = std::move(result)] {
                              if (result.outcome != net::ConnectOutcome::Connected) return self->method_done();
                              self->read_banner(result.socket);
                            });
                          });
  }

  // One read; the first piece alone decides, as SSH servers send their whole banner line at once.
  void read_banner(std::shared_ptr<asio::ip::tcp::socket> socket) {
    auto timer = std::make_shared<asio::steady_timer>(strand_, limits_.banner);
    timer->async_wait([socket](const error_code& ec) {
      if (!ec) close_quietly(*socket);
    });
    socket->async_read_some(
        asio::buffer(banner_),
        asio::bind_executor(strand_, [self = shared_from_this(), socket, timer](const error_code& ec, std::size_t n) {
          timer->cancel();
          close_quietly(*socket);
          if (!ec && n > 0) {
            const std::string text = valid_utf8(std::string_view(self->banner_.data(), n));
            self->ssh_found_ = text.size() >= 4 && text.starts_with("SSH-");
          }
          self->method_done();
        }));
  }

  void https() {
    auto exchange = std::make_shared<HttpsExchange>();
    try {
      exchange->tls.emplace(asio::ssl::context::tls_client);
      exchange->tls->set_verify_mode(asio::ssl::verify_none);
    } catch (const std::exception&) {
      return method_done();  // no TLS client to be had: no HTTPS
    }
    exchange->deadline = std::make_shared<asio::steady_timer>(strand_, limits_.https_total);
    exchange->deadline->async_wait([exchange](const error_code& ec) {
      if (ec) return;
      exchange->expired = true;
      if (exchange->stream) close_quietly(exchange->stream->next_layer());
    });
    connect_past_shortage(io_, address_ + ":" + std::to_string(kHttpsPort), limits_.https_connect,
                          [self = shared_from_this(), exchange](net::ConnectResult result) {
                            asio::dispatch(self->strand_, [self, exchange, result = std::move(result)] {
                              if (result.outcome != net::ConnectOutcome::Connected || exchange->expired) {
                                if (result.socket) close_quietly(*result.socket);
                                return self->https_done(*exchange, false);
                              }
                              exchange->stream.emplace(std::move(*result.socket), *exchange->tls);
                              self->handshake(exchange);
                            });
                          });
  }

  void handshake(std::shared_ptr<HttpsExchange> exchange) {
    exchange->stream->async_handshake(
        asio::ssl::stream_base::client,
        asio::bind_executor(strand_, [self = shared_from_this(), exchange](const error_code& ec) {
          if (ec) return self->https_done(*exchange, false);
          self->send_request(exchange);
        }));
  }

  void send_request(std::shared_ptr<HttpsExchange> exchange) {
    exchange->request = http::request<http::empty_body>(http::verb::get, "/", 11);
    exchange->request.set(http::field::host, address_);
    exchange->request.set(http::field::accept, "*/*");
    http::async_write(
        *exchange->stream, exchange->request,
        asio::bind_executor(strand_, [self = shared_from_this(), exchange](const error_code& ec, std::size_t) {
          if (ec) return self->https_done(*exchange, false);
          self->read_answer(exchange);
        }));
  }

  void read_answer(std::shared_ptr<HttpsExchange> exchange) {
    exchange->parser.header_limit(kHeaderLimit);
    http::async_read_header(
        *exchange->stream, exchange->buffer, exchange->parser,
        asio::bind_executor(strand_, [self = shared_from_this(), exchange](const error_code& ec, std::size_t) {
          // Any status counts; the body is left unread.
          self->https_done(*exchange, !ec && exchange->parser.is_header_done());
        }));
  }

  void https_done(HttpsExchange& exchange, bool answered) {
    exchange.deadline->cancel();
    if (exchange.stream) close_quietly(exchange.stream->next_layer());
    https_found_ = answered && !exchange.expired;
    method_done();
  }

  // On the strand.
  void method_done() {
    if (--methods_running_ > 0) return;
    ScanProbeAnswer answer;
    answer.echo_reply = echo_reply_;
    answer.echo_sent = echo_sent_;
    if (ssh_found_) answer.open_ports.push_back(kSshPort);
    if (https_found_) answer.open_ports.push_back(kHttpsPort);
    auto done = std::move(done_);
    done(std::move(answer));
  }

  asio::io_context& io_;
  Strand strand_;
  std::string address_;
  ScanProbeLimits limits_;
  std::function<void(ScanProbeAnswer)> done_;
  int methods_running_ = 3;
  bool echo_reply_ = false;
  bool echo_sent_ = true;
  bool ssh_found_ = false;
  bool https_found_ = false;
  std::array<char, kBannerBytes> banner_{};
};

}  // namespace

void async_probe_ip_auto(asio::io_context& io, std::string address, const ScanProbeLimits& limits,
                         std::function<void(ScanProbeAnswer)> done) {
  std::make_shared<HostProbe>(io, std::move(address), limits, std::move(done))->start();
}

}  // namespace kalvenor::ipam
