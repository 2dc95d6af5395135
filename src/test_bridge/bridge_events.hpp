// Events for pages connected to the bridge's WebSocket: each connection has a queue the sink fills.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/events.hpp"

namespace kalvenor::test_bridge {

class EventQueue {
 public:
  void push(std::string message) {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
    }
    ready_.notify_one();
  }
  // The next message; blocks until there is one.
  std::string pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !messages_.empty(); });
    std::string message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> messages_;
};

class BridgeEvents final : public EventSink {
 public:
  std::shared_ptr<EventQueue> subscribe() {
    auto queue = std::make_shared<EventQueue>();
    std::lock_guard lock(mutex_);
    queues_.insert(queue);
    return queue;
  }
  void unsubscribe(const std::shared_ptr<EventQueue>& queue) {
    std::lock_guard lock(mutex_);
    queues_.erase(queue);
  }
  // The bridge serves one page window, "main": both forms reach every connected page.
  void emit_all(const std::string& event, const json& payload) override { emit_to("main", event, payload); }
  void emit_to(const std::string& window, const std::string& event, const json& payload) override {
    const std::string message = json{{"event", event}, {"window", window}, {"payload", payload}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(mutex_);
    for (const auto& queue : queues_) queue->push(message);
  }

 private:
  std::mutex mutex_;
  std::set<std::shared_ptr<EventQueue>> queues_;
};

}  // namespace kalvenor::test_bridge
