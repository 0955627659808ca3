#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "VelmoraWire/framing/Bytes.h"

namespace velmora::Framing {

// Bytes in the length prefix: an unsigned 32-bit little-endian payload length.
inline constexpr std::int64_t headerSize = 4;

// Message size is limited on the browser stream because the browser refuses
// larger messages from a host and may drop the connection.
inline constexpr std::int64_t maxMessageSize = 1048576;

// The largest frame read from or written to the application's socket: big
// enough for any batch the application sends, small enough that a bad header
// cannot make a reader hold gigabytes.
inline constexpr std::int64_t maxAppMessageSize = 64 << 20;

// The largest frame on the Safari extension host's stream, each way. Safari's
// own messages are not bound by the browser stream's limit, and a reply
// carries what an exchange gathered from the application: the host's frames
// take what the application's socket does.
inline constexpr std::int64_t maxSafariHostMessageSize = maxAppMessageSize;

// The one failure of framing: a payload length above the limit in force.
struct Error {
  std::int64_t size = 0;  // the payload length that broke the limit

  static Error messageTooLarge(std::int64_t size) { return Error{size}; }
  std::string description() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// The length prefix of a frame whose payload has `payloadSize` bytes; fails
// when that is more than `maxSize`, which must not exceed 4294967295. For a
// payload written after it where it lies, without being copied into a frame.
[[nodiscard]] std::expected<std::array<char, headerSize>, Error> header(std::size_t payloadSize, std::int64_t maxSize);

// The frame for `payload`: its length as 4 little-endian bytes, then the
// payload. Fails when the payload has more than `maxSize` bytes; `maxSize`
// must not exceed 4294967295.
[[nodiscard]] std::expected<Bytes, Error> encode(std::string_view payload, std::int64_t maxSize);

// encode, appending the frame to `frames` instead of returning it: one copy
// of the payload when many frames are gathered for one write.
[[nodiscard]] std::expected<void, Error> appendFrame(Bytes& frames, std::string_view payload, std::int64_t maxSize);

}  // namespace velmora::Framing
