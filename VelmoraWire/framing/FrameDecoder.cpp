#include "VelmoraWire/framing/FrameDecoder.h"

#include <algorithm>
#include <cstring>

#include "platform/system/Check.h"
#include "platform/system/Propagate.h"

namespace velmora {
namespace {

// Above this, an emptied buffer gives its memory back: a single 64 MiB frame
// should not pin 64 MiB for the rest of the stream.
constexpr std::size_t retainedCapacity = 4 * 1024 * 1024;

std::uint32_t readLittleEndian32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

void FrameDecoder::makeRoom(std::size_t more) {
  releaseIfDrained();
  const std::size_t buffered = end_ - begin_;
  if (begin_ > 0) {
    std::copy(storage_.begin() + static_cast<std::ptrdiff_t>(begin_),
              storage_.begin() + static_cast<std::ptrdiff_t>(end_), storage_.begin());
    begin_ = 0;
    end_ = buffered;
  }
  const std::size_t needed = buffered + more + payloadPadding;
  if (storage_.size() >= needed) return;
  // Doubling keeps a stream of tiny chunks linear; the buffer is filled once
  // when it grows, so reads into it do not fault page by page.
  std::vector<char> larger(std::max(needed, 2 * storage_.size()));
  std::copy_n(storage_.begin(), buffered, larger.begin());
  storage_.swap(larger);
}

void FrameDecoder::releaseIfDrained() {
  if (begin_ == end_ && storage_.size() > retainedCapacity) {
    std::vector<char>().swap(storage_);
    begin_ = end_ = 0;
  }
}

void FrameDecoder::append(std::string_view bytes) {
  makeRoom(bytes.size());
  if (!bytes.empty()) std::memcpy(storage_.data() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

std::span<char> FrameDecoder::roomForRead(std::size_t atLeast) {
  std::size_t wanted = atLeast;
  const std::size_t buffered = end_ - begin_;
  if (buffered >= static_cast<std::size_t>(Framing::headerSize)) {
    const std::int64_t length = readLittleEndian32(storage_.data() + begin_);
    // A header over the limit gets no room: next() reports it.
    const auto frameSize = static_cast<std::size_t>(Framing::headerSize + length);
    if (length <= maxMessageSize_ && frameSize > buffered) {
      const std::size_t rest = frameSize - buffered;
      wanted = std::max(wanted, rest);
      // Reading ahead past a frame that already has its room would double
      // a buffer made to its measure: 128 MiB for the last bytes of 64.
      if (buffered + atLeast + payloadPadding > storage_.size() &&
          buffered + rest + payloadPadding <= storage_.size()) {
        wanted = rest;
      }
    }
  }
  makeRoom(wanted);
  return {storage_.data() + end_, storage_.size() - payloadPadding - end_};
}

void FrameDecoder::received(std::size_t count) {
  platform::check(end_ + count + payloadPadding <= storage_.size(),
                  "received() counts no more than roomForRead() gave");
  end_ += count;
}

std::expected<std::optional<FrameDecoder::FrameInPlace>, Framing::Error> FrameDecoder::nextInPlace() {
  const std::size_t available = end_ - begin_;
  if (available < static_cast<std::size_t>(Framing::headerSize)) return std::nullopt;
  const char* front = storage_.data() + begin_;
  const std::int64_t length = readLittleEndian32(front);
  if (length > maxMessageSize_) return std::unexpected(Framing::Error::messageTooLarge(length));
  const auto frameSize = static_cast<std::size_t>(Framing::headerSize + length);
  if (available < frameSize) return std::nullopt;
  begin_ += frameSize;
  return FrameInPlace{
      std::string_view(front, frameSize),
      PaddedView::inBuffer(std::string_view(front + Framing::headerSize, frameSize - Framing::headerSize))};
}

std::expected<std::optional<Bytes>, Framing::Error> FrameDecoder::next() {
  VELMORA_ASSIGN_OR_RETURN(const auto frame, nextInPlace());
  if (!frame) return std::nullopt;
  Bytes payload = paddedBytes(frame->payload.bytes());
  // Nothing else is buffered: a large frame's bytes go now, not at the next
  // append, so it is not held twice while it is handled.
  releaseIfDrained();
  return payload;
}

}  // namespace velmora
