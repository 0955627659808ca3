#include "core/session/SendStallRule.h"

#include <poll.h>

#include <algorithm>

namespace velmora {

std::optional<SendStallRule::TimePoint> SendStallRule::cutAt(TimePoint progress) const {
  std::optional<TimePoint> cut = deadline;
  if (stallLimit) cut = std::min(cut.value_or(TimePoint::max()), progress + *stallLimit);
  return cut;
}

std::expected<bool, platform::SystemError> SendStallRule::RoomWait::operator()(std::size_t written) {
  if (!progressAt_ || written != written_) {
    written_ = written;
    progressAt_ = rule_.clock->now();
  }
  const std::optional<TimePoint> cut = rule_.cutAt(*progressAt_);
  for (;;) {
    int timeoutMilliseconds = -1;
    if (cut) {
      const Duration left = *cut - rule_.clock->now();
      if (left <= Duration::zero()) return false;
      timeoutMilliseconds = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(std::min<Duration>(left, clockCheckInterval)).count());
    }
    auto ready = platform::System::waitUntilReady(fd_, POLLOUT, timeoutMilliseconds);
    if (!ready || *ready) return ready;
  }
}

}  // namespace velmora
