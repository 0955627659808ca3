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

// Bytes followed in memory by at least payloadPadding more readable bytes of
// any value, which the JSON parser may read past the end instead of copying
// the bytes first: a payload in place in a receive buffer. Borrows; the
// buffer must outlive the view.
class PaddedView {
 public:
  // The caller vouches for the payloadPadding readable bytes after `bytes`.
  static PaddedView inBuffer(std::string_view bytes) { return PaddedView(bytes); }

  std::string_view bytes() const { return bytes_; }

 private:
  explicit PaddedView(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes_;
};

}  // namespace velmora
