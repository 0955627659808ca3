#include "VelmoraWire/socket/UnixSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system/Propagate.h"
#include "platform/system/SystemCall.h"

namespace velmora::UnixSocket {
namespace {

namespace System = platform::System;
using platform::retryOnInterrupt;
using platform::UniqueFd;

std::unexpected<SystemError> failure(std::string operation, int errorNumber) {
  return std::unexpected(SystemError{std::move(operation), errorNumber});
}

std::expected<UniqueFd, SystemError> newSocket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failure("socket", errno);
  return fd;
}

const sockaddr* asSockaddr(const sockaddr_un& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

timeval toTimeval(std::chrono::duration<double> duration) {
  // A zero timeval would mean "no timeout": keep at least a microsecond.
  const auto micros =
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
  return timeval{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
}

void setSendTimeout(int fd, timeval value) {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// True when a socket file lies at `path` (not following a link) and nobody
// listens on it: what an earlier run left behind. The probe does not wait: a
// blocking connect to a server whose backlog is full would wait until it
// accepts, and a full backlog (EAGAIN) means someone listens.
bool isStaleSocketFile(const std::string& path, const sockaddr_un& address) {
  const auto status = System::lstat(path);
  if (!status || !S_ISSOCK(status->st_mode)) return false;
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  return ::connect(probe.get(), asSockaddr(address), sizeof(sockaddr_un)) != 0 && errno == ECONNREFUSED;
}

}  // namespace

std::expected<sockaddr_un, SystemError> address(std::string_view path) {
  if (path.size() > maxPathBytes) {
    return failure("socket path too long (" + std::to_string(path.size()) + " bytes)", ENAMETOOLONG);
  }
  sockaddr_un result{};
  result.sun_family = AF_UNIX;
  std::memcpy(result.sun_path, path.data(), path.size());
  return result;
}

std::expected<UniqueFd, SystemError> connect(std::string_view path,
                                             std::optional<std::chrono::duration<double>> timeout) {
  VELMORA_ASSIGN_OR_RETURN(const auto target, address(path));
  // An empty path would name an abstract socket, which no file guards.
  if (path.empty()) return failure("connect", ENOENT);
  auto fd = newSocket();
  if (!fd) return fd;
  if (timeout) setSendTimeout(fd->get(), toTimeval(*timeout));
  if (::connect(fd->get(), asSockaddr(target), sizeof(sockaddr_un)) != 0) {
    const int error = errno;
    return failure("connect", error);  // fd closes on return
  }
  if (timeout) setSendTimeout(fd->get(), timeval{0, 0});
  return fd;
}

std::expected<UniqueFd, SystemError> listen(std::string_view path, int backlog) {
  VELMORA_ASSIGN_OR_RETURN(const auto target, address(path));
  if (path.empty()) return failure("bind", ENOENT);
  const std::string pathText(path);
  // Only a socket left by an earlier run is replaced: a user's file stays,
  // and so does the socket of a server still listening there.
  if (isStaleSocketFile(pathText, target)) (void)System::unlink(pathText);
  auto fd = newSocket();
  if (!fd) return fd;
  // The socket file is created by bind with the umask's mode: create it
  // owner-only rather than tighten it afterwards.
  const mode_t previousMask = ::umask(0177);
  const int bound = ::bind(fd->get(), asSockaddr(target), sizeof(sockaddr_un));
  const int bindError = errno;
  ::umask(previousMask);
  if (bound != 0) return failure("bind", bindError);
  if (auto changed = System::chmod(pathText, 0600); !changed) {
    (void)System::unlink(pathText);
    return std::unexpected(std::move(changed.error()));
  }
  if (::listen(fd->get(), backlog) != 0) return failure("listen", errno);
  return fd;
}

std::expected<UniqueFd, SystemError> accept(int listening) {
  const int fd = retryOnInterrupt([&] { return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC); });
  if (fd < 0) return failure("accept", errno);
  return UniqueFd(fd);
}

std::optional<Bytes> read(int fd, std::int64_t maxBytes) {
  if (maxBytes <= 0) return std::nullopt;
  Bytes buffer;
  std::size_t count = 0;
  buffer.resize_and_overwrite(static_cast<std::size_t>(maxBytes), [&](char* data, std::size_t size) {
    count = readInto(fd, std::span<char>(data, size));
    return count;
  });
  if (count == 0) return std::nullopt;
  return buffer;
}

std::optional<int> widenSendBuffer(int fd, int bytes) {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  int size = 0;
  socklen_t length = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) return std::nullopt;
  return size;
}

std::size_t readInto(int fd, std::span<char> into) {
  return receiveInto(fd, into).value_or(0);
}

std::expected<std::size_t, SystemError> receiveInto(int fd, std::span<char> into) {
  if (into.empty()) return 0;
  for (;;) {
    auto count = System::read(fd, into);
    // A descriptor handed over non-blocking: no bytes yet is not the end.
    if (count || !platform::wouldBlock(count.error().errorNumber)) return count;
    if (auto ready = System::waitUntilReady(fd, POLLIN, -1); !ready) return std::unexpected(std::move(ready.error()));
  }
}

void shutdown(int fd) {
  ::shutdown(fd, SHUT_RDWR);
}

std::expected<void, SystemError> writeAll(int fd, std::string_view bytes, const System::WaitForRoom& waitForRoom,
                                          std::size_t* written) {
  // With a wait for room of the caller's, the socket is never left to block
  // on its own: each wait is the caller's to bound.
  const int flags = MSG_NOSIGNAL | (waitForRoom ? MSG_DONTWAIT : 0);
  const auto sendSome = [flags](int to, std::string_view some) -> std::expected<std::size_t, SystemError> {
    const ssize_t sent = retryOnInterrupt([&] { return ::send(to, some.data(), some.size(), flags); });
    if (sent >= 0) return static_cast<std::size_t>(sent);
    const int error = errno;
    // A pipe or file: the programs ignore SIGPIPE, so EPIPE comes back here too.
    if (error == ENOTSOCK) return System::write(to, some);
    return std::unexpected(SystemError{"write", error});
  };
  return System::writeAll(fd, bytes, sendSome, waitForRoom, written);
}

}  // namespace velmora::UnixSocket
