#include "core/session/SocketChannel.h"

#include <cerrno>

#include "platform/system/SystemCall.h"

namespace velmora {
namespace {

// Closing a socket reports nothing worth acting on: the peer learns of the
// end from the shutdown or the close either way.
void release(int fd) {
  (void)platform::System::close(platform::UniqueFd(fd));
}

}  // namespace

std::shared_ptr<SocketChannel> SocketChannel::make(platform::UniqueFd fd) {
  return std::shared_ptr<SocketChannel>(new SocketChannel(std::move(fd)));
}

SocketChannel::~SocketChannel() {
  // Owners close before letting go; a forgotten channel still gives its
  // descriptor back. No call can be in flight: callers hold a reference.
  if (fd_ >= 0) release(fd_);
}

int SocketChannel::borrow() {
  const platform::MutexLock guard(descriptorLock_);
  if (closed_ || fd_ < 0) return -1;
  ++callsInFlight_;
  return fd_;
}

void SocketChannel::giveBack() {
  const platform::MutexLock guard(descriptorLock_);
  if (--callsInFlight_ == 0 && closed_ && fd_ >= 0) {
    release(fd_);
    fd_ = -1;
  }
}

std::expected<void, AppChannel::SendFailure> SocketChannel::send(std::string_view bytes) {
  return sendWithin(bytes, SendStallRule{});
}

std::expected<void, AppChannel::SendFailure> SocketChannel::sendWithin(std::string_view bytes,
                                                                       const SendStallRule& rule) {
  const int fd = borrow();
  if (fd < 0) return std::unexpected(SendFailure{platform::SystemError{"write", EBADF}, 0});
  std::size_t written = 0;
  SendStallRule::RoomWait wait(rule, fd);
  // Captures one reference: the function holds it without allocating.
  const platform::System::WaitForRoom waitForRoom =
      rule.limitsSends() ? platform::System::WaitForRoom([&wait](std::size_t sent) { return wait(sent); })
                         : platform::System::WaitForRoom();
  const auto sent = UnixSocket::writeAll(fd, bytes, waitForRoom, &written);
  giveBack();
  if (!sent) {
    // Only the rule's wait gives ETIMEDOUT up: a socket send has no timeout of its own here.
    const bool stalled = rule.limitsSends() && sent.error().errorNumber == ETIMEDOUT;
    if (stalled) return std::unexpected(SendFailure{std::nullopt, written});
    return std::unexpected(SendFailure{sent.error(), written});
  }
  return {};
}

std::size_t SocketChannel::receiveInto(std::span<char> into) {
  const int fd = borrow();
  if (fd < 0) return 0;
  const auto count = UnixSocket::receiveInto(fd, into);
  giveBack();
  if (count) return *count;
  receiveFailed_.store(true, std::memory_order_relaxed);
  return 0;
}

// Both shut the socket down outside the lock, counted as a call in flight:
// the shutdown wakes a blocked receive at once, which must not then block
// on the lock to give its descriptor back.

void SocketChannel::close() {
  int fd = -1;
  {
    const platform::MutexLock guard(descriptorLock_);
    if (closed_) return;
    closed_ = true;
    if (fd_ < 0) return;
    fd = fd_;
    ++callsInFlight_;
  }
  UnixSocket::shutdown(fd);
  giveBack();  // the last call out closes the descriptor
}

void SocketChannel::interrupt() {
  const int fd = borrow();
  if (fd < 0) return;
  UnixSocket::shutdown(fd);
  giveBack();
}

}  // namespace velmora
