#pragma once

#include <atomic>
#include <chrono>

namespace velmora {

// Lets at most one application launch through per interval: the connector
// waits that long for the application anyway, and one still starting must
// not be started twice. Safe from any thread.
class LaunchGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LaunchGate(Clock::duration interval) : interval_(interval) {}

  // True for the first call, then for the first call at least `interval`
  // after the last one let through.
  bool pass() {
    const auto now = Clock::now().time_since_epoch().count();
    auto last = lastPassed_.load();
    do {
      if (last != never && now - last < interval_.count()) return false;
    } while (!lastPassed_.compare_exchange_weak(last, now));
    return true;
  }

 private:
  static constexpr Clock::rep never = Clock::duration::min().count();

  const Clock::duration interval_;
  std::atomic<Clock::rep> lastPassed_{never};  // steady_clock ticks
};

}  // namespace velmora
