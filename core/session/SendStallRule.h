#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "platform/system/SystemCall.h"
#include "platform/threads/Clock.h"

namespace velmora {

// The one rule for a send the application does not take, whichever side
// sends: the send fails with ETIMEDOUT once the application has taken no
// byte of it for `stallLimit`, or once `deadline` has come with bytes still
// to go, whichever is first. An application that keeps taking bytes, however
// slowly, is cut only by the deadline. Both are measured on `clock`; without
// either, a send waits as long as the application does.
//
// The bridge gives its sends a stall limit (a hung application is then
// reported as not running instead of holding the browser's frames); a
// Safari exchange gives them its deadline, so that no exchange runs past it.
// A plain value; any thread may use it.
struct SendStallRule {
  using TimePoint = platform::Clock::TimePoint;
  using Duration = platform::Clock::Duration;

  // How often a send waiting for room looks at the clock: the clock may be
  // a test's, whose time no system wait can follow.
  static constexpr std::chrono::milliseconds clockCheckInterval{50};

  std::shared_ptr<const platform::Clock> clock = platform::Clock::steady();
  std::optional<Duration> stallLimit;
  std::optional<TimePoint> deadline;

  // True when the rule can cut a send at all.
  bool limitsSends() const { return stallLimit.has_value() || deadline.has_value(); }

  // When a send whose last byte went out at `progress` is cut; nothing for
  // never.
  std::optional<TimePoint> cutAt(TimePoint progress) const;

  // The waits for room of one send on descriptor `fd` under a rule, for
  // System::writeAll: each waits until `fd` has room, false once the rule
  // cuts the send. Made on the sender's stack for each send; the rule must
  // outlive it. The clock is first read when the send first has to wait,
  // so a send the socket takes at once costs nothing more.
  class RoomWait {
   public:
    RoomWait(const SendStallRule& rule, int fd) : rule_(rule), fd_(fd) {}

    // `written`: the bytes of the send that have gone out so far.
    std::expected<bool, platform::SystemError> operator()(std::size_t written);

   private:
    const SendStallRule& rule_;
    const int fd_;
    std::size_t written_ = 0;
    std::optional<TimePoint> progressAt_;  // when `written_` was first seen
  };
};

}  // namespace velmora
