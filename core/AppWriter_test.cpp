#include "core/AppWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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
  const auto writer = AppWriter::make(2);
  const auto stalled = std::make_shared<FakeChannel>();
  const auto other = std::make_shared<FakeChannel>();
  stalled->stallSends();

  EXPECT_EQ(writer->post(stalled, frameOf("a")), Posted::queued);
  ASSERT_TRUE(stalled->waitForStalledSend());  // "a" is being written, no longer waiting
  EXPECT_EQ(writer->post(other, frameOf("b")), Posted::queued);
  EXPECT_EQ(writer->post(other, frameOf("c")), Posted::queued);
  EXPECT_EQ(writer->post(other, frameOf("d")), Posted::queueFull);

  // flush gives up after its time while a write is stuck...
  EXPECT_FALSE(writer->flush(20ms));
  // ...and returns once the stuck write fails and the queue is written.
  stalled->interrupt();
  EXPECT_TRUE(writer->flush(5s));
  EXPECT_EQ(other->sentPayloads(), (std::vector<Bytes>{"b", "c"}));
  EXPECT_EQ(stalled->sentPayloads(), std::vector<Bytes>{});
}

}  // namespace
}  // namespace velmora
