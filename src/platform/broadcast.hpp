// A bounded broadcast channel: every receiver sees each value sent after it subscribed, in order. The channel
// holds the newest `capacity` values; a receiver that falls further behind loses the oldest ones and is told
// how many, so one slow reader never slows the sender or the other readers. A receiver may subscribe as
// pending: it holds what is sent like any other, but counts as a receiver only once it is admitted, so a
// sender asking "did anyone get it" is not answered by a reader that may still be turned away. A value may be
// sent again for the receivers that came too late for it; those that were there for the first send skip it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kalvenor {

template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
 public:
  struct Received {
    enum class Kind : std::uint8_t { Value, Lagged, Empty, Closed } kind = Kind::Empty;
    std::optional<T> value;
    std::uint64_t skipped = 0;  // Lagged: how many values this receiver lost
  };

  class Receiver {
   public:
    ~Receiver() {
      std::lock_guard lock(channel_->mutex_);
      channel_->receivers_.erase(id_);
    }

    // A pending receiver counts as one from now on.
    void admit() {
      std::lock_guard lock(channel_->mutex_);
      if (auto it = channel_->receivers_.find(id_); it != channel_->receivers_.end()) it->second.admitted = true;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // The next value, the count lost before it, nothing yet, or the end of the channel.
    Received try_receive() {
      std::lock_guard lock(channel_->mutex_);
      const std::uint64_t oldest = channel_->next_sequence_ - channel_->held_.size();
      if (next_ < oldest) {
        const std::uint64_t skipped = oldest - next_;
        next_ = oldest;
        return {Received::Kind::Lagged, std::nullopt, skipped};
      }
      while (next_ < channel_->next_sequence_) {
        const Held& held = channel_->held_[static_cast<std::size_t>(next_++ - oldest)];
        if (held.repeat_of && first_ <= *held.repeat_of) continue;  // this receiver was sent the original
        return {Received::Kind::Value, held.value, 0};
      }
      return {channel_->closed_ ? Received::Kind::Closed : Received::Kind::Empty, std::nullopt, 0};
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Broadcast> channel, std::uint64_t id, std::uint64_t next)
        : channel_(std::move(channel)), id_(id), first_(next), next_(next) {}
    std::shared_ptr<Broadcast> channel_;
    std::uint64_t id_;
    const std::uint64_t first_;  // the number of the first value sent after it subscribed
    std::uint64_t next_;
  };

  static std::shared_ptr<Broadcast> create(std::size_t capacity) {
    return std::shared_ptr<Broadcast>(new Broadcast(capacity));
  }

  // `on_ready` runs (on the sender's thread, so it should only post work) after each send and at close.
  std::unique_ptr<Receiver> subscribe(std::function<void()> on_ready = {}) {
    return subscribe_as(true, std::move(on_ready));
  }

  // Holds what is sent from now on, but is not counted by send() until admitted.
  std::unique_ptr<Receiver> subscribe_pending(std::function<void()> on_ready = {}) {
    return subscribe_as(false, std::move(on_ready));
  }

  struct Delivery {
    std::size_t admitted = 0;    // admitted receivers that hold the value
    std::uint64_t sequence = 0;  // the value's number, for reached()
  };

  // Hands the value to every receiver subscribed now, pending ones included; with none it is dropped.
  Delivery send_numbered(T value) { return send_held(Held{std::move(value), std::nullopt}); }

  // Answers how many admitted receivers hold the value.
  std::size_t send(T value) { return send_numbered(std::move(value)).admitted; }

  // Sends `value` again, as a repeat of value `original`: a receiver subscribed when the original was sent
  // (one still pending then included) skips it, so nobody reads the same value twice. Answers how many
  // admitted receivers will read the repeat.
  std::size_t send_again(T value, std::uint64_t original) {
    return send_held(Held{std::move(value), original}).admitted;
  }

  // Whether a receiver admitted by now was subscribed when value `sequence` was sent: it holds or read it.
  bool reached(std::uint64_t sequence) const {
    std::lock_guard lock(mutex_);
    return std::any_of(receivers_.begin(), receivers_.end(),
                       [sequence](const auto& item) { return item.second.admitted && item.second.first <= sequence; });
  }

  // Receivers read what is held, then see Closed; later sends are dropped.
  void close() {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      for (const auto& [id, entry] : receivers_) {
        if (entry.on_ready) wake.push_back(entry.on_ready);
      }
    }
    for (const auto& ready : wake) ready();
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(mutex_);
    return receivers_.size();
  }

 private:
  struct Held {
    T value;
    std::optional<std::uint64_t> repeat_of;  // the number of the value this one repeats
  };

  struct Entry {
    std::function<void()> on_ready;
    bool admitted = false;
    std::uint64_t first = 0;  // the number of the first value it holds
  };

  explicit Broadcast(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  Delivery send_held(Held held) {
    std::vector<std::function<void()>> wake;
    Delivery delivery;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return delivery;
      delivery.sequence = next_sequence_++;
      if (receivers_.empty()) {
        held_.clear();  // nobody can read what is held any more
        return delivery;
      }
      for (const auto& [id, entry] : receivers_) {
        if (held.repeat_of && entry.first <= *held.repeat_of) continue;
        if (entry.admitted) ++delivery.admitted;
        if (entry.on_ready) wake.push_back(entry.on_ready);
      }
      held_.push_back(std::move(held));
      if (held_.size() > capacity_) held_.pop_front();
    }
    for (const auto& ready : wake) ready();
    return delivery;
  }

  std::unique_ptr<Receiver> subscribe_as(bool admitted, std::function<void()> on_ready) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    receivers_.emplace(id, Entry{std::move(on_ready), admitted, next_sequence_});
    return std::unique_ptr<Receiver>(new Receiver(this->shared_from_this(), id, next_sequence_));
  }

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<Held> held_;
  std::uint64_t next_sequence_ = 0;  // sequence number of the next value sent
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, Entry> receivers_;
  bool closed_ = false;
};

}  // namespace kalvenor
