#include "platform/tcp_connect.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "platform/host_lookup.hpp"
#include "platform/tls_verdict.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

namespace kalvenor::net {

namespace {

using boost::asio::ip::tcp;
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// `limit` from now as a time point; a limit too far to represent is the farthest time point.
std::chrono::steady_clock::time_point deadline_from_now(std::chrono::nanoseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  return limit >= std::chrono::steady_clock::time_point::max() - now ? std::chrono::steady_clock::time_point::max()
                                                                     : now + limit;
}

class ConnectOperation : public std::enable_shared_from_this<ConnectOperation> {
 public:
  ConnectOperation(boost::asio::io_context& io, std::function<void(ConnectResult)> done)
      : strand_(boost::asio::make_strand(io)), timer_(strand_), done_(std::move(done)) {}

  Strand strand() const { return strand_; }

  void cancel() {
    boost::asio::post(strand_, [self = shared_from_this()] {
      self->finish({ConnectOutcome::Failed, "cancelled", {}, {}, {}, boost::asio::error::operation_aborted, {}, {}});
    });
  }

  void start(const std::string& target, std::chrono::nanoseconds deadline, const LookupCaller& caller) {
    const auto colon = target.rfind(':');
    if (colon == std::string::npos)
      return finish({ConnectOutcome::Failed, "invalid socket address", {}, {}, {}, {}, {}, {}});
    std::string host = target.substr(0, colon);
    const std::string port_text = target.substr(colon + 1);
    std::uint16_t port = 0;
    const auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || parsed.ec != std::errc{} || parsed.ptr != port_text.data() + port_text.size()) {
      return finish({ConnectOutcome::Failed, "invalid port value", {}, {}, {}, {}, {}, {}});
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    timer_.expires_after(deadline);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      // Still waiting for the resolver: the name, not the host, is what did not answer.
      if (!self->host_.empty() && self->endpoints_.empty()) {
        return self->finish(lookup_failure(lookup_timed_out(self->host_, self->limit_)));
      }
      self->finish({ConnectOutcome::TimedOut, "timed out", {}, {}, {}, {}, {}, {}});
    });

    boost::system::error_code literal_error;
    const auto address = boost::asio::ip::make_address(host, literal_error);
    if (!literal_error) {
      endpoints_.emplace_back(address, port);
      return try_next();
    }
    // Not asio's resolver: it runs every lookup of the loop on one thread, so one name the resolver never answers
    // would hold every other name up to the resolver's own time-out.
    host_ = host;
    limit_ = deadline;
    // The lookup's thread may answer long after the operation ended and its loop is gone: it holds the operation
    // only weakly, and an operation still alive is still held by its timer on a running loop.
    net::start_lookup(
        LookupFamily::ProbesAndMonitors, host, port, SOCK_STREAM, deadline_from_now(deadline),
        [weak = weak_from_this()](Result<AddressList> found) {
          const auto self = weak.lock();
          if (!self) return;
          boost::asio::post(self->strand_, [self, found = std::make_shared<Result<AddressList>>(std::move(found))] {
            self->resolved(*found);
          });
        },
        caller);
  }

 private:
  void resolved(const Result<AddressList>& found) {
    if (finished_) return;
    if (!found) return finish(lookup_failure(found.error()));
    for (const addrinfo* item = found->get(); item != nullptr; item = item->ai_next) {
      tcp::endpoint endpoint;
      if (item->ai_addrlen > endpoint.capacity()) continue;
      std::memcpy(endpoint.data(), item->ai_addr, item->ai_addrlen);
      endpoint.resize(item->ai_addrlen);
      endpoints_.push_back(endpoint);
    }
    try_next();
  }

  static ConnectResult lookup_failure(const Error& error) {
    return {ConnectOutcome::Failed, error.message, {}, {}, {}, {}, {}, error.kind};
  }

  void try_next() {
    if (finished_) return;
    if (next_ >= endpoints_.size()) {
      const bool refused = last_error_ == boost::asio::error::connection_refused;
      return finish({refused ? ConnectOutcome::Refused : ConnectOutcome::Failed,
                     last_error_ ? last_error_.message() : "no address to connect to",
                     {},
                     {},
                     {},
                     last_error_,
                     {},
                     {}});
    }
    const tcp::endpoint endpoint = endpoints_[next_++];
    socket_ = std::make_shared<tcp::socket>(strand_);
    boost::system::error_code ec;
    socket_->open(endpoint.protocol(), ec);
    if (ec) {
      last_error_ = ec;
      return try_next();
    }
    socket_->async_connect(endpoint,
                           [self = shared_from_this(), socket = socket_](const boost::system::error_code& ec) {
                             if (self->finished_) return;
                             if (ec) {
                               self->last_error_ = ec;
                               boost::system::error_code ignored;
                               socket->close(ignored);
                               return self->try_next();
                             }
                             ConnectResult result{ConnectOutcome::Connected, {}, socket, {}, {}, {}, {}, {}};
                             boost::system::error_code peer_error;
                             boost::system::error_code local_error;
                             const auto peer = socket->remote_endpoint(peer_error);
                             const auto local = socket->local_endpoint(local_error);
                             if (!peer_error) result.peer = peer;
                             if (!local_error) result.local = local;
                             if (peer_error || local_error)
                               result.address_error = (peer_error ? peer_error : local_error).message();
                             self->finish(std::move(result));
                           });
  }

  void finish(ConnectResult result) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    if (result.outcome != ConnectOutcome::Connected && socket_) {
      boost::system::error_code ignored;
      socket_->close(ignored);
    }
    auto done = std::move(done_);
    done(std::move(result));
  }

  Strand strand_;
  boost::asio::steady_timer timer_;
  std::string host_;  // a name being looked up (empty for an address)
  std::chrono::nanoseconds limit_{0};
  std::vector<tcp::endpoint> endpoints_;
  std::size_t next_ = 0;
  std::shared_ptr<tcp::socket> socket_;
  boost::system::error_code last_error_;
  bool finished_ = false;
  std::function<void(ConnectResult)> done_;
};

}  // namespace

CancelConnect async_tcp_connect(boost::asio::io_context& io, const std::string& target,
                                std::chrono::nanoseconds deadline, std::function<void(ConnectResult)> done,
                                const LookupCaller& caller) {
  auto operation = std::make_shared<ConnectOperation>(io, std::move(done));
  boost::asio::post(operation->strand(),
                    [operation, target, deadline, caller] { operation->start(target, deadline, caller); });
  return [weak = std::weak_ptr<ConnectOperation>(operation)] {
    if (auto operation = weak.lock()) operation->cancel();
  };
}

bool local_shortage(const ConnectResult& result) {
  namespace error = boost::asio::error;
  const auto& code = result.code;
  return code == error::no_descriptors || code == boost::system::errc::too_many_files_open_in_system ||
         code == error::no_buffer_space || code == boost::system::errc::address_not_available;
}

std::chrono::nanoseconds seconds_bound(std::uint64_t seconds) {
  constexpr std::uint64_t kMaxSeconds =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000'000);
  return seconds >= kMaxSeconds ? std::chrono::nanoseconds::max() : std::chrono::seconds(seconds);
}

namespace {

struct PortWalk : std::enable_shared_from_this<PortWalk> {
  boost::asio::io_context* io = nullptr;
  std::string host;
  std::vector<std::uint16_t> ports;
  std::chrono::nanoseconds deadline{0};
  std::function<bool(const PortAttempt&)> accept;
  std::function<void(std::optional<PortAttempt>)> done;
  LookupCaller caller;
  std::size_t index = 0;

  void next() {
    if (index >= ports.size()) return done(std::nullopt);
    const std::uint16_t port = ports[index++];
    const auto started = std::chrono::steady_clock::now();
    async_tcp_connect(
        *io, fmt::format("{}:{}", host, port), deadline,
        [self = shared_from_this(), port, started](ConnectResult result) {
          PortAttempt attempt{port, std::move(result), std::chrono::steady_clock::now() - started};
          const bool taken = self->accept(attempt);
          if (attempt.result.socket) {
            boost::system::error_code ignored;
            attempt.result.socket->close(ignored);
          }
          if (taken) return self->done(std::move(attempt));
          self->next();
        },
        caller);
  }
};

}  // namespace

void async_try_ports(boost::asio::io_context& io, std::string host, std::vector<std::uint16_t> ports,
                     std::chrono::nanoseconds deadline, std::function<bool(const PortAttempt&)> accept,
                     std::function<void(std::optional<PortAttempt>)> done, const LookupCaller& caller) {
  auto walk = std::make_shared<PortWalk>();
  walk->caller = caller;
  walk->io = &io;
  walk->host = std::move(host);
  walk->ports = std::move(ports);
  walk->deadline = deadline;
  walk->accept = std::move(accept);
  walk->done = std::move(done);
  walk->next();
}

Error tls_failure(unsigned long openssl_error) {
  // The reasons below are the TLS library's own: the same numbers in another library mean something else.
  if (ERR_GET_LIB(openssl_error) != ERR_LIB_SSL) {
    return make_error(error_kind("net.tlsFailed"), {{"code", std::to_string(openssl_error)}});
  }
  switch (ERR_GET_REASON(openssl_error)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
      return make_error(error_kind("tls.notTls"), {});
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      return make_error(error_kind("tls.noCommonVersion"), {});
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
      return make_error(error_kind("tls.handshakeRefused"), {});
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return make_error(error_kind("net.closed"), {});
    default:
      return make_error(error_kind("net.tlsFailed"), {{"code", std::to_string(openssl_error)}});
  }
}

Error handshake_failure(const boost::system::error_code& error, const SSL* ssl, std::string_view target) {
  if (std::strcmp(error.category().name(), "asio.ssl") == 0) {
    const auto code = static_cast<unsigned long>(error.value());
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      if (const ErrorKind* reason = tls::certificate_refusal(SSL_get_verify_result(ssl))) {
        return make_error(*reason, {{"target", std::string(target)}});
      }
    }
  }
  return asio_failure(error);
}

Error asio_failure(const boost::system::error_code& error) {
  namespace asio_error = boost::asio::error;
  const auto& category = error.category();
  const auto worded = [](const ErrorKind& kind, ErrorParams params = {}) {
    return make_error(kind, std::move(params));
  };
  // A TLS stream the peer ended without its close notice is a closed connection; the stream's other failures keep
  // their category and number below.
  if (error == asio_error::eof || error == boost::asio::ssl::error::stream_truncated)
    return worded(error_kind("net.closed"));
  if (error == asio_error::operation_aborted) return worded(error_kind("net.cancelled"));
  if (category == boost::system::system_category() || category == boost::system::generic_category())
    return files::system_failure(error.value());
  if (category == asio_error::get_netdb_category()) {
    if (error == asio_error::host_not_found || error == asio_error::no_data)
      return worded(error_kind("lookup.unknownName"));
    if (error == asio_error::host_not_found_try_again) return worded(error_kind("lookup.tryAgain"));
    return worded(error_kind("lookup.failed"), {{"code", std::to_string(error.value())}});
  }
  if (std::strcmp(category.name(), "asio.ssl") == 0) return tls_failure(static_cast<unsigned long>(error.value()));
  return worded(error_kind("net.failed"), {{"category", category.name()}, {"code", std::to_string(error.value())}});
}

}  // namespace kalvenor::net
