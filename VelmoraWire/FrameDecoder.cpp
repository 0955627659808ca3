#include "VelmoraWire/FrameDecoder.h"

#include <cstring>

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

void FrameDecoder::append(std::string_view bytes) {
  if (consumed_ > 0) {
    if (consumed_ == buffer_.size()) {
      buffer_.clear();
      if (buffer_.capacity() > retainedCapacity) buffer_.shrink_to_fit();
    } else {
      buffer_.erase(0, consumed_);
    }
    consumed_ = 0;
  }
  buffer_.append(bytes);
}

std::expected<std::optional<Bytes>, Framing::Error> FrameDecoder::next() {
  const std::size_t available = buffer_.size() - consumed_;
  if (available < static_cast<std::size_t>(Framing::headerSize)) return std::nullopt;
  const char* front = buffer_.data() + consumed_;
  const std::int64_t length = readLittleEndian32(front);
  if (length > maxMessageSize_) return std::unexpected(Framing::Error::messageTooLarge(length));
  const auto frameSize = static_cast<std::size_t>(Framing::headerSize + length);
  if (available < frameSize) return std::nullopt;
  Bytes payload = paddedBytes(std::string_view(front + Framing::headerSize, static_cast<std::size_t>(length)));
  consumed_ += frameSize;
  if (consumed_ == buffer_.size() && buffer_.capacity() > retainedCapacity) {
    // Nothing else is buffered: the frame's bytes go now, not at the next
    // append, so a large frame is not held twice while it is handled.
    buffer_ = Bytes();
    consumed_ = 0;
  }
  return payload;
}

}  // namespace velmora
