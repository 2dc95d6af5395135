// Events from the core to the page. Each transport (the desktop web view, the loopback test bridge)
// implements this interface; the core never knows which one it talks to.
#pragma once

#include <string>

#include "platform/json.hpp"

namespace kalvenor {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // To every window.
  virtual void emit_all(const std::string& event, const json& payload) = 0;
  // To one window, by label ("main").
  virtual void emit_to(const std::string& window, const std::string& event, const json& payload) = 0;
};

// Drops every event; for contexts without a page.
class NullEventSink final : public EventSink {
 public:
  void emit_all(const std::string&, const json&) override {}
  void emit_to(const std::string&, const std::string&, const json&) override {}
};

}  // namespace kalvenor
