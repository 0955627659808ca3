#include "core/SendStallRule.h"

#include <poll.h>

#include <algorithm>

namespace velmora {

std::optional<SendStallRule::TimePoint> SendStallRule::cutAt(TimePoint progress) const {
  std::optional<TimePoint> cut = deadline;
  if (stallLimit) cut = std::min(cut.value_or(TimePoint::max()), progress + *stallLimit);
  return cut;
}

platform::System::WaitForRoom SendStallRule::waitForRoom(int fd) const {
  if (!limitsSends()) return {};
  // The send's progress: how many bytes had gone out, and when that was
  // first seen.
  struct Progress {
    std::size_t written = 0;
    TimePoint at;
  };
  auto progress = std::make_shared<Progress>(Progress{0, clock->now()});
  return [rule = *this, fd, progress](std::size_t written) -> std::expected<bool, platform::SystemError> {
    if (written != progress->written) *progress = {written, rule.clock->now()};
    const TimePoint cut = *rule.cutAt(progress->at);
    for (;;) {
      const auto left = cut - rule.clock->now();
      if (left <= Duration::zero()) return false;
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
          std::min<Duration>(left, std::chrono::duration_cast<Duration>(clockCheckInterval)));
      auto ready = platform::System::waitUntilReady(fd, POLLOUT, static_cast<int>(wait.count()));
      if (!ready || *ready) return ready;
    }
  };
}

}  // namespace velmora
