// The loopback HTTP + WebSocket server of the test bridge (127.0.0.1 only). Every route but the interface's
// static files needs the token: "Authorization: Bearer TOKEN", or "?token=TOKEN" for the page and the
// WebSocket, which cannot send headers.
//
//   GET  /?token=TOKEN                 the interface (its /assets/... files need no token)
//   POST /invoke/<command>             body: JSON arguments → {"ok":true,"value":...} | {"ok":false,"error":"..."}
//   POST /service/<service>/<op>       the shell services, same answer form
//   GET  /events?token=TOKEN           WebSocket: {"event","window","payload"} per event
//   GET  /bridge/dialogs               dialogs waiting for an answer
//   POST /bridge/dialogs/<id>          body {"value": ...}: answers one (null = cancelled)
//   GET  /bridge/window                the headless window's state and what was opened with the system
//   POST /bridge/window/close          the operator closes the window
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatcher.hpp"
#include "platform/result.hpp"
#include "shell/headless_desktop.hpp"
#include "shell/shell_services.hpp"
#include "test_bridge/bridge_events.hpp"

namespace kalvenor::test_bridge {

struct BridgeParts {
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<shell::ShellServices> services;
  std::shared_ptr<shell::HeadlessDesktop> desktop;
  std::shared_ptr<BridgeEvents> events;
  std::string token;
};

class BridgeServer {
 public:
  // Binds 127.0.0.1:port (0 = a free port).
  static Result<std::unique_ptr<BridgeServer>> bind(std::uint16_t port, BridgeParts parts);
  ~BridgeServer();
  std::uint16_t port() const;
  // Accepts connections until the process ends; one thread per connection.
  void serve_forever();

 private:
  struct Impl;
  explicit BridgeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kalvenor::test_bridge
