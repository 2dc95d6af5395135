// An event sink that keeps every event, so tests can wait for what the core emitted and inspect it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/events.hpp"

namespace kalvenor::test {

struct RecordedEvent {
  std::string window;  // "*" for events to every window
  std::string name;
  json payload;
};

class RecordingEventSink final : public EventSink {
 public:
  void emit_all(const std::string& event, const json& payload) override { add({"*", event, payload}); }
  void emit_to(const std::string& window, const std::string& event, const json& payload) override {
    add({window, event, payload});
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits until `done` holds for the events so far, or `limit` passes; returns whether it held.
  bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
  }

  // The concatenated "output" of the output events `name` for `device_id`.
  std::string output_of(const std::string& name, const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    auto it = outputs_.find(name + '\n' + device_id);
    return it == outputs_.end() ? std::string() : it->second;
  }

  // For predicates of wait_until, which run with the events locked.
  std::string output_of_unlocked(const std::string& name, const std::string& device_id) const {
    auto it = outputs_.find(name + '\n' + device_id);
    return it == outputs_.end() ? std::string() : it->second;
  }

  // Waits until the output of `name` for `device_id` contains `text`.
  bool wait_for_output(const std::string& name, const std::string& device_id, const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const std::string key = name + '\n' + device_id;
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      auto it = outputs_.find(key);
      return it != outputs_.end() && it->second.find(text) != std::string::npos;
    });
  }

  // Waits for an event `name` whose payload is `payload`; counts matching events.
  std::size_t count(const std::string& name, const json& payload) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += (e.name == name && e.payload == payload) ? 1 : 0;
    return n;
  }
  bool wait_for_event(const std::string& name, const json& payload, std::size_t times = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_until(
        [&](const std::vector<RecordedEvent>& all) {
          std::size_t n = 0;
          for (const auto& e : all) n += (e.name == name && e.payload == payload) ? 1 : 0;
          return n >= times;
        },
        limit);
  }

 private:
  void add(RecordedEvent event) {
    {
      std::lock_guard lock(mutex_);
      if (event.payload.is_object() && event.payload.contains("output")) {
        outputs_[event.name + '\n' + event.payload.value("device_id", "")] += event.payload.value("output", "");
      }
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::map<std::string, std::string> outputs_;  // by event name and device id
};

}  // namespace kalvenor::test
