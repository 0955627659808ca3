#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "VelmoraWire/framing/Bytes.h"
#include "VelmoraWire/framing/Framing.h"

namespace velmora {

// Calls `take` with each frame `next()` gives, in order, until it gives none;
// then the failure of `next()`, if it failed, after the frames before it.
// `next` returns std::expected<std::optional<Frame>, Error>, as
// FrameDecoder::next() does.
template <typename Next, typename Take>
[[nodiscard]] auto drainFrames(Next&& next, Take&& take)
    -> std::expected<void, typename std::invoke_result_t<Next>::error_type> {
  for (;;) {
    auto frame = next();
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (!*frame) return {};
    take(std::move(**frame));
  }
}

// Splits a byte stream that arrives in arbitrary chunks into frame payloads.
// Use: append one received chunk, then drain() the frames it completed, then
// receive the next chunk. A failure is fatal for the stream: the header that
// caused it stays buffered and every later call fails again.
//
// A relay can do without the copies: it reads the stream straight into
// roomForRead(), counts what arrived with received(), and takes the frames
// with drainInPlace(), where they lie in the buffer.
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
  // one read, and at least `atLeast` bytes unless that would grow a buffer
  // that holds the rest of the frame already. Valid until the next call
  // that adds bytes (append, roomForRead, received).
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

  // Hands every complete frame buffered to `take` (a Bytes payload, as
  // next() gives it), in order. Fails with messageTooLarge at a header over
  // the limit, once the frames before it have been handed out.
  template <typename Take>
  [[nodiscard]] std::expected<void, Framing::Error> drain(Take&& take) {
    return drainFrames([this] { return next(); }, std::forward<Take>(take));
  }

  // drain() without the copies: `take` gets each FrameInPlace, valid as
  // nextInPlace() says.
  template <typename Take>
  [[nodiscard]] std::expected<void, Framing::Error> drainInPlace(Take&& take) {
    return drainFrames([this] { return nextInPlace(); }, std::forward<Take>(take));
  }

  // Bytes received and not yet handed out, complete frames or not.
  std::int64_t bufferedByteCount() const { return static_cast<std::int64_t>(end_ - begin_); }

  std::int64_t maxMessageSize() const { return maxMessageSize_; }

  // Bytes of memory the buffer holds, used or not.
  std::size_t capacity() const { return storage_.size(); }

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
