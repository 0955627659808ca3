#include "VelmoraWire/framing/Framing.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(FramingTest, EncodeWritesLittleEndianLengthThenPayload) {
  const struct {
    std::string_view name;
    Bytes payload;
    Bytes header;
  } kCases[] = {
      {"empty payload", "", Bytes("\0\0\0\0", 4)},
      {"two bytes", "{}", Bytes("\x02\0\0\0", 4)},
      {"256 bytes", Bytes(256, 'x'), Bytes("\0\x01\0\0", 4)},
      {"exactly the limit", Bytes(1048576, 'x'), Bytes("\0\0\x10\0", 4)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto frame = Framing::encode(c.payload, Framing::maxMessageSize);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->substr(0, 4), c.header);
    EXPECT_EQ(frame->substr(4), c.payload);
    const auto header = Framing::header(c.payload.size(), Framing::maxMessageSize);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(Bytes(header->data(), header->size()), c.header);
  }
}

TEST(FramingTest, EncodeRefusesPayloadOverTheLimit) {
  const auto frame = Framing::encode(Bytes(1048577, 'x'), Framing::maxMessageSize);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error(), Framing::Error::messageTooLarge(1048577));
  EXPECT_NE(frame.error(), Framing::Error::messageTooLarge(1048576));
  EXPECT_EQ(Framing::header(1048577, Framing::maxMessageSize).error(), Framing::Error::messageTooLarge(1048577));
}

TEST(FramingTest, AppendFrameGathersFramesAndLeavesThemAloneOnFailure) {
  Bytes frames;
  ASSERT_TRUE(Framing::appendFrame(frames, "{}", Framing::maxMessageSize).has_value());
  ASSERT_TRUE(Framing::appendFrame(frames, "", Framing::maxMessageSize).has_value());
  const auto tooLarge = Framing::appendFrame(frames, Bytes(11, 'x'), 10);
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_EQ(tooLarge.error(), Framing::Error::messageTooLarge(11));
  EXPECT_EQ(frames, Bytes("\x02\0\0\0{}\0\0\0\0", 10));
}

}  // namespace
}  // namespace velmora
