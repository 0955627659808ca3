#include "VelmoraWire/framing/FrameDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

#include "VelmoraWire/testing/Frames.h"

namespace velmora {
namespace {

using testing::frameOf;
using testing::lengthPrefix;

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
  decoder.append(lengthPrefix(256) + Bytes(256, 'x'));
  const auto payloads = drain();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].size(), 256u);
}

TEST_F(FrameDecoderTest, SeveralFramesInOneChunkComeOutInOrder) {
  decoder.append(frameOf("{\"a\":1}") + frameOf("") + frameOf("second") + Bytes("\x09\0", 2));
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
  const Bytes bytes = frameOf(payload) + frameOf("tail");
  std::vector<Bytes> payloads;
  for (char byte : bytes) {
    decoder.append(std::string_view(&byte, 1));
    for (auto& p : drain()) payloads.push_back(std::move(p));
  }
  EXPECT_EQ(payloads, (std::vector<Bytes>{payload, "tail"}));
}

TEST_F(FrameDecoderTest, PayloadsCarryParserPadding) {
  decoder.append(frameOf("{}"));
  auto next = decoder.next();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_GE((*next)->capacity() - (*next)->size(), payloadPadding);
}

TEST_F(FrameDecoderTest, LimitIsCheckedAsSoonAsTheHeaderIsComplete) {
  decoder.append(lengthPrefix(1048576));
  EXPECT_TRUE(drain().empty());  // exactly the limit: waits for the payload

  FrameDecoder over(Framing::maxMessageSize);
  over.append(frameOf("ok") + lengthPrefix(1048577));
  auto first = over.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto next = over.next();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), Framing::Error::messageTooLarge(1048577));
    auto inPlace = over.nextInPlace();
    ASSERT_FALSE(inPlace.has_value());
    EXPECT_EQ(inPlace.error(), Framing::Error::messageTooLarge(1048577));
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
  decoder.append(frameOf("first") + Bytes("\x06\0\0", 3));
  auto payloads = drain();
  decoder.append(Bytes("\0second", 7));
  payloads.push_back(drain().at(0));
  EXPECT_EQ(payloads, (std::vector<Bytes>{"first", "second"}));
}

// Reading the stream straight into the decoder, as a relay does: the room it
// offers and the frames it hands out where they lie.
class FrameDecoderInPlaceTest : public FrameDecoderTest {
 protected:
  // Copies `bytes` into the decoder's room, at most `readSize` bytes a read,
  // as reads of a stream that has that much waiting would; every frame that
  // completes is taken in place. Fails the test on an error.
  void readIn(std::string_view bytes, std::size_t readSize) {
    while (!bytes.empty()) {
      const std::span<char> room = decoder.roomForRead(readSizeHint);
      ASSERT_FALSE(room.empty());
      const std::size_t count = std::min({readSize, room.size(), bytes.size()});
      std::copy_n(bytes.data(), count, room.data());
      decoder.received(count);
      bytes.remove_prefix(count);
      takeFrames();
    }
  }

  void takeFrames() {
    for (;;) {
      auto next = decoder.nextInPlace();
      ASSERT_TRUE(next.has_value()) << next.error().description();
      if (!next->has_value()) return;
      const auto& [frameBytes, payload] = **next;
      // The frame is its header and payload as they arrived.
      EXPECT_EQ(frameBytes, frameOf(payload.bytes()));
      EXPECT_EQ(frameBytes.data() + Framing::headerSize, payload.bytes().data());
      // The parser may read this far past the payload (the sanitizers say
      // whether it is there to read).
      const volatile char* after = payload.bytes().data() + payload.bytes().size();
      for (std::size_t i = 0; i < payloadPadding; ++i) (void)after[i];
      if (!frames.empty()) adjacent.push_back(frames.back().data() + frames.back().size() == frameBytes.data());
      frames.push_back(frameBytes);
      payloads.emplace_back(payload.bytes());
    }
  }

  std::size_t readSizeHint = 65536;
  std::vector<std::string_view> frames;  // valid until the next read
  std::vector<bool> adjacent;            // whether each frame followed the one before in memory
  std::vector<Bytes> payloads;
};

TEST_F(FrameDecoderInPlaceTest, FramesComeOutWholeWhateverTheReads) {
  const Bytes big(300000, 'b');
  const Bytes stream = frameOf("{}") + frameOf("") + frameOf(big) + frameOf("after") + frameOf(Bytes(70000, 'c'));
  for (const std::size_t readSize :
       {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{65536}, std::size_t{1} << 20}) {
    SCOPED_TRACE(readSize);
    decoder = FrameDecoder(Framing::maxMessageSize);
    payloads.clear();
    readIn(stream, readSize);
    EXPECT_EQ(payloads, (std::vector<Bytes>{"{}", "", big, "after", Bytes(70000, 'c')}));
    EXPECT_EQ(decoder.bufferedByteCount(), 0);
  }
}

TEST_F(FrameDecoderInPlaceTest, FramesOfOneReadLieOneAfterTheOther) {
  readIn(frameOf("one") + frameOf("two") + frameOf("three"), 1 << 20);
  EXPECT_EQ(frames.size(), 3u);
  EXPECT_EQ(adjacent, (std::vector<bool>{true, true}));
}

TEST_F(FrameDecoderInPlaceTest, RoomHoldsTheRestOfALargeFrame) {
  const struct {
    std::string_view name;
    Bytes buffered;
    std::size_t atLeast;
  } kCases[] = {
      {"nothing buffered", "", 65536},
      {"part of a header", Bytes("\x10\0", 2), 65536},
      {"a small frame under way", lengthPrefix(1000) + "abc", 65536},
      {"a frame just over the hint", lengthPrefix(65536 + 10) + "abcdef", 65536 + 10 - 6},
      {"the largest frame", lengthPrefix(1048576) + "x", 1048575},
      {"a header over the limit", lengthPrefix(1048577), 65536},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FrameDecoder fresh(Framing::maxMessageSize);
    fresh.append(c.buffered);
    const std::size_t room = fresh.roomForRead(readSizeHint).size();
    EXPECT_GE(room, c.atLeast);
    // Nothing is made for the rest of a frame over the limit.
    EXPECT_LT(room, c.atLeast + 2 * readSizeHint);
  }
}

// Read by a stream that hands over less than the room at a time (a pipe
// gives 64 KiB a read), a large frame never grows its buffer past its own
// measure, however its last bytes come.
TEST(FrameDecoderRoomTest, ALargeFrameReadInPiecesKeepsABufferOfItsSize) {
  constexpr std::size_t mebibyte = 1 << 20;
  const Bytes stream = frameOf(Bytes(5 * mebibyte, 'x'));
  for (const std::size_t readSize : {std::size_t{65536}, std::size_t{100000}, std::size_t{4093}}) {
    SCOPED_TRACE(readSize);
    FrameDecoder decoder(64 * mebibyte);
    std::string_view rest = stream;
    std::size_t largest = 0;
    while (!rest.empty()) {
      const std::span<char> room = decoder.roomForRead(65536);
      const std::size_t count = std::min({room.size(), rest.size(), readSize});
      std::copy_n(rest.data(), count, room.data());
      decoder.received(count);
      rest.remove_prefix(count);
      largest = std::max(largest, decoder.capacity());
    }
    EXPECT_LT(largest, stream.size() + 2 * 65536);
    const auto frame = decoder.nextInPlace();
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ((*frame)->payload.bytes().size(), 5 * mebibyte);
  }
}

// A relay takes the frames a read completed and meets a bad header once,
// after the frames that came before it.
TEST(FrameDecoderDrainTest, HandsOutTheFramesBeforeAHeaderOverTheLimitThenFails) {
  const struct {
    std::string_view name;
    Bytes stream;
    std::vector<Bytes> payloads;
    bool fails;
  } kCases[] = {
      {"nothing buffered", "", {}, false},
      {"frames and the start of one", frameOf("a") + frameOf("") + frameOf("bc").substr(0, 5), {"a", ""}, false},
      {"frames, then a header over the limit",
       frameOf("a") + frameOf("b") + lengthPrefix(1048577) + frameOf("c"),
       {"a", "b"},
       true},
      {"a header over the limit first", lengthPrefix(1048577), {}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FrameDecoder copying(Framing::maxMessageSize);
    FrameDecoder inPlace(Framing::maxMessageSize);
    copying.append(c.stream);
    inPlace.append(c.stream);
    std::vector<Bytes> copies;
    std::vector<Bytes> viewed;
    const auto copied = copying.drain([&](Bytes payload) { copies.push_back(std::move(payload)); });
    const auto taken = inPlace.drainInPlace(
        [&](const FrameDecoder::FrameInPlace& frame) { viewed.emplace_back(frame.payload.bytes()); });
    EXPECT_EQ(copies, c.payloads);
    EXPECT_EQ(viewed, c.payloads);
    EXPECT_EQ(copied.has_value(), !c.fails);
    EXPECT_EQ(taken.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(copied.error(), Framing::Error::messageTooLarge(1048577));
      EXPECT_EQ(taken.error(), Framing::Error::messageTooLarge(1048577));
    }
  }
}

// A buffer that grew for one large frame gives its memory back once the frame
// is handed out, so one 64 MiB frame does not pin 64 MiB for the rest of the
// stream; a buffer of a size that comes often is kept for the next frame.
TEST(FrameDecoderMemoryTest, ALargeFrameGivesItsMemoryBackASmallOneKeepsIt) {
  constexpr std::size_t mebibyte = 1024 * 1024;
  const struct {
    std::string_view name;
    std::size_t payloadSize;
    bool inPlace;
    bool released;
  } cases[] = {
      {"1 MiB, copied out", mebibyte, false, false},
      {"1 MiB, in place", mebibyte, true, false},
      {"5 MiB, copied out", 5 * mebibyte, false, true},
      {"5 MiB, in place", 5 * mebibyte, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder(64 * mebibyte);
    const Bytes stream = frameOf(Bytes(c.payloadSize, 'x'));
    if (c.inPlace) {
      std::string_view rest = stream;
      while (!rest.empty()) {
        const std::span<char> room = decoder.roomForRead(65536);
        const std::size_t count = std::min(room.size(), rest.size());
        std::copy_n(rest.data(), count, room.data());
        decoder.received(count);
        rest.remove_prefix(count);
      }
      const auto frame = decoder.nextInPlace();
      ASSERT_TRUE(frame && *frame);
      EXPECT_EQ((*frame)->payload.bytes().size(), c.payloadSize);
      (void)decoder.roomForRead(65536);  // the next read
    } else {
      decoder.append(stream);
      const auto payload = decoder.next();
      ASSERT_TRUE(payload && *payload);
      EXPECT_EQ((*payload)->size(), c.payloadSize);
    }
    EXPECT_EQ(decoder.bufferedByteCount(), 0);
    if (c.released) {
      EXPECT_LT(decoder.capacity(), mebibyte);
    } else {
      EXPECT_GE(decoder.capacity(), c.payloadSize);
    }
  }
}

}  // namespace
}  // namespace velmora
