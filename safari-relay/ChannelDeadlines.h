#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "core/AppChannel.h"
#include "platform/Clock.h"
#include "platform/Mutex.h"

namespace velmora {

// Interrupts a channel once its deadline has passed. AppChannel::send() has
// no time limit, and an application that stops reading would hold a relay
// exchange in a send for good; the interrupt makes that send fail at the
// deadline (and ends the channel's reader), so no exchange runs past it.
//
// One watch thread serves every channel armed here; it holds only its own
// state and the armed channels, never the owner. Destroying the object
// stops and joins the thread; armed channels are then left alone. Deadlines
// are times of the clock it is made with. Any thread may arm and disarm.
class ChannelDeadlines {
 public:
  using TimePoint = platform::Clock::TimePoint;
  using Ticket = std::pair<TimePoint, std::uint64_t>;

  explicit ChannelDeadlines(std::shared_ptr<const platform::Clock> clock = platform::Clock::steady());
  ~ChannelDeadlines();

  ChannelDeadlines(const ChannelDeadlines&) = delete;
  ChannelDeadlines& operator=(const ChannelDeadlines&) = delete;

  // Interrupts `channel` at `deadline` unless disarmed before.
  [[nodiscard]] Ticket arm(std::shared_ptr<AppChannel> channel, TimePoint deadline);

  // Forgets the channel of `ticket`. An interrupt the watch thread already
  // began may still reach it: interrupting a channel that is being closed
  // does no harm.
  void disarm(const Ticket& ticket);

 private:
  struct State {
    explicit State(std::shared_ptr<const platform::Clock> clock) : clock(std::move(clock)) {}

    const std::shared_ptr<const platform::Clock> clock;
    platform::Mutex lock;
    platform::ConditionVariable changed;
    std::map<Ticket, std::shared_ptr<AppChannel>> armed GUARDED_BY(lock);  // earliest deadline first
    std::uint64_t nextSerial GUARDED_BY(lock) = 0;
    // When the watch wakes next; max: only when notified.
    TimePoint wakeAt GUARDED_BY(lock) = TimePoint::max();
    bool stopping GUARDED_BY(lock) = false;
  };
  static void watch(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace velmora
