#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/AppChannel.h"
#include "platform/Mutex.h"
#include "platform/UniqueFd.h"

namespace velmora {

// An AppChannel over a connected stream socket, which it owns.
//
// Safe from several threads at once: one blocked in receive(), others in
// send() (serialised by the caller), any in interrupt() or close(). close()
// shuts the socket down at once, waking blocked calls, but the descriptor is
// released only when the last call in flight has returned, so no call ever
// acts on a descriptor number that may already belong to a new connection.
class SocketChannel final : public AppChannel {
 public:
  static std::shared_ptr<SocketChannel> make(
      platform::UniqueFd fd, std::optional<std::chrono::duration<double>> sendStallLimit = std::nullopt);
  ~SocketChannel() override;

  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  // Fails as UnixSocket::writeAll does, with its description. After
  // close(): "write" with EBADF, without a system call. With a send stall
  // limit, a send the peer takes no byte of for that long fails with
  // ETIMEDOUT.
  [[nodiscard]] std::expected<void, SendFailure> send(std::string_view bytes) override;
  std::size_t receiveInto(std::span<char> into) override;
  void close() override;
  void interrupt() override;

 private:
  SocketChannel(platform::UniqueFd fd, std::optional<std::chrono::duration<double>> sendStallLimit)
      : sendStallLimit_(sendStallLimit), fd_(fd.release()) {}

  // The descriptor for one call, counted in flight; -1 once closed.
  int borrow();
  void giveBack();

  const std::optional<std::chrono::duration<double>> sendStallLimit_;
  platform::Mutex descriptorLock_;      // never held while blocking
  int fd_ GUARDED_BY(descriptorLock_);  // owned; -1 once released
  int callsInFlight_ GUARDED_BY(descriptorLock_) = 0;
  bool closed_ GUARDED_BY(descriptorLock_) = false;  // close() was called; the last call in flight releases fd_
};

}  // namespace velmora
