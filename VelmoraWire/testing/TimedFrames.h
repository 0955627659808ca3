#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "VelmoraWire/framing/FrameDecoder.h"
#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "platform/system/SystemCall.h"

namespace velmora::testing {

// For UnixSocket::writeAll: a write to `fd` that has had no room for `limit`
// since it last could go on gives up, so a test's writer thread never waits
// for good on a peer that stopped reading.
inline platform::System::WaitForRoom roomWithin(int fd, std::chrono::milliseconds limit) {
  return [fd, limit](std::size_t) {
    return platform::System::waitUntilReady(fd, POLLOUT, static_cast<int>(limit.count()));
  };
}

// Frames to and from a descriptor the test does not own (a socket or a
// pipe), with a time limit on every wait for the other side.
class TimedFrames {
 public:
  // Payloads up to this size leave in one write, framed together.
  static constexpr std::size_t copiedPayloadSize = 1 << 20;

  TimedFrames(int fd, std::int64_t maxMessageSize) : fd_(fd), decoder_(maxMessageSize) {}

  // Frames `payload` and writes all of it; false when that fails.
  bool send(std::string_view payload) {
    if (payload.size() > copiedPayloadSize) {
      // Header, then the payload where it lies: a frame of tens of megabytes
      // is not copied first.
      const auto header = Framing::header(payload.size(), decoder_.maxMessageSize());
      return header && UnixSocket::writeAll(fd_, std::string_view(header->data(), header->size())).has_value() &&
             UnixSocket::writeAll(fd_, payload).has_value();
    }
    const auto frame = Framing::encode(payload, decoder_.maxMessageSize());
    return frame && UnixSocket::writeAll(fd_, *frame).has_value();
  }

  // The next payload; nothing when none is complete within `timeout`, at the
  // end of the stream, or after a header over the limit.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto next = decoder_.next();
      if (!next) return std::nullopt;
      if (*next) return std::move(**next);
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // True when the stream ends within `timeout` with no byte left over.
  bool endsWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    return ended_ && decoder_.bufferedByteCount() == 0;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (ended_) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{fd_, POLLIN, 0};
    if (platform::retryOnInterrupt([&] { return ::poll(&readable, 1, static_cast<int>(left.count())); }) <= 0) {
      return false;
    }
    const auto bytes = UnixSocket::read(fd_, UnixSocket::readChunkSize);
    if (!bytes) {
      ended_ = true;
      return false;
    }
    decoder_.append(*bytes);
    return true;
  }

  int fd_;
  FrameDecoder decoder_;
  bool ended_ = false;
};

}  // namespace velmora::testing
