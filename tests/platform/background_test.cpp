// The broadcast channel and the tick schedule that the background monitors are built on.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/broadcast.hpp"
#include "platform/reachability_monitor.hpp"
#include "platform/runtime.hpp"
#include "platform/tick_loop.hpp"
#include "support/manual_clock.hpp"

namespace kalvenor {
namespace {

using namespace std::chrono_literals;
using Channel = Broadcast<int>;
using Kind = Channel::Received::Kind;

// What a receiver reads until the channel has nothing more: values as numbers, a lag as "-skipped".
std::vector<long> drain(Channel::Receiver& receiver) {
  std::vector<long> out;
  for (int guard = 0; guard < 1000; ++guard) {
    auto r = receiver.try_receive();
    if (r.kind == Kind::Value) out.push_back(*r.value);
    if (r.kind == Kind::Lagged) out.push_back(-static_cast<long>(r.skipped));
    if (r.kind == Kind::Empty || r.kind == Kind::Closed) break;
  }
  return out;
}

TEST(Broadcast, ReceiversSeeLaterValuesAndLearnWhatTheyLost) {
  auto channel = Channel::create(3);
  EXPECT_EQ(channel->send(1), 0u) << "nobody listens: dropped";
  auto early = channel->subscribe();
  EXPECT_EQ(channel->send(2), 1u);
  int woken = 0;
  auto late = channel->subscribe([&woken] { ++woken; });
  for (int v = 3; v <= 7; ++v) EXPECT_EQ(channel->send(v), 2u);
  EXPECT_EQ(woken, 5);

  struct Case {
    const char* name;
    Channel::Receiver* receiver;
    std::vector<long> expected;
  };
  for (const Case& c : {Case{"subscribed before 2, 6 values sent, 3 held", early.get(), {-3, 5, 6, 7}},
                        Case{"subscribed after 2, 5 sent, 3 held", late.get(), {-2, 5, 6, 7}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drain(*c.receiver), c.expected);
  }
  channel->send(8);
  channel->close();
  EXPECT_EQ(channel->send(9), 0u) << "closed: dropped";
  EXPECT_EQ(drain(*early), std::vector<long>{8});
  EXPECT_EQ(early->try_receive().kind, Kind::Closed);
  early.reset();
  EXPECT_EQ(channel->receiver_count(), 1u);
}

// A pending receiver holds what is sent but answers "was it delivered" only once admitted.
TEST(Broadcast, PendingReceiversHoldValuesButCountOnlyOnceAdmitted) {
  auto channel = Channel::create(3);
  const auto dropped = channel->send_numbered(0);
  auto pending = channel->subscribe_pending();
  auto refused = channel->subscribe_pending();
  const auto first = channel->send_numbered(1);
  EXPECT_EQ(first.admitted, 0u) << "held for the pending receivers, yet nobody admitted got it";
  EXPECT_FALSE(channel->reached(first.sequence));
  refused.reset();
  EXPECT_FALSE(channel->reached(first.sequence)) << "a receiver gone before its admission reached nobody";
  auto late = channel->subscribe();
  EXPECT_FALSE(channel->reached(first.sequence)) << "admitted, but subscribed after 1 was sent";
  pending->admit();
  EXPECT_TRUE(channel->reached(first.sequence)) << "admitted since, and it holds 1";
  EXPECT_FALSE(channel->reached(dropped.sequence)) << "sent to nobody";
  EXPECT_EQ(channel->send(2), 2u);
  EXPECT_EQ(channel->receiver_count(), 2u);
  EXPECT_EQ(drain(*pending), (std::vector<long>{1, 2}));
  EXPECT_EQ(drain(*late), (std::vector<long>{2}));
}

// A repeat reaches only the receivers that came after the original, admitted or not; the others read it once.
TEST(Broadcast, ARepeatSkipsTheReceiversThatHeldTheOriginal) {
  auto channel = Channel::create(8);
  auto admitted = channel->subscribe();
  auto pending = channel->subscribe_pending();
  const auto original = channel->send_numbered(1);
  channel->send(2);
  int woken = 0;
  auto later = channel->subscribe([&woken] { ++woken; });
  auto later_pending = channel->subscribe_pending();
  EXPECT_EQ(channel->send_again(1, original.sequence), 1u) << "only the later admitted receiver counts";
  EXPECT_EQ(woken, 1);
  pending->admit();
  struct Case {
    const char* name;
    Channel::Receiver* receiver;
    std::vector<long> expected;
  };
  for (const Case& c : {Case{"admitted at the original", admitted.get(), {1, 2}},
                        Case{"pending at the original, admitted before the repeat is read", pending.get(), {1, 2}},
                        Case{"subscribed after the original", later.get(), {1}},
                        Case{"pending, subscribed after the original", later_pending.get(), {1}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drain(*c.receiver), c.expected);
  }
  EXPECT_EQ(channel->send_again(1, original.sequence), 1u);
  EXPECT_EQ(channel->send(3), 3u);
  EXPECT_EQ(drain(*admitted), (std::vector<long>{3})) << "a skipped repeat is not counted as lost";
}

// Period 1 s, on a clock the test moves; the first cycle lasts 2.5 s, the others end at once. Ticks: 0 (at
// once), then the ones due at 1 s and 2 s fire together when the long cycle ends, then 3 s on schedule.
TEST(TickLoop, FirstTickAtOnceMissedTicksCatchUp) {
  auto clock = test::ManualClock::create();
  std::mutex mutex;
  std::vector<double> starts;
  std::function<void()> end_long_cycle;
  const auto origin = clock->now();
  auto& io = Runtime::instance().io();
  auto loop = TickLoop::start(
      io, 1,
      [&](std::function<void()> finished) {
        {
          std::lock_guard lock(mutex);
          starts.push_back(std::chrono::duration<double>(clock->now() - origin).count());
          if (starts.size() == 1) return void(end_long_cycle = std::move(finished));
        }
        finished();
      },
      clock);
  const auto started = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        if (starts.size() >= count) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  ASSERT_TRUE(started(1));
  clock->advance(2500ms);
  end_long_cycle();
  ASSERT_TRUE(started(3));
  ASSERT_TRUE(clock->wait_for_pending(1, 10s)) << "waiting for the tick due at 3 s";
  clock->advance(500ms);
  ASSERT_TRUE(started(4));
  ASSERT_TRUE(clock->wait_for_pending(1, 10s)) << "waiting for the tick due at 4 s";
  loop->stop();
  ASSERT_TRUE(clock->wait_for_pending(0, 10s));
  clock->advance(2s);
  std::lock_guard lock(mutex);
  ASSERT_EQ(starts.size(), 4u) << "no cycle after stop";
  EXPECT_LT(starts[0], 0.3);
  EXPECT_NEAR(starts[1], 2.5, 0.3);
  EXPECT_NEAR(starts[2], 2.5, 0.3);
  EXPECT_NEAR(starts[3], 3.0, 0.3);
}

// A probe that could not be made (its echo found no place in time) is no sample: it neither marks an address
// offline nor counts as a change, so nothing is announced (and no alert raised) for it; the next real sample is
// compared with the last real one. Three in a row make the address's status unknown (announced as not measured), so
// a flood of probes cannot keep a down device shown as it was. Each address answers its script, one entry per
// probe, the last one repeated.
TEST(ReachabilityMonitor, ANotMeasuredSampleIsNeitherUpNorDownUntilThreeInARow) {
  const std::string unmeasured(kNotMeasured);
  const std::map<std::string, std::vector<std::string>> scripts = {
      {"10.0.0.1", {"online", unmeasured, "offline", unmeasured, "offline"}},
      {"10.0.0.2", {unmeasured, "offline", unmeasured, "offline"}},
      {"10.0.0.3", {unmeasured}},
      {"10.0.0.4", {"offline", unmeasured, "online"}},
      {"10.0.0.5", {"online", unmeasured, unmeasured, "online"}},
      {"10.0.0.6", {"online", unmeasured, unmeasured, unmeasured, unmeasured, "offline"}},
  };
  struct Scripted : ProbePolicy {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> scripts;
    std::map<std::string, std::size_t> probes;
    // Every announcement of a change, per address, and every status announced at all.
    std::map<std::string, std::vector<std::string>> changes;
    std::vector<std::string> announced;

    void prepare(std::size_t, ReachabilityMonitor&, std::function<void()> ready) override { ready(); }
    bool open_cycle(std::size_t, std::size_t) override { return true; }
    void probe(const ReachTarget& target, ReachDone done) override {
      std::string status;
      {
        std::lock_guard lock(mutex);
        const auto& script = scripts.at(target.ip);
        status = script[std::min(probes[target.ip]++, script.size() - 1)];
      }
      done({target.ip, status, std::nullopt, std::nullopt, "icmp"});
    }
    void swept(std::size_t, bool) override {}
    void announce(const ReachOutcome& outcome, bool changed, bool, ReachabilityMonitor&) override {
      std::lock_guard lock(mutex);
      announced.push_back(outcome.status);
      if (changed) changes[outcome.ip].push_back(outcome.status);
    }
    std::size_t fewest_probes() {
      std::lock_guard lock(mutex);
      std::size_t fewest = SIZE_MAX;
      for (const auto& [ip, script] : scripts) fewest = std::min(fewest, probes[ip]);
      return fewest;
    }
  };
  auto policy = std::make_shared<Scripted>();
  policy->scripts = scripts;
  auto clock = test::ManualClock::create();
  auto monitor = ReachabilityMonitor::create({1, 4, clock}, policy);
  std::vector<ReachTarget> targets;
  for (const auto& [ip, script] : scripts) targets.push_back({ip, {}, true});
  monitor->start(targets);
  // Cycles until every script ran out and once more; bounded.
  for (int tick = 0; tick < 50 && policy->fewest_probes() < 7; ++tick) {
    ASSERT_TRUE(clock->wait_for_pending(1, 10s));
    clock->advance(1s);
  }
  ASSERT_TRUE(clock->wait_for_pending(1, 10s));
  monitor->stop();
  std::lock_guard lock(policy->mutex);
  EXPECT_EQ(policy->changes, (std::map<std::string, std::vector<std::string>>{
                                 {"10.0.0.1", {"online", "offline"}},
                                 {"10.0.0.2", {"offline"}},
                                 {"10.0.0.3", {unmeasured}},
                                 {"10.0.0.4", {"offline", "online"}},
                                 {"10.0.0.5", {"online"}},
                                 {"10.0.0.6", {"online", unmeasured, "offline"}},
                             }));
  // Not measured is announced only for the addresses whose run reached three: once they reached it, and each
  // sample after while the run went on (10.0.0.3 from its third probe on, 10.0.0.6 at its fourth and fifth).
  const auto shown = std::count(policy->announced.begin(), policy->announced.end(), unmeasured);
  EXPECT_GE(shown, 5 + 2);
}

}  // namespace
}  // namespace kalvenor
