#include "VelmoraWire/FrameDecoder.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

Bytes frame(std::string_view payload) { return *Framing::encode(payload, 1 << 30); }

Bytes header(std::uint32_t length) {
  Bytes bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return bytes;
}

class FrameDecoderTest : public ::testing::Test {
 protected:
  // Every payload next() gives until it returns nothing; fails the test on an error.
  std::vector<Bytes> drain() {
    std::vector<Bytes> payloads;
    for (;;) {
      auto next = decoder.next();
      if (!next.has_value()) {
        ADD_FAILURE() << next.error().description();
        return payloads;
      }
      if (!next->has_value()) return payloads;
      payloads.push_back(std::move(**next));
    }
  }

  FrameDecoder decoder{Framing::maxMessageSize};
};

TEST_F(FrameDecoderTest, WaitsForWholeHeaderAndPayload) {
  decoder.append(Bytes("\x05\0\0", 3));
  EXPECT_TRUE(drain().empty());
  decoder.append(Bytes("\0abcd", 5));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(decoder.bufferedByteCount(), 8);
  decoder.append("e");
  EXPECT_EQ(drain(), std::vector<Bytes>{"abcde"});
  EXPECT_EQ(decoder.bufferedByteCount(), 0);
}

TEST_F(FrameDecoderTest, LengthIsLittleEndian) {
  decoder.append(header(256) + Bytes(256, 'x'));
  const auto payloads = drain();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].size(), 256u);
}

TEST_F(FrameDecoderTest, SeveralFramesInOneChunkComeOutInOrder) {
  decoder.append(frame("{\"a\":1}") + frame("") + frame("second") + Bytes("\x09\0", 2));
  EXPECT_EQ(drain(), (std::vector<Bytes>{"{\"a\":1}", "", "second"}));
  EXPECT_EQ(decoder.bufferedByteCount(), 2);
}

TEST_F(FrameDecoderTest, EmptyFrameConsumesExactlyItsHeader) {
  decoder.append(Bytes("\0\0\0\0\x01", 5));
  auto next = decoder.next();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(**next, "");
  EXPECT_EQ(decoder.bufferedByteCount(), 1);
}

TEST_F(FrameDecoderTest, FrameSplitIntoSingleBytesComesOutWhole) {
  const Bytes payload = "{\"v\":1,\"id\":\"x\"}";
  const Bytes bytes = frame(payload) + frame("tail");
  std::vector<Bytes> payloads;
  for (char byte : bytes) {
    decoder.append(std::string_view(&byte, 1));
    for (auto& p : drain()) payloads.push_back(std::move(p));
  }
  EXPECT_EQ(payloads, (std::vector<Bytes>{payload, "tail"}));
}

TEST_F(FrameDecoderTest, PayloadsCarryParserPadding) {
  decoder.append(frame("{}"));
  auto next = decoder.next();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_GE((*next)->capacity() - (*next)->size(), payloadPadding);
}

TEST_F(FrameDecoderTest, LimitIsCheckedAsSoonAsTheHeaderIsComplete) {
  decoder.append(header(1048576));
  EXPECT_TRUE(drain().empty());  // exactly the limit: waits for the payload

  FrameDecoder over(Framing::maxMessageSize);
  over.append(frame("ok") + header(1048577));
  auto first = over.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto next = over.next();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), Framing::Error::messageTooLarge(1048577));
  }
  EXPECT_EQ(over.bufferedByteCount(), 4);
}

TEST_F(FrameDecoderTest, LargestHeaderIsReadUnsigned) {
  FrameDecoder decoder64(67108864);
  decoder64.append(Bytes("\xFF\xFF\xFF\xFF", 4));
  auto next = decoder64.next();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().size, 4294967295LL);
}

TEST_F(FrameDecoderTest, CopiesAreIndependentOfLaterChunks) {
  decoder.append(frame("first") + Bytes("\x06\0\0", 3));
  auto payloads = drain();
  decoder.append(Bytes("\0second", 7));
  payloads.push_back(drain().at(0));
  EXPECT_EQ(payloads, (std::vector<Bytes>{"first", "second"}));
}

}  // namespace
}  // namespace velmora
