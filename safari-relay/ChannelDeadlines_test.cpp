#include "safari-relay/ChannelDeadlines.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/testing/FakeApp.h"
#include "platform/testing/FakeClock.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeChannel;
using testing::FakeClock;

// The watch's thread runs on a clock the test steps; a channel's sends fail
// once it is interrupted.
class ChannelDeadlinesTest : public ::testing::Test {
 protected:
  static bool isInterrupted(FakeChannel& channel) { return !channel.send("probe").has_value(); }

  // Waits (bounded) for the watch to interrupt `channel`.
  static bool becomesInterrupted(FakeChannel& channel) {
    const auto giveUp = std::chrono::steady_clock::now() + testing::hangLimit;
    while (!isInterrupted(channel)) {
      if (std::chrono::steady_clock::now() >= giveUp) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  const FakeClock::TimePoint start = clock->now();
  ChannelDeadlines deadlines{clock};
  std::shared_ptr<FakeChannel> first = std::make_shared<FakeChannel>();
  std::shared_ptr<FakeChannel> second = std::make_shared<FakeChannel>();
};

TEST_F(ChannelDeadlinesTest, InterruptsAtTheDeadlineAndNotBefore) {
  (void)deadlines.arm(first, start + 1s);
  ASSERT_TRUE(clock->awaitWaitsUntil(start + 1s));
  clock->advance(1s - 1ns);
  EXPECT_FALSE(isInterrupted(*first));
  clock->advance(1ns);
  EXPECT_TRUE(becomesInterrupted(*first));
}

TEST_F(ChannelDeadlinesTest, DisarmedChannelIsLeftAlone) {
  const auto ticket = deadlines.arm(first, start + 1s);
  (void)deadlines.arm(second, start + 2s);
  deadlines.disarm(ticket);
  clock->advance(2s);
  // The watch meets deadlines in order: by the second one's, the first is past.
  ASSERT_TRUE(becomesInterrupted(*second));
  EXPECT_FALSE(isInterrupted(*first));
}

TEST_F(ChannelDeadlinesTest, SoonerDeadlineArmedLaterIsMetFirst) {
  (void)deadlines.arm(first, start + 10s);
  ASSERT_TRUE(clock->awaitWaitsUntil(start + 10s));
  (void)deadlines.arm(second, start + 1s);
  ASSERT_TRUE(clock->awaitWaitsUntil(start + 1s)) << "the watch was not woken for the sooner deadline";
  clock->advance(1s);
  ASSERT_TRUE(becomesInterrupted(*second));
  // Back to waiting for the later deadline, which has not come.
  ASSERT_TRUE(clock->awaitWaitsUntil(start + 10s));
  EXPECT_FALSE(isInterrupted(*first));
  clock->advance(9s);
  EXPECT_TRUE(becomesInterrupted(*first));
}

}  // namespace
}  // namespace velmora
