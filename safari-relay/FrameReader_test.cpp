#include "safari-relay/FrameReader.h"

#include <gtest/gtest.h>

#include <thread>

#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/testing/Frames.h"
#include "core/testing/FakeApp.h"
#include "platform/testing/FakeClock.h"
#include "platform/testing/ThreadSanitizer.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeChannel;
using testing::FakeClock;
using testing::frameOf;
using testing::lengthPrefix;

// The application's side is the test: it delivers chunks of its stream and
// ends it; the reader under test reads the other side.
class FrameReaderTest : public ::testing::Test {
 protected:
  ~FrameReaderTest() override {
    // Lets the reader thread end before the next test.
    channel->interrupt();
    EXPECT_TRUE(endsByItself());
  }

  // Waits (bounded) until the reader has queued something or ended.
  void waitUntilQueuedOrClosed() {
    const auto limit = std::chrono::steady_clock::now() + testing::hangLimit;
    for (;;) {
      const auto state = reader->state();
      if (!state.isEmpty || state.isClosed || std::chrono::steady_clock::now() >= limit) return;
      std::this_thread::sleep_for(1ms);
    }
  }

  // next() with a deadline `wait` from now, while `steps` moves the clock.
  std::optional<Bytes> nextWhile(
      FakeClock::Duration wait, const std::function<void()>& steps = [] {}) {
    const auto before = clock->now() + wait;
    return clock->run([&] { return reader->next(before); }, steps);
  }

  // True when the reader thread ends without the clock moving.
  bool endsByItself() {
    const auto limit = clock->now() + 1h;
    return clock->run([&] { return reader->waitForEnd(limit); });
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  const FakeClock::TimePoint start = clock->now();
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<FrameReader> reader = FrameReader::make(AppSession::make(channel), clock);
};

TEST_F(FrameReaderTest, TwoFramesInOneChunkComeOutInOrderWithoutWaiting) {
  channel->deliver(frameOf("first") + frameOf("second"));
  EXPECT_EQ(nextWhile(5s), "first");
  EXPECT_EQ(nextWhile(5s), "second");
  EXPECT_EQ(clock->now(), start);
}

TEST_F(FrameReaderTest, FrameSplitOverReadsIsQueuedOnlyWhenComplete) {
  const Bytes whole = frameOf("a frame split over three reads");
  channel->deliver(whole.substr(0, 2));
  channel->deliver(whole.substr(2, 9));
  EXPECT_EQ(nextWhile(50ms,
                      [&] {
                        ASSERT_TRUE(clock->awaitWaitsUntil(start + 50ms));
                        clock->advance(50ms);
                      }),
            std::nullopt);
  EXPECT_TRUE(reader->state().isEmpty);
  channel->deliver(whole.substr(11));
  EXPECT_EQ(nextWhile(5s), "a frame split over three reads");
}

TEST_F(FrameReaderTest, PastDeadlineStillHandsOutAQueuedFrame) {
  channel->deliver(frameOf("queued"));
  waitUntilQueuedOrClosed();
  EXPECT_EQ(reader->next(start - 1s), "queued");

  // Nothing queued, stream open: nothing, without waiting.
  EXPECT_EQ(nextWhile(-1s), std::nullopt);
  EXPECT_EQ(clock->now(), start);
  EXPECT_FALSE(reader->state().isClosed);
}

TEST_F(FrameReaderTest, FramesQueuedBeforeTheEndAreHandedOutFirst) {
  channel->deliver(frameOf("last words") + frameOf("").substr(0, 2));
  channel->endStream();
  EXPECT_EQ(nextWhile(5s), "last words");
  // The partial frame at the end is dropped; the end is seen at once.
  EXPECT_EQ(nextWhile(5s), std::nullopt);
  EXPECT_EQ(clock->now(), start);
  EXPECT_TRUE(reader->state().isClosed);
}

TEST_F(FrameReaderTest, ConsumerIsWokenByTheEndNotItsDeadline) {
  EXPECT_EQ(nextWhile(10s,
                      [&] {
                        ASSERT_TRUE(clock->awaitWaitsUntil(start + 10s));
                        clock->advance(9s);
                        channel->endStream();
                      }),
            std::nullopt);
  EXPECT_EQ(clock->now(), start + 9s);
}

TEST_F(FrameReaderTest, InterruptEndsTheReaderAndReleasesTheChannel) {
  channel->deliver(frameOf("kept"));
  waitUntilQueuedOrClosed();
  channel->interrupt();
  ASSERT_TRUE(endsByItself());
  // The reader thread no longer holds the channel once it has ended.
  EXPECT_EQ(channel.use_count(), 1);
  EXPECT_EQ(nextWhile(5s), "kept");
  EXPECT_EQ(nextWhile(5s), std::nullopt);
}

TEST_F(FrameReaderTest, AFloodWaitsInTheChannelWhileTheQueueIsFull) {
  // Four times what the queue holds, a frame to a chunk.
  constexpr std::size_t frameSize = 256 << 10;
  constexpr std::size_t chunks = 4 * FrameReader::maxQueuedBytes / frameSize;
  constexpr std::size_t queued = FrameReader::maxQueuedBytes / frameSize;
  const Bytes frame = frameOf(Bytes(frameSize, 'x'));
  for (std::size_t i = 0; i < chunks; ++i) channel->deliver(frame);
  // Settles with a full queue and one frame waiting to join it.
  const auto settled = [&](std::size_t left) {
    const auto limit = std::chrono::steady_clock::now() + testing::hangLimit;
    while (channel->undelivered() > left && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    return channel->undelivered();
  };
  EXPECT_EQ(settled(chunks - queued - 1), chunks - queued - 1);
  // Each frame taken makes room for the next.
  EXPECT_EQ(nextWhile(5s)->size(), frameSize);
  EXPECT_EQ(settled(chunks - queued - 2), chunks - queued - 2);
  // Abandoned, the reader reads the rest and drops it.
  reader->abandon();
  EXPECT_EQ(settled(0), 0u);
  EXPECT_TRUE(reader->state().isEmpty);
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
  auto clock = std::make_shared<FakeClock>();
  const auto forAnHour = clock->now() + 1h;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The 64 MiB frame is the plain and ASan builds' to check; the header
    // over the limit ends the reader's thread under TSan too.
    if (c.accepted && testing::underThreadSanitizer) continue;
    auto channel = std::make_shared<FakeChannel>();
    auto reader = FrameReader::make(AppSession::make(channel), clock);
    channel->deliver(lengthPrefix(c.length));
    if (c.accepted) {
      channel->deliver(Bytes(c.length, 'x'));
      const auto frame = clock->run([&] { return reader->next(forAnHour); });
      ASSERT_TRUE(frame.has_value());
      EXPECT_EQ(frame->size(), c.length);
      EXPECT_FALSE(reader->state().isClosed);
    } else {
      // Ends by itself, and then has nothing to hand out.
      ASSERT_TRUE(clock->run([&] { return reader->waitForEnd(forAnHour); }));
      EXPECT_EQ(clock->run([&] { return reader->next(forAnHour); }), std::nullopt);
      // The channel is left to its owner.
      EXPECT_FALSE(channel->closed());
    }
    channel->interrupt();
    EXPECT_TRUE(clock->run([&] { return reader->waitForEnd(forAnHour); }));
  }
}

}  // namespace
}  // namespace velmora
