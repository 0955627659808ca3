#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "VelmoraWire/framing/Bytes.h"
#include "VelmoraWire/framing/FrameDecoder.h"

namespace velmora {

// What a browser makes of the bytes a native-messaging host writes to its
// stdout: frames whose payload is JSON. Anything else (a stray print of the
// host is the usual cause) is a bad frame, on which a browser drops the host.
//
// A plain value, not safe for concurrent use.
class HostOutput {
 public:
  // Something that is not a frame.
  struct BadFrame {
    Bytes firstBytes;           // the start of what was read as the frame, at most shownBytes
    std::int64_t length = 0;    // the payload length the first four bytes were read as
    std::int64_t received = 0;  // bytes of payload that arrived
    enum class Why { tooLong, notJson, incomplete } why = Why::notJson;

    // One line: why, the first bytes (escaped) and the length they were read as.
    std::string description() const;
  };

  // How many bytes of a bad frame are shown.
  static constexpr std::size_t shownBytes = 32;

  // `maxMessageSize` is the longest payload taken: a browser takes 1 MiB.
  explicit HostOutput(std::int64_t maxMessageSize) : decoder_(maxMessageSize) {}

  void append(std::string_view bytes);

  // The next complete payload, nothing until one is complete, or the bad
  // frame. After a bad frame every call fails again.
  [[nodiscard]] std::expected<std::optional<Bytes>, BadFrame> next();

  // Hands every complete payload to `take` in order, then the bad frame, if
  // one follows them.
  template <typename Take>
  [[nodiscard]] std::expected<void, BadFrame> drain(Take&& take) {
    return drainFrames([this] { return next(); }, std::forward<Take>(take));
  }

  // At the end of the host's output: the frame left unfinished, if any.
  std::optional<BadFrame> unfinished() const;

 private:
  FrameDecoder decoder_;
  // The first bytes the decoder holds, kept to show a bad frame. Bytes left
  // after a frame all come from the last chunk, since every frame complete
  // before it was taken already.
  Bytes front_;
  Bytes lastChunk_;
  std::optional<BadFrame> failed_;
};

}  // namespace velmora
