#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "VelmoraWire/framing/Bytes.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "core/session/SendStallRule.h"
#include "platform/system/SystemCall.h"

namespace velmora {

// A connection to the desktop application, shared by the threads that use it
// and compared by identity (held in a std::shared_ptr).
//
// Thread use: one thread may block in receive() while another sends (callers
// serialise concurrent senders), and any thread may interrupt() or close().
class AppChannel {
 public:
  // Why a send failed: the write that failed, or nothing when its stall
  // rule cut it (before it began, or while it waited for room); and how
  // many bytes went out before it did.
  struct SendFailure {
    std::optional<platform::SystemError> error;
    std::size_t bytesWritten = 0;

    // What the logs say of a send the rule cut: it reads as a write that
    // timed out.
    static constexpr std::string_view stalledDescription = "write: Connection timed out";

    bool stalled() const { return !error.has_value(); }
    // "write: Broken pipe", or stalledDescription.
    std::string description() const { return error ? error->description() : std::string(stalledDescription); }

    friend bool operator==(const SendFailure&, const SendFailure&) = default;
  };

  virtual ~AppChannel() = default;

  // Writes every byte or fails.
  [[nodiscard]] virtual std::expected<void, SendFailure> send(std::string_view bytes) = 0;

  // send() under `rule`: a send the application stops taking fails as the
  // rule says, as stalled. A channel that cannot tell
  // whether its peer takes bytes (a test's) sends as send() does.
  [[nodiscard]] virtual std::expected<void, SendFailure> sendWithin(std::string_view bytes, const SendStallRule& rule) {
    (void)rule;
    return send(bytes);
  }

  // The next bytes read, up to UnixSocket::readChunkSize; nothing at the
  // end of the stream, after a read error, and once the channel is
  // interrupted or closed.
  std::optional<Bytes> receive() {
    Bytes bytes;
    std::size_t count = 0;
    bytes.resize_and_overwrite(UnixSocket::readChunkSize, [&](char* data, std::size_t size) {
      count = receiveInto(std::span<char>(data, size));
      return count;
    });
    if (count == 0) return std::nullopt;
    return bytes;
  }

  // receive() into the caller's buffer: 1 to into.size() bytes, 0 where
  // receive() returns nothing. A reader that keeps one buffer for the whole
  // stream allocates and copies nothing per read.
  virtual std::size_t receiveInto(std::span<char> into) = 0;

  // True once a receive returned nothing because reading failed, not
  // because the stream ended or the channel was interrupted or closed.
  virtual bool receiveFailed() const { return false; }

  // Ends the connection. A receive() blocked on another thread returns
  // nothing; a second call does nothing.
  virtual void close() = 0;

  // Makes a pending and every later receive() return nothing without
  // releasing the connection; close() is still needed.
  virtual void interrupt() { close(); }
};

}  // namespace velmora
