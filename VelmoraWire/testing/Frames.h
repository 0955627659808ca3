#pragma once

#include <cstdint>
#include <string_view>

#include "VelmoraWire/framing/Bytes.h"

namespace velmora::testing {

// A frame's 4-byte little-endian length prefix, for any length, limit or not.
inline Bytes lengthPrefix(std::uint32_t length) {
  Bytes bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return bytes;
}

// One allocation of the frame's size: tests build frames of up to 64 MiB,
// and every fresh copy of one costs its pages again.
inline Bytes frameOf(std::string_view payload) {
  Bytes frame;
  frame.reserve(4 + payload.size());
  frame += lengthPrefix(static_cast<std::uint32_t>(payload.size()));
  frame += payload;
  return frame;
}

}  // namespace velmora::testing
