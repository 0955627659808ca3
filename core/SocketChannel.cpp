#include "core/SocketChannel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {
namespace {

AppChannel::SendFailure sendFailure(const UnixSocket::Failure& failure) {
  return {failure.description(), failure.bytesWritten};
}

}  // namespace

std::shared_ptr<SocketChannel> SocketChannel::make(platform::UniqueFd fd,
                                                   std::optional<std::chrono::duration<double>> sendStallLimit) {
  return std::shared_ptr<SocketChannel>(new SocketChannel(std::move(fd), sendStallLimit));
}

SocketChannel::~SocketChannel() {
  // Owners close before letting go; a forgotten channel still gives its
  // descriptor back. No call can be in flight: callers hold a reference.
  if (fd_ >= 0) ::close(fd_);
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
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<void, AppChannel::SendFailure> SocketChannel::send(std::string_view bytes) {
  const int fd = borrow();
  if (fd < 0) return std::unexpected(sendFailure(UnixSocket::Failure{"write", EBADF}));
  const auto written = UnixSocket::writeAll(fd, bytes, sendStallLimit_);
  giveBack();
  if (!written) return std::unexpected(sendFailure(written.error()));
  return {};
}

std::size_t SocketChannel::receiveInto(std::span<char> into) {
  const int fd = borrow();
  if (fd < 0) return 0;
  const std::size_t count = UnixSocket::readInto(fd, into);
  giveBack();
  return count;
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
  ::shutdown(fd, SHUT_RDWR);
  giveBack();  // the last call out closes the descriptor
}

void SocketChannel::interrupt() {
  const int fd = borrow();
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  giveBack();
}

}  // namespace velmora
