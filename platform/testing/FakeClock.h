#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/BlockedThread.h"
#include "platform/threads/Clock.h"

namespace velmora::testing {

// A clock that stands still until the test moves it. A sleep or timed wait
// on it lasts until advance() brings its deadline (a wait on a condition
// also ends when the condition is notified), so the test decides when each
// time-out happens and no outcome depends on how fast the machine runs.
// awaitWaitsUntil() tells the test that the code under test has reached a
// wait, and run() lets the test step the clock while the code runs. Safe to
// use from any thread.
class FakeClock final : public platform::Clock {
 public:
  TimePoint now() const override {
    const platform::MutexLock guard(timeLock_);
    return now_;
  }

  void sleepUntil(TimePoint deadline) const override {
    const platform::MutexLock guard(timeLock_);
    const Wait wait{deadline, nullptr};
    begin(wait);
    while (now_ < deadline) changed_.wait(timeLock_);
    end(wait);
  }

  std::cv_status waitUntil(platform::ConditionVariable& condition, platform::Mutex& mutex,
                           TimePoint deadline) const override REQUIRES(mutex) {
    const Wait wait{deadline, &condition};
    {
      const platform::MutexLock guard(timeLock_);
      if (now_ >= deadline) return std::cv_status::timeout;
      begin(wait);
    }
    // advance() notifies `condition` until this wait has ended: a
    // notification that came before the wait began is sent again.
    condition.wait(mutex);
    const platform::MutexLock guard(timeLock_);
    end(wait);
    return now_ >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
  }

  // Moves time on by `step`. Returns once every wait whose deadline that
  // reaches has woken up.
  void advance(Duration step) {
    const platform::MutexLock guard(timeLock_);
    now_ += step;
    changed_.notifyAll();
    while (
        std::ranges::any_of(waits_, [this](const Wait* wait) REQUIRES(timeLock_) { return wait->deadline <= now_; })) {
      for (const Wait* wait : waits_) {
        if (wait->deadline <= now_ && wait->condition != nullptr) wait->condition->notifyAll();
      }
      (void)changed_.waitUntil(timeLock_, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
    }
  }

  // Runs `call` on a thread of its own while `steps` moves the clock, and
  // hands back what it returned. A call still waiting once the steps are
  // done fails the test and is let go by moving the clock on a day, past
  // any deadline a test sets.
  template <typename Call>
  auto run(
      Call call, const std::function<void()>& steps = [] {}) {
    auto result = std::async(std::launch::async, std::move(call));
    steps();
    if (result.wait_for(hangLimit) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting on the clock";
      advance(std::chrono::hours(24));
    }
    return result.get();
  }

  // True once `count` sleeps or waits until exactly `deadline` are under
  // way; false after hangLimit.
  [[nodiscard]] bool awaitWaitsUntil(TimePoint deadline, std::size_t count = 1) const {
    const platform::MutexLock guard(timeLock_);
    return changed_.waitUntil(timeLock_, std::chrono::steady_clock::now() + hangLimit, [&]() REQUIRES(timeLock_) {
      return static_cast<std::size_t>(std::ranges::count(waits_, deadline, &Wait::deadline)) >= count;
    });
  }

 private:
  struct Wait {
    TimePoint deadline;
    platform::ConditionVariable* condition;  // null for a sleep
  };

  void begin(const Wait& wait) const REQUIRES(timeLock_) {
    waits_.push_back(&wait);
    changed_.notifyAll();
  }
  void end(const Wait& wait) const REQUIRES(timeLock_) {
    std::erase(waits_, &wait);
    changed_.notifyAll();
  }

  mutable platform::Mutex timeLock_;
  mutable platform::ConditionVariable changed_;  // time moved, or a wait began or ended
  mutable std::vector<const Wait*> waits_ GUARDED_BY(timeLock_);
  TimePoint now_ GUARDED_BY(timeLock_) = TimePoint(std::chrono::hours(24));
};

}  // namespace velmora::testing
