#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "VelmoraWire/Bytes.h"
#include "VelmoraWire/Framing.h"

namespace velmora {

// Splits a byte stream that arrives in arbitrary chunks into frame payloads.
// Use: append one received chunk, then call next() until it returns nothing
// or fails, then receive the next chunk. A failure is fatal for the stream:
// the header that caused it stays buffered and every later call fails again.
//
// A plain value with no shared state; not safe for concurrent use.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::int64_t maxMessageSize) : maxMessageSize_(maxMessageSize) {}

  // Adds a chunk after the bytes already buffered. Any size, empty included.
  void append(std::string_view bytes);

  // The next complete payload (an independent copy with payloadPadding spare
  // capacity), nothing when no complete frame is buffered, or
  // messageTooLarge as soon as a header announces more than maxMessageSize.
  [[nodiscard]] std::expected<std::optional<Bytes>, Framing::Error> next();

  // Bytes received and not yet handed out, complete frames or not.
  std::int64_t bufferedByteCount() const {
    return static_cast<std::int64_t>(buffer_.size() - consumed_);
  }

  std::int64_t maxMessageSize() const { return maxMessageSize_; }

 private:
  // Taken frames only advance consumed_; the front of buffer_ is dropped in
  // one move at the next append, so draining many small frames stays linear.
  Bytes buffer_;
  std::size_t consumed_ = 0;
  std::int64_t maxMessageSize_;
};

}  // namespace velmora
