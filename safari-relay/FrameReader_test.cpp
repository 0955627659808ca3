#include "safari-relay/FrameReader.h"

#include <gtest/gtest.h>

#include <thread>

#include "VelmoraWire/Framing.h"
#include "VelmoraWire/testing/Frames.h"
#include "core/testing/FakeApp.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = FrameReader::Clock;
using testing::FakeChannel;
using testing::frameOf;
using testing::lengthPrefix;

// The application's side is the test: it delivers chunks of its stream and
// ends it; the reader under test reads the other side.
class FrameReaderTest : public ::testing::Test {
 protected:
  ~FrameReaderTest() override {
    // Lets the reader thread end before the next test.
    channel->interrupt();
    reader->waitForEnd(Clock::now() + 5s);
  }

  // Waits (bounded) until the reader has queued something or ended.
  void waitUntilQueuedOrClosed() {
    const auto limit = Clock::now() + 5s;
    for (;;) {
      const auto state = reader->state();
      if (!state.isEmpty || state.isClosed || Clock::now() >= limit) return;
      std::this_thread::sleep_for(1ms);
    }
  }

  // next() with a deadline far enough away that only a fault reaches it,
  // and how long it took.
  std::pair<std::optional<Bytes>, Clock::duration> timedNext(Clock::duration wait = 5s) {
    const auto start = Clock::now();
    auto frame = reader->next(start + wait);
    return {std::move(frame), Clock::now() - start};
  }

  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<FrameReader> reader = FrameReader::make(channel);
};

TEST_F(FrameReaderTest, TwoFramesInOneChunkComeOutInOrderWithoutWaiting) {
  channel->deliver(frameOf("first") + frameOf("second"));
  const auto [first, firstTook] = timedNext();
  const auto [second, secondTook] = timedNext();
  EXPECT_EQ(first, "first");
  EXPECT_EQ(second, "second");
  EXPECT_LT(firstTook + secondTook, 1s);
}

TEST_F(FrameReaderTest, FrameSplitOverReadsIsQueuedOnlyWhenComplete) {
  const Bytes whole = frameOf("a frame split over three reads");
  channel->deliver(whole.substr(0, 2));
  channel->deliver(whole.substr(2, 9));
  EXPECT_EQ(reader->next(Clock::now() + 50ms), std::nullopt);
  EXPECT_TRUE(reader->state().isEmpty);
  channel->deliver(whole.substr(11));
  EXPECT_EQ(timedNext().first, "a frame split over three reads");
}

TEST_F(FrameReaderTest, PastDeadlineStillHandsOutAQueuedFrame) {
  channel->deliver(frameOf("queued"));
  waitUntilQueuedOrClosed();
  EXPECT_EQ(reader->next(Clock::now() - 1s), "queued");

  // Nothing queued, stream open: one immediate timed wait, nothing.
  const auto [none, took] = timedNext(-1s);
  EXPECT_EQ(none, std::nullopt);
  EXPECT_LT(took, 1s);
  EXPECT_FALSE(reader->state().isClosed);
}

TEST_F(FrameReaderTest, FramesQueuedBeforeTheEndAreHandedOutFirst) {
  channel->deliver(frameOf("last words") + frameOf("").substr(0, 2));
  channel->endStream();
  EXPECT_EQ(timedNext().first, "last words");
  // The partial frame at the end is dropped; the end is seen at once.
  const auto [none, took] = timedNext();
  EXPECT_EQ(none, std::nullopt);
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(reader->state().isClosed);
}

TEST_F(FrameReaderTest, ConsumerIsWokenByTheEndNotItsDeadline) {
  std::jthread app([channel = channel] {
    std::this_thread::sleep_for(100ms);
    channel->endStream();
  });
  const auto [none, took] = timedNext(10s);
  EXPECT_EQ(none, std::nullopt);
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 5s);
}

TEST_F(FrameReaderTest, InterruptEndsTheReaderAndReleasesTheChannel) {
  channel->deliver(frameOf("kept"));
  waitUntilQueuedOrClosed();
  channel->interrupt();
  ASSERT_TRUE(reader->waitForEnd(Clock::now() + 5s));
  // The reader thread no longer holds the channel once it has ended.
  EXPECT_EQ(channel.use_count(), 1);
  EXPECT_EQ(timedNext().first, "kept");
  EXPECT_EQ(timedNext().first, std::nullopt);
}

TEST(FrameReaderLimitTest, LengthAboveSixtyFourMiBEndsTheReader) {
  const struct {
    std::string_view name;
    std::uint32_t length;
    bool accepted;
  } kCases[] = {
      {"at the limit", 67108864, true},
      {"one above", 67108865, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto channel = std::make_shared<FakeChannel>();
    auto reader = FrameReader::make(channel);
    channel->deliver(lengthPrefix(c.length));
    if (c.accepted) {
      channel->deliver(Bytes(c.length, 'x'));
      const auto frame = reader->next(Clock::now() + 10s);
      ASSERT_TRUE(frame.has_value());
      EXPECT_EQ(frame->size(), c.length);
      EXPECT_FALSE(reader->state().isClosed);
    } else {
      ASSERT_TRUE(reader->waitForEnd(Clock::now() + 5s));
      const auto start = Clock::now();
      EXPECT_EQ(reader->next(start + 5s), std::nullopt);
      EXPECT_LT(Clock::now() - start, 1s);
      // The channel is left to its owner.
      EXPECT_FALSE(channel->closed());
    }
    channel->interrupt();
    EXPECT_TRUE(reader->waitForEnd(Clock::now() + 5s));
  }
}

}  // namespace
}  // namespace velmora
