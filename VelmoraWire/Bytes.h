#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// Owned bytes as they travel on a stream: payloads, frames, envelopes. A
// std::string, so JSON parsers and system calls take it without conversion;
// it holds arbitrary bytes, not text.
using Bytes = std::string;

// Spare capacity given to every payload buffer so the JSON parser can read
// past its end without copying it first.
inline constexpr std::size_t payloadPadding = 64;

// A copy of `bytes` with payloadPadding spare capacity.
inline Bytes paddedBytes(std::string_view bytes) {
  Bytes result;
  result.reserve(bytes.size() + payloadPadding);
  result.assign(bytes);
  return result;
}

}  // namespace velmora
