#include "core/SocketChannel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

std::shared_ptr<SocketChannel> SocketChannel::make(platform::UniqueFd fd) {
  return std::shared_ptr<SocketChannel>(new SocketChannel(std::move(fd)));
}

SocketChannel::~SocketChannel() {
  // Owners close before letting go; a forgotten channel still gives its
  // descriptor back. No call can be in flight: callers hold a reference.
  if (fd_ >= 0) ::close(fd_);
}

int SocketChannel::borrow() {
  std::lock_guard guard(lock_);
  if (closed_ || fd_ < 0) return -1;
  ++callsInFlight_;
  return fd_;
}

void SocketChannel::giveBack() {
  std::lock_guard guard(lock_);
  if (--callsInFlight_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<void, UnixSocket::Failure> SocketChannel::send(std::string_view bytes) {
  const int fd = borrow();
  if (fd < 0) return std::unexpected(UnixSocket::Failure{"write", EBADF});
  auto written = UnixSocket::writeAll(fd, bytes);
  giveBack();
  return written;
}

std::optional<Bytes> SocketChannel::receive() {
  const int fd = borrow();
  if (fd < 0) return std::nullopt;
  auto bytes = UnixSocket::read(fd, UnixSocket::readChunkSize);
  giveBack();
  return bytes;
}

void SocketChannel::close() {
  std::lock_guard guard(lock_);
  if (closed_) return;
  closed_ = true;
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  if (callsInFlight_ == 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void SocketChannel::interrupt() {
  std::lock_guard guard(lock_);
  if (!closed_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace velmora
