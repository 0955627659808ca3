#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "VelmoraWire/Bytes.h"
#include "VelmoraWire/Framing.h"

namespace velmora {

// Splits a byte stream that arrives in arbitrary chunks into frame payloads.
// Use: append one received chunk, then call next() until it returns nothing
// or fails, then receive the next chunk. A failure is fatal for the stream:
// the header that caused it stays buffered and every later call fails again.
//
// A relay can do without the copies: it reads the stream straight into
// roomForRead(), counts what arrived with received(), and takes each frame
// with nextInPlace(), where it lies in the buffer.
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

  // Room after the buffered bytes for reading the stream into: at least the
  // rest of the frame being received, so that a large frame can arrive in
  // one read, and at least `atLeast` bytes. Valid until the next call that
  // adds bytes (append, roomForRead, received).
  std::span<char> roomForRead(std::size_t atLeast);

  // Counts the first `count` bytes of the last roomForRead() as received.
  void received(std::size_t count);

  // A complete frame where it lies in the buffer: header and payload as they
  // arrived, and the payload alone, which the JSON parser may read in place.
  struct FrameInPlace {
    std::string_view frame;
    PaddedView payload;
  };

  // next() without the copy. The views stay valid until the next call that
  // adds bytes (append, roomForRead, received); frames taken one after the
  // other lie one after the other.
  [[nodiscard]] std::expected<std::optional<FrameInPlace>, Framing::Error> nextInPlace();

  // Bytes received and not yet handed out, complete frames or not.
  std::int64_t bufferedByteCount() const { return static_cast<std::int64_t>(end_ - begin_); }

  std::int64_t maxMessageSize() const { return maxMessageSize_; }

 private:
  // Moves the bytes not yet handed out to the front of the buffer and makes
  // room for `more` after them, plus payloadPadding.
  void makeRoom(std::size_t more);
  // Lets go of a large buffer once everything in it has been handed out.
  void releaseIfDrained();

  // Bytes [begin_, end_) are buffered; at least payloadPadding bytes of
  // storage_ always follow end_, so every payload in it can be parsed in place.
  std::vector<char> storage_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::int64_t maxMessageSize_;
};

}  // namespace velmora
