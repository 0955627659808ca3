#include "core/bridge/AppWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "VelmoraWire/testing/Frames.h"
#include "core/testing/FakeApp.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeChannel;
using testing::frameOf;
using Posted = AppWriter::Posted;

TEST(AppWriterTest, PostedFramesBeyondTheCapacityAreDroppedAndTheRestWrittenInOrder) {
  const auto writer = AppWriter::make(2, [](std::size_t) {});
  const auto stalled = std::make_shared<FakeChannel>();
  const auto other = std::make_shared<FakeChannel>();
  stalled->stallSends();

  const auto stalledSession = AppSession::make(stalled);
  const auto otherSession = AppSession::make(other);

  EXPECT_EQ(writer->post(stalledSession, frameOf("a")), Posted::queued);
  ASSERT_TRUE(stalled->waitForStalledSend());  // "a" is being written, no longer waiting
  EXPECT_EQ(writer->post(otherSession, frameOf("b")), Posted::queued);
  EXPECT_EQ(writer->post(otherSession, frameOf("c")), Posted::queued);
  EXPECT_EQ(writer->post(otherSession, frameOf("d")), Posted::queueFull);

  // flush gives up after its time while a write is stuck...
  EXPECT_FALSE(writer->flush(20ms));
  // ...and returns once the stuck write fails and the queue is written.
  stalled->interrupt();
  EXPECT_TRUE(writer->flush(5s));
  EXPECT_EQ(other->sentPayloads(), (std::vector<Bytes>{"b", "c"}));
  EXPECT_EQ(stalled->sentPayloads(), std::vector<Bytes>{});
}

// What the writer reported dropped, in order; reports come from its thread.
class DropReports {
 public:
  AppWriter::ReportDropped recorder() {
    return [this](std::size_t count) {
      const std::lock_guard hold(lock_);
      counts_.push_back(count);
    };
  }
  std::vector<std::size_t> counts() {
    const std::lock_guard hold(lock_);
    return counts_;
  }

 private:
  std::mutex lock_;
  std::vector<std::size_t> counts_;
};

TEST(AppWriterTest, DropsAreCountedAndReportedOncePerBurst) {
  DropReports drops;
  const auto writer = AppWriter::make(2, drops.recorder());
  // A burst the queue cannot hold: one frame being written to a channel
  // that does not take it, two waiting, the rest dropped.
  const auto burst = [&](int frames) {
    auto channel = std::make_shared<FakeChannel>();
    channel->stallSends();
    const auto session = AppSession::make(channel);
    EXPECT_EQ(writer->post(session, frameOf("first")), Posted::queued);
    EXPECT_TRUE(channel->waitForStalledSend());
    for (int i = 1; i < frames; ++i) (void)writer->post(session, frameOf("more"));
    return channel;
  };

  auto stuck = burst(40);
  EXPECT_EQ(drops.counts(), std::vector<std::size_t>{}) << "reported before the queue ran empty";
  stuck->interrupt();
  ASSERT_TRUE(writer->flush(5s));
  EXPECT_EQ(drops.counts(), std::vector<std::size_t>{37});

  // A flush that gives up on a stuck write reports what is known so far,
  // and the queue running empty afterwards reports nothing twice.
  stuck = burst(5);
  EXPECT_FALSE(writer->flush(20ms));
  EXPECT_EQ(drops.counts(), (std::vector<std::size_t>{37, 2}));
  stuck->interrupt();
  ASSERT_TRUE(writer->flush(5s));
  EXPECT_EQ(drops.counts(), (std::vector<std::size_t>{37, 2}));
}

}  // namespace
}  // namespace velmora
