#include "VelmoraWire/UnixSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Propagate.h"
#include "platform/SystemCall.h"

namespace velmora::UnixSocket {
namespace {

using platform::retryOnInterrupt;
using platform::UniqueFd;

std::unexpected<Failure> failure(std::string operation, int errorNumber) {
  return std::unexpected(Failure{std::move(operation), errorNumber});
}

std::expected<UniqueFd, Failure> newSocket() {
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
bool isStaleSocketFile(const char* path, const sockaddr_un& address) {
  struct stat status {};
  if (::lstat(path, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  return ::connect(probe.get(), asSockaddr(address), sizeof(sockaddr_un)) != 0 && errno == ECONNREFUSED;
}

}  // namespace

std::string Failure::description() const {
  return operation + ": " + std::strerror(errorNumber);
}

std::expected<sockaddr_un, Failure> address(std::string_view path) {
  if (path.size() > maxPathBytes) {
    return failure("socket path too long (" + std::to_string(path.size()) + " bytes)", ENAMETOOLONG);
  }
  sockaddr_un result{};
  result.sun_family = AF_UNIX;
  std::memcpy(result.sun_path, path.data(), path.size());
  return result;
}

std::expected<UniqueFd, Failure> connect(std::string_view path, std::optional<std::chrono::duration<double>> timeout) {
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

std::expected<UniqueFd, Failure> listen(std::string_view path, int backlog) {
  VELMORA_ASSIGN_OR_RETURN(const auto target, address(path));
  if (path.empty()) return failure("bind", ENOENT);
  const std::string pathText(path);
  // Only a socket left by an earlier run is replaced: a user's file stays,
  // and so does the socket of a server still listening there.
  if (isStaleSocketFile(pathText.c_str(), target)) ::unlink(pathText.c_str());
  auto fd = newSocket();
  if (!fd) return fd;
  // The socket file is created by bind with the umask's mode: create it
  // owner-only rather than tighten it afterwards.
  const mode_t previousMask = ::umask(0177);
  const int bound = ::bind(fd->get(), asSockaddr(target), sizeof(sockaddr_un));
  const int bindError = errno;
  ::umask(previousMask);
  if (bound != 0) return failure("bind", bindError);
  if (::chmod(pathText.c_str(), 0600) != 0) {
    const int error = errno;
    ::unlink(pathText.c_str());
    return failure("chmod", error);
  }
  if (::listen(fd->get(), backlog) != 0) return failure("listen", errno);
  return fd;
}

std::expected<UniqueFd, Failure> accept(int listening) {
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
  if (into.empty()) return 0;
  for (;;) {
    const ssize_t count = retryOnInterrupt([&] { return ::read(fd, into.data(), into.size()); });
    if (count >= 0) return static_cast<std::size_t>(count);
    // A descriptor handed over non-blocking: no bytes yet is not the end.
    if (!platform::wouldBlock(errno) || !platform::System::waitUntilReady(fd, POLLIN, -1)) return 0;
  }
}

std::expected<void, Failure> writeAll(int fd, std::string_view bytes,
                                      std::optional<std::chrono::duration<double>> stallLimit) {
  const std::size_t total = bytes.size();
  // With a stall limit the socket is never left to block on its own: each
  // wait for room starts afresh from the last byte it took.
  const int flags = MSG_NOSIGNAL | (stallLimit ? MSG_DONTWAIT : 0);
  const int stallMilliseconds =
      stallLimit ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*stallLimit).count()) : -1;
  while (!bytes.empty()) {
    ssize_t written = retryOnInterrupt([&] { return ::send(fd, bytes.data(), bytes.size(), flags); });
    if (written < 0 && errno == ENOTSOCK) {
      // A pipe or file: the programs ignore SIGPIPE, so EPIPE comes back here too.
      written = retryOnInterrupt([&] { return ::write(fd, bytes.data(), bytes.size()); });
    }
    if (written < 0 && platform::wouldBlock(errno)) {
      // No room yet, under a stall limit or on a descriptor handed over
      // non-blocking: wait for it as a blocking write would.
      const auto ready = platform::System::waitUntilReady(fd, POLLOUT, stallMilliseconds);
      if (!ready) return std::unexpected(Failure{"write", ready.error().errorNumber, total - bytes.size()});
      if (!*ready) return std::unexpected(Failure{"write", ETIMEDOUT, total - bytes.size()});
      continue;  // room, or an error the next write reports
    }
    if (written < 0) return std::unexpected(Failure{"write", errno, total - bytes.size()});
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace velmora::UnixSocket
