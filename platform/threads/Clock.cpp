#include "platform/threads/Clock.h"

#include <thread>

namespace velmora::platform {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  void sleepUntil(TimePoint deadline) const override { std::this_thread::sleep_until(deadline); }

  std::cv_status waitUntil(ConditionVariable& condition, Mutex& mutex, TimePoint deadline) const override
      REQUIRES(mutex) {
    return condition.waitUntil(mutex, deadline);
  }
};

}  // namespace

const std::shared_ptr<const Clock>& Clock::steady() {
  static const auto* const clock = new std::shared_ptr<const Clock>(std::make_shared<SteadyClock>());
  return *clock;
}

}  // namespace velmora::platform
