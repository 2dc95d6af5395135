#include "test_bridge/bridge_server.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/error_kinds.hpp"
#include "platform/json.hpp"
#include "platform/json_text.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "shell/ui_assets.hpp"

namespace kalvenor::test_bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr std::size_t kMaxBody = 64u * 1024u * 1024u;
// What is read and dropped of a refused body, at most, so the client reads the refusal instead of a reset.
constexpr std::size_t kMaxDrainedBytes = 4 * kMaxBody;
constexpr auto kMaxDrainTime = std::chrono::seconds(10);

std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

Response make_response(const Request& req, http::status status, std::string body, std::string_view type) {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  // The page's address carries the token: never send it on as a referrer.
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Answers go out as ASCII text, as the desktop window's are: the page decodes it fastest.
Response json_response(const Request& req, http::status status, const json& body) {
  return make_response(req, status, ascii_json_text(body), "application/json");
}

Response envelope(const Request& req, const Answer& answer) {
  // The text of {"ok": true, "value": answer}, without copying the answer into that object.
  if (answer)
    return make_response(req, http::status::ok, "{\"ok\":true,\"value\":" + ascii_json_text(*answer) + "}",
                         "application/json");
  return json_response(req, http::status::ok, error_envelope(answer.error()));
}

Answer wait_for(std::function<void(Reply)> start) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  start([promise](Answer answer) { promise->set_value(std::move(answer)); });
  return future.get();
}

}  // namespace

struct BridgeServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  BridgeParts parts;
  std::uint16_t port = 0;

  bool authorized(const Request& req) const {
    auto header = req[http::field::authorization];
    constexpr std::string_view prefix = "Bearer ";
    if (header.starts_with(prefix)) {
      return crypto::same_secret(std::string_view(header.data(), header.size()).substr(prefix.size()), parts.token);
    }
    return false;
  }

  bool authorized_by_query(const Request& req) const {
    const std::string_view target(req.target().data(), req.target().size());
    return crypto::same_secret(query_value(target, "token"), parts.token);
  }

  // Only our own address: a page of another site that a rebound DNS name points here is turned away.
  bool host_allowed(const Request& req) const {
    const std::string host(req[http::field::host]);
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  // A browser opens a WebSocket for any page and says whose page it is: only our own page may listen.
  bool origin_allowed(const Request& req) const {
    const std::string origin(req[http::field::origin]);
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }

  Response handle(const Request& req) {
    const std::string target(req.target());
    const std::string path = path_of(target);
    const auto unauthorized = [&] {
      return json_response(req, http::status::unauthorized, json{{"ok", false}, {"error", "unauthorized"}});
    };
    const auto not_found = [&] {
      return json_response(req, http::status::not_found, json{{"ok", false}, {"error", "not found"}});
    };
    if (!host_allowed(req)) return json_response(req, http::status::forbidden, json{{"ok", false}, {"error", "host"}});

    if (req.method() == http::verb::get && (path == "/" || path == "/index.html")) {
      if (!authorized_by_query(req)) return unauthorized();
      return serve_asset(req, "/index.html");
    }
    if (req.method() == http::verb::post && path.starts_with("/invoke/")) {
      if (!authorized(req)) return unauthorized();
      auto args = parse_args(req);
      if (!args) return json_response(req, http::status::bad_request, json{{"ok", false}, {"error", args.error()}});
      const std::string command = path.substr(std::string_view("/invoke/").size());
      return envelope(
          req, wait_for([&](Reply reply) {
            parts.dispatcher->dispatch(command, CommandArgs{std::move(*args), false}, "main", std::move(reply));
          }));
    }
    if (req.method() == http::verb::post && path.starts_with("/service/")) {
      if (!authorized(req)) return unauthorized();
      const std::string rest = path.substr(std::string_view("/service/").size());
      const auto slash = rest.find('/');
      if (slash == std::string::npos) return not_found();
      auto args = parse_args(req);
      if (!args) return json_response(req, http::status::bad_request, json{{"ok", false}, {"error", args.error()}});
      return envelope(req, wait_for([&](Reply reply) {
                        parts.services->call(rest.substr(0, slash), rest.substr(slash + 1), *args, "main",
                                             std::move(reply));
                      }));
    }
    if (path.starts_with("/bridge/")) {
      if (!authorized(req)) return unauthorized();
      if (req.method() == http::verb::get && path == "/bridge/dialogs") {
        return json_response(req, http::status::ok, parts.desktop->pending_dialogs());
      }
      if (req.method() == http::verb::post && path.starts_with("/bridge/dialogs/")) {
        auto body = parse_args(req);
        if (!body) return json_response(req, http::status::bad_request, json{{"ok", false}, {"error", body.error()}});
        std::uint64_t id = 0;
        try {
          id = std::stoull(path.substr(std::string_view("/bridge/dialogs/").size()));
        } catch (const std::exception&) {
          return not_found();
        }
        json value = body->contains("value") ? (*body)["value"] : json(nullptr);
        if (!parts.desktop->answer_dialog(id, std::move(value))) return not_found();
        return json_response(req, http::status::ok, json{{"ok", true}});
      }
      if (req.method() == http::verb::get && path == "/bridge/window") {
        return json_response(req, http::status::ok, parts.desktop->state());
      }
      if (req.method() == http::verb::post && path == "/bridge/window/close") {
        parts.desktop->request_close();
        return json_response(req, http::status::ok, json{{"ok", true}});
      }
      return not_found();
    }
    // The interface's static files: the same public bundle the application embeds.
    if (req.method() == http::verb::get) return serve_asset(req, path);
    return not_found();
  }

  std::expected<json, std::string> parse_args(const Request& req) const {
    if (req.body().empty()) return json::object();
    auto args = parse_json(req.body());
    if (!args) return std::unexpected(args.error().message);
    if (!args->is_object()) return std::unexpected(std::string("请求体必须是 JSON 对象"));
    return std::move(*args);
  }

  Response serve_asset(const Request& req, const std::string& path) {
    const shell::EmbeddedAsset* asset = shell::find_asset(path);
    if (!asset) return json_response(req, http::status::not_found, json{{"ok", false}, {"error", "not found"}});
    auto content = shell::decompress_asset(*asset);
    if (!content) return json_response(req, http::status::internal_server_error, json{{"ok", false}});
    auto res = make_response(req, http::status::ok, std::move(*content), asset->mime);
    res.set("Content-Security-Policy", shell::kContentSecurityPolicy);
    return res;
  }

  void serve_events(tcp::socket socket, const Request& req) {
    // Subscribed before the handshake answer: once the page sees the socket open, every later event reaches it.
    auto queue = parts.events->subscribe();
    struct Unsubscribe {
      BridgeEvents* hub;
      decltype(queue) q;
      ~Unsubscribe() { hub->unsubscribe(q); }
    } unsubscribe{parts.events.get(), queue};
    websocket::stream<tcp::socket> ws(std::move(socket));
    beast::error_code ec;
    ws.accept(req, ec);
    // The page only listens: this thread only writes, and a failed write (the page went away) ends it.
    while (!ec) {
      const std::string message = queue->pop();
      ws.text(true);
      ws.write(asio::buffer(message), ec);
    }
  }

  // Answers 413 with the limit, then reads and drops what the client still sends (bounded in bytes and time):
  // closing a socket with unread data resets the connection, and the client would never see the answer.
  static void refuse_oversized(tcp::socket& socket, const Request& head) {
    auto res =
        json_response(head, http::status::payload_too_large,
                      json{{"ok", false}, {"error", fmt::format("request body exceeds {} MiB", kMaxBody >> 20)}});
    res.keep_alive(false);
    beast::error_code ec;
    http::write(socket, res, ec);
    if (ec) return;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    const int fd = socket.native_handle();
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto deadline = std::chrono::steady_clock::now() + kMaxDrainTime;
    std::array<char, 64 * 1024> dropped{};
    for (std::size_t drained = 0; drained < kMaxDrainedBytes && std::chrono::steady_clock::now() < deadline;) {
      const ssize_t n = ::recv(fd, dropped.data(), dropped.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  }

  void serve_connection(tcp::socket socket) {
    beast::flat_buffer buffer;
    // Room for large reads: a body of a few MB (a whole device list) then comes in a few hundred reads, not thousands.
    buffer.reserve(64 * 1024);
    beast::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBody);
      http::read(socket, buffer, parser, ec);
      if (ec == http::error::body_limit) return refuse_oversized(socket, parser.release());
      if (ec) return;
      Request req = parser.release();
      if (websocket::is_upgrade(req)) {
        // A refused upgrade ends the connection, and says so.
        const auto refuse = [&](http::status status, const char* why) {
          auto res = json_response(req, status, json{{"ok", false}, {"error", why}});
          res.keep_alive(false);
          http::write(socket, res, ec);
        };
        if (path_of(std::string(req.target())) != "/events" || !host_allowed(req) || !authorized_by_query(req)) {
          return refuse(http::status::unauthorized, "unauthorized");
        }
        if (!origin_allowed(req)) return refuse(http::status::forbidden, "origin");
        try {
          serve_events(std::move(socket), req);
        } catch (const std::exception&) {
        }
        return;
      }
      Response res;
      try {
        res = handle(req);
      } catch (const std::exception& e) {
        res = json_response(req, http::status::internal_server_error, json{{"ok", false}, {"error", e.what()}});
      }
      const bool keep_alive = res.keep_alive();
      http::write(socket, res, ec);
      if (ec || !keep_alive) return;
    }
  }
};

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BridgeServer::~BridgeServer() = default;

Result<std::unique_ptr<BridgeServer>> BridgeServer::bind(std::uint16_t port, BridgeParts parts) {
  auto impl = std::make_unique<Impl>();
  impl->parts = std::move(parts);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(error_kind("bridge.listenFailed"), {{"port", std::to_string(port)}, {"reason", ec.message()}});
  impl->port = impl->acceptor.local_endpoint().port();
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

std::uint16_t BridgeServer::port() const { return impl_->port; }

void BridgeServer::serve_forever() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(impl_->io);
    impl_->acceptor.accept(socket, ec);
    if (ec) {
      log::info("[Bridge]", "accept failed: {}", ec.message());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // e.g. out of descriptors: do not spin
      continue;
    }
    // Each answer and each event (a keystroke's echo) goes out at once, not when the page has acknowledged the
    // one before.
    socket.set_option(tcp::no_delay(true), ec);
    std::thread([impl = impl_.get(), socket = std::move(socket)]() mutable {
      impl->serve_connection(std::move(socket));
    }).detach();
  }
}

}  // namespace kalvenor::test_bridge
