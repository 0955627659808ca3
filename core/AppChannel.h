#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "VelmoraWire/Bytes.h"
#include "VelmoraWire/UnixSocket.h"

namespace velmora {

// A connection to the desktop application, shared by the threads that use it
// and compared by identity (held in a std::shared_ptr).
//
// Thread use: one thread may block in receive() while another sends (callers
// serialise concurrent senders), and any thread may interrupt() or close().
class AppChannel {
 public:
  virtual ~AppChannel() = default;

  // Writes every byte or fails.
  [[nodiscard]] virtual std::expected<void, UnixSocket::Failure> send(std::string_view bytes) = 0;

  // The next bytes read; nothing at the end of the stream, after a read
  // error, and once the channel is interrupted or closed.
  virtual std::optional<Bytes> receive() = 0;

  // Ends the connection. A receive() blocked on another thread returns
  // nothing; a second call does nothing.
  virtual void close() = 0;

  // Makes a pending and every later receive() return nothing without
  // releasing the connection; close() is still needed.
  virtual void interrupt() { close(); }
};

}  // namespace velmora
