#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>

#include "platform/threads/Mutex.h"

namespace velmora::platform {

// The monotonic time the programs read and wait for, behind an interface so
// that a test can stand a FakeClock in for it and step time itself. Every
// time-out, retry interval and deadline of a component that takes a Clock
// is measured on it, and each of its timed waits goes through it. Safe to
// use from any thread; steady() is the real one and lives for the process.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // The steady clock, shared by everything that is not given another.
  static const std::shared_ptr<const Clock>& steady();

  [[nodiscard]] virtual TimePoint now() const = 0;

  // Returns once `deadline` has come.
  virtual void sleepUntil(TimePoint deadline) const = 0;

  // Lets `mutex` go and waits for `condition` or `deadline`, then holds
  // `mutex` again. May return early, as any condition variable may; timeout
  // when the deadline has come.
  virtual std::cv_status waitUntil(ConditionVariable& condition, Mutex& mutex, TimePoint deadline) const
      REQUIRES(mutex) = 0;

  void sleepFor(std::chrono::duration<double> span) const {
    sleepUntil(now() + std::chrono::duration_cast<Duration>(span));
  }

  // waitUntil() with a deadline `timeout` from now.
  template <typename Rep, typename Period, typename Predicate>
  bool waitFor(ConditionVariable& condition, Mutex& mutex, std::chrono::duration<Rep, Period> timeout,
               Predicate ready) const REQUIRES(mutex) {
    return waitUntil(condition, mutex, now() + std::chrono::duration_cast<Duration>(timeout), std::move(ready));
  }

  // False when `deadline` came first and `ready` is still false.
  template <typename Predicate>
  bool waitUntil(ConditionVariable& condition, Mutex& mutex, TimePoint deadline, Predicate ready) const
      REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) {
      if (waitUntil(condition, mutex, deadline) == std::cv_status::timeout) return ready();
    }
    return true;
  }
};

}  // namespace velmora::platform
