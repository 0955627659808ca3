#pragma once

#include <atomic>
#include <memory>

#include "platform/threads/Clock.h"

namespace velmora {

// Lets at most one application launch through per interval: the connector
// waits that long for the application anyway, and one still starting must
// not be started twice. Safe from any thread.
class LaunchGate {
 public:
  using Clock = platform::Clock;

  explicit LaunchGate(Clock::Duration interval, std::shared_ptr<const Clock> clock = Clock::steady())
      : interval_(interval), clock_(std::move(clock)) {}

  // True for the first call, then for the first call at least `interval`
  // after the last one let through.
  bool pass() {
    const auto now = clock_->now().time_since_epoch().count();
    auto last = lastPassed_.load();
    do {
      if (last != never && now - last < interval_.count()) return false;
    } while (!lastPassed_.compare_exchange_weak(last, now));
    return true;
  }

 private:
  static constexpr Clock::Duration::rep never = Clock::Duration::min().count();

  const Clock::Duration interval_;
  const std::shared_ptr<const Clock> clock_;
  std::atomic<Clock::Duration::rep> lastPassed_{never};  // the clock's ticks
};

}  // namespace velmora
