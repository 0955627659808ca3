#pragma once

#include <atomic>
#include <memory>

#include "core/session/AppChannel.h"
#include "platform/system/UniqueFd.h"
#include "platform/threads/Mutex.h"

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
  static std::shared_ptr<SocketChannel> make(platform::UniqueFd fd);
  ~SocketChannel() override;

  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  // Fails as UnixSocket::writeAll does, with its description. After
  // close(): "write" with EBADF, without a system call. send() waits for
  // the peer as long as it takes; sendWithin() as long as its rule allows.
  [[nodiscard]] std::expected<void, SendFailure> send(std::string_view bytes) override;
  [[nodiscard]] std::expected<void, SendFailure> sendWithin(std::string_view bytes, const SendStallRule& rule) override;
  std::size_t receiveInto(std::span<char> into) override;
  bool receiveFailed() const override { return receiveFailed_.load(std::memory_order_relaxed); }
  void close() override;
  void interrupt() override;

 private:
  explicit SocketChannel(platform::UniqueFd fd) : fd_(fd.release()) {}

  // The descriptor for one call, counted in flight; -1 once closed.
  int borrow();
  void giveBack();

  platform::Mutex descriptorLock_;      // never held while blocking
  int fd_ GUARDED_BY(descriptorLock_);  // owned; -1 once released
  int callsInFlight_ GUARDED_BY(descriptorLock_) = 0;
  bool closed_ GUARDED_BY(descriptorLock_) = false;  // close() was called; the last call in flight releases fd_
  std::atomic<bool> receiveFailed_{false};
};

}  // namespace velmora
