#include "websocket_server/websocket_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "device_access/reach_admission.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/error_kinds.hpp"
#include "platform/json.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace kalvenor::websocket_server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using device_monitor::DeviceStatusUpdate;
using device_monitor::UpdateChannel;
using namespace std::chrono_literals;

constexpr std::string_view kArea = "[WebSocket]";
constexpr std::size_t kTokenBytes = 32;
constexpr auto kHandshakeTimeout = 10s;
// A client that answers no ping for this long (it reads nothing) is dropped, so a stalled send ends too.
constexpr auto kIdleTimeout = 60s;
constexpr std::size_t kMaxRequestHeader = 8 * 1024;
constexpr std::size_t kMaxClientMessage = 64 * 1024;
constexpr auto kAcceptRetryPause = 100ms;
constexpr auto kStopWait = 2s;

// Who may open the feed: the start's token, and pages of these origins.
struct Access {
  std::string token;
  std::vector<std::string> origins;
};

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The JSON tree keeps object keys sorted, so each message text is fixed by its values.
std::string welcome_message() {
  return compact(json{{"message", "WebSocket 连接成功"},
                      {"timestamp", timeutil::rfc3339_local_exact(timeutil::now())},
                      {"type", "welcome"}});
}

std::string update_message(const DeviceStatusUpdate& update) {
  return compact(json{{"data", update}, {"type", "device_status_update"}});
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const Access> access)
      : ws_(std::move(socket)), timer_(ws_.get_executor()), access_(std::move(access)) {}

  // Subscribes at once, so updates sent during the handshake wait for the client, but as pending until the
  // handshake is accepted: the monitor sends its initial status once more when no accepted client got it,
  // and a connection that is then refused must not answer that for the page.
  void start(const std::shared_ptr<UpdateChannel>& channel) {
    std::weak_ptr<Connection> weak = shared_from_this();
    receiver_ = channel->subscribe_pending([weak, executor = ws_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto connection = weak.lock()) connection->pump();
      });
    });
    auto self = shared_from_this();
    timer_.expires_after(kHandshakeTimeout);
    timer_.async_wait([self](const boost::system::error_code& ec) {
      if (ec) return;
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeader);
    http::async_read(ws_.next_layer(), buffer_, *parser_,
                     [self](const boost::system::error_code& ec, std::size_t) { self->on_request(ec); });
  }

 private:
  // Why the handshake is refused, or empty. The token is compared in constant time and never logged.
  std::string refusal(const http::request<http::empty_body>& request) const {
    if (const auto origin = request.find(http::field::origin); origin != request.end()) {
      const std::string_view value(origin->value().data(), origin->value().size());
      if (std::find(access_->origins.begin(), access_->origins.end(), value) == access_->origins.end()) {
        return "foreign origin";
      }
    }
    const std::string_view target(request.target().data(), request.target().size());
    if (!crypto::same_secret(query_value(target, "token"), access_->token)) return "missing or wrong token";
    return {};
  }

  void on_request(const boost::system::error_code& ec) {
    if (ec) return finish(ec.message());
    request_ = parser_->release();
    if (const auto why = refusal(request_); !why.empty()) return refuse(why);
    timer_.cancel();
    ws_.set_option(websocket::stream_base::timeout{kHandshakeTimeout, kIdleTimeout, true});
    ws_.read_message_max(kMaxClientMessage);
    ws_.text(true);
    ws_.async_accept(request_, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return self->finish(ec.message());
      self->receiver_->admit();
      log::say(kArea, "WebSocket 连接已建立");
      self->write(welcome_message(), [self](const boost::system::error_code& ec) {
        if (ec) return self->finish(ec.message());
        self->open_ = true;
        self->read_next();
        self->pump();
      });
    });
  }

  void refuse(const std::string& why) {
    receiver_.reset();
    auto response = std::make_shared<http::response<http::string_body>>(http::status::forbidden, request_.version());
    response->set(http::field::content_type, "text/plain");
    response->keep_alive(false);
    response->body() = "forbidden";
    response->prepare_payload();
    http::async_write(ws_.next_layer(), *response,
                      [self = shared_from_this(), response, why](const boost::system::error_code&, std::size_t) {
                        self->timer_.cancel();
                        self->finish(fmt::format("handshake refused (403): {}", why));
                      });
  }

  void write(std::string text, std::function<void(const boost::system::error_code&)> then) {
    writing_ = true;
    outgoing_ = std::move(text);
    ws_.async_write(asio::buffer(outgoing_), [self = shared_from_this(), then = std::move(then)](
                                                 const boost::system::error_code& ec, std::size_t) {
      self->writing_ = false;
      then(ec);
    });
  }

  // Forwards what the receiver holds, one message at a time.
  void pump() {
    while (open_ && !writing_ && !finished_ && !closing_) {
      auto received = receiver_->try_receive();
      switch (received.kind) {
        case UpdateChannel::Received::Kind::Value:
          return write(update_message(*received.value),
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         if (!ec) return self->pump();
                         log::info(kArea, "发送状态更新失败: {}", ec.message());
                         self->finish();
                       });
        case UpdateChannel::Received::Kind::Lagged:
          log::info(kArea, "接收消息滞后，跳过了 {} 条消息", received.skipped);
          continue;
        case UpdateChannel::Received::Kind::Closed:
          log::info(kArea, "广播通道已关闭");
          return close();
        case UpdateChannel::Received::Kind::Empty:
          return;
      }
    }
  }

  void read_next() {
    ws_.async_read(incoming_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
      if (self->finished_ || self->closing_) return;
      if (ec == websocket::error::closed) {
        log::say(kArea, "客户端断开连接");
        return self->finish();
      }
      if (ec) {
        log::info(kArea, "接收消息失败: {}", ec.message());
        return self->finish();
      }
      // Pings are answered by the stream itself; binary frames are ignored.
      if (self->ws_.got_text()) log::say(kArea, "收到客户端消息: {}", beast::buffers_to_string(self->incoming_.data()));
      self->incoming_.consume(self->incoming_.size());
      self->read_next();
    });
  }

  // A close frame to the client, then the end.
  void close() {
    closing_ = true;
    ws_.async_close(websocket::close_code::going_away,
                    [self = shared_from_this()](const boost::system::error_code&) { self->finish(); });
  }

  // The connection's last line: closed, or why it failed.
  void finish(std::optional<std::string> error = std::nullopt) {
    if (finished_) return;
    finished_ = true;
    if (error) {
      log::info(kArea, "连接处理失败: {}", *error);
    } else {
      log::say(kArea, "连接已关闭");
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    receiver_.reset();
  }

  websocket::stream<tcp::socket> ws_;
  asio::steady_timer timer_;
  std::shared_ptr<const Access> access_;
  std::unique_ptr<UpdateChannel::Receiver> receiver_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::request<http::empty_body> request_;
  beast::flat_buffer incoming_;
  std::string outgoing_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

class Feed : public std::enable_shared_from_this<Feed> {
 public:
  Feed(std::shared_ptr<const Access> access, std::shared_ptr<device_monitor::DeviceMonitorService> monitor)
      : strand_(asio::make_strand(Runtime::instance().io())),
        acceptor_(strand_),
        retry_(strand_),
        access_(std::move(access)),
        monitor_(std::move(monitor)) {}

  // Listens on 127.0.0.1 only; the port that was bound, or the system's reason by its kind.
  std::expected<std::uint16_t, Error> bind(std::uint16_t port) {
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(net::asio_failure(ec));
    const auto bound = acceptor_.local_endpoint(ec);
    if (ec) return std::unexpected(net::asio_failure(ec));
    port_ = bound.port();
    return port_;
  }

  std::uint16_t port() const { return port_; }

  void accept_next() {
    acceptor_.async_accept(
        strand_, [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
          if (!self->acceptor_.is_open()) return;
          if (ec) {
            // A full descriptor table fails every accept: pause instead of spinning.
            log::info(kArea, "接受连接失败: {}", ec.message());
            self->retry_.expires_after(kAcceptRetryPause);
            return self->retry_.async_wait([self](const boost::system::error_code& ec) {
              if (!ec) self->accept_next();
            });
          }
          boost::system::error_code peer_error;
          // An update goes out when it happens, not when the page has acknowledged the one before.
          socket.set_option(tcp::no_delay(true), peer_error);
          const auto peer = socket.remote_endpoint(peer_error);
          log::say(kArea, "新连接: {}:{}", peer.address().to_string(), peer.port());
          std::make_shared<Connection>(std::move(socket), self->access_)->start(self->monitor_->updates());
          self->accept_next();
        });
  }

  // Closes the listener, then stops the monitor: its channel closes and every connection ends with a close frame.
  void stop() {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(strand_, [self = shared_from_this(), closed] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
      closed->set_value();
    });
    done.wait_for(kStopWait);
    monitor_->stop();
  }

  // Before accept_next only, while no handler can run.
  void close_unused() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  Strand strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::shared_ptr<const Access> access_;
  std::shared_ptr<device_monitor::DeviceMonitorService> monitor_;
  std::uint16_t port_ = 0;
};

// The one running feed; starts are taken one at a time.
struct Running {
  std::mutex mutex;
  std::shared_ptr<Feed> feed;
  // The running feed's starter, its answer, the addresses it watches and the ports it probes them on.
  MonitorStarter starter;
  std::string started;
  std::set<std::string> addresses;
  std::vector<ReachTarget> targets;
};

Running& running() {
  static Running* feed = new Running();  // never destroyed: connections may outlive static destructors
  return *feed;
}

}  // namespace

std::vector<ReachTarget> feed_targets(const std::vector<device_monitor::MonitoredDevice>& devices) {
  std::vector<ReachTarget> targets;
  targets.reserve(devices.size());
  for (const auto& device : devices) {
    targets.push_back({device.ip, device.probe_ports.value_or(device_monitor::MonitorConfig{}.default_ports), true});
  }
  return targets;
}

Result<std::string> start_websocket_monitor(FeedSettings settings) {
  auto& current = running();
  std::lock_guard lock(current.mutex);
  std::set<std::string> addresses;
  for (const auto& device : settings.devices) addresses.insert(device.ip);
  if (current.feed && !settings.starter.may_replace(current.starter)) {
    // A page that asks for every address the running feed watches, and may watch each on the ports the feed probes,
    // shares it rather than replacing it.
    if (std::includes(addresses.begin(), addresses.end(), current.addresses.begin(), current.addresses.end()) &&
        settings.may_watch(current.targets)) {
      return current.started;
    }
    return fail(error_kind("feedHeld"), {{"permission", std::string(device_access::kReachAnyAddress)}});
  }
  const auto stop_running = [&current] {
    if (!current.feed) return;
    std::exchange(current.feed, nullptr)->stop();
    log::say(kArea, "已停止旧的服务");
  };
  auto access = std::make_shared<Access>();
  access->token = encoding::hex_encode(crypto::random_bytes(kTokenBytes));
  access->origins = std::move(settings.allowed_origins);
  device_monitor::MonitorConfig config;
  config.check_interval = settings.check_interval;
  config.clock = settings.clock;
  auto monitor = device_monitor::DeviceMonitorService::create(std::move(config));
  auto feed = std::make_shared<Feed>(access, monitor);
  // The new port is bound first, so a start that cannot listen leaves the running feed as it was; only the
  // running feed's own port makes it step aside before the bind.
  const bool same_port = current.feed && settings.port != 0 && settings.port == current.feed->port();
  if (same_port) stop_running();
  const auto port = feed->bind(settings.port);
  if (!port) {
    feed->close_unused();
    log::info(kArea, "服务器启动失败: {}", port.error().message);
    return fail(error_with_cause(error_kind("websocket.startFailed"), {}, "reason", port.error()));
  }
  stop_running();
  log::say(kArea, "服务器已启动: 127.0.0.1:{}", *port);
  feed->accept_next();
  const std::size_t count = settings.devices.size();
  auto targets = feed_targets(settings.devices);
  monitor->start(std::move(settings.devices));
  current.feed = std::move(feed);
  current.starter = std::move(settings.starter);
  current.started =
      fmt::format("WebSocket 监控服务已启动: ws://127.0.0.1:{}/?token={}, 监控 {} 台设备", *port, access->token, count);
  current.addresses = std::move(addresses);
  current.targets = std::move(targets);
  return current.started;
}

void stop_websocket_monitor() {
  auto& current = running();
  std::lock_guard lock(current.mutex);
  if (current.feed) std::exchange(current.feed, nullptr)->stop();
}

}  // namespace kalvenor::websocket_server
