#include "platform/SystemCall.h"
#include "platform/Propagate.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace velmora::platform::System {
namespace {

// errno as the failed call left it: read first, before any allocation.
std::unexpected<SystemError> lastError(std::string_view operation) {
  const int error = errno;
  return std::unexpected(SystemError{operation, error});
}

// The result of a call that returns 0 or -1.
std::expected<void, SystemError> done(int result, std::string_view operation) {
  if (result != 0) return lastError(operation);
  return {};
}

std::expected<std::size_t, SystemError> byteCount(ssize_t result, std::string_view operation) {
  if (result < 0) return lastError(operation);
  return static_cast<std::size_t>(result);
}

}  // namespace

std::expected<UniqueFd, SystemError> open(const std::string& path, int flags, mode_t mode) {
  const int fd = retryOnInterrupt([&] { return ::open(path.c_str(), flags, mode); });
  if (fd < 0) return lastError("open");
  return UniqueFd(fd);
}

std::expected<UniqueFd, SystemError> mkostemp(std::string& pattern, int flags) {
  const int fd = ::mkostemp(pattern.data(), flags);
  if (fd < 0) return lastError("mkostemp");
  return UniqueFd(fd);
}

std::expected<void, SystemError> close(UniqueFd fd) {
  return done(::close(fd.release()), "close");
}

std::expected<std::size_t, SystemError> read(int fd, std::span<char> into) {
  return byteCount(retryOnInterrupt([&] { return ::read(fd, into.data(), into.size()); }), "read");
}

std::expected<std::size_t, SystemError> pread(int fd, std::span<char> into, off_t offset) {
  return byteCount(retryOnInterrupt([&] { return ::pread(fd, into.data(), into.size(), offset); }), "pread");
}

std::expected<std::size_t, SystemError> write(int fd, std::string_view bytes) {
  return byteCount(retryOnInterrupt([&] { return ::write(fd, bytes.data(), bytes.size()); }), "write");
}

std::expected<int, SystemError> poll(std::span<pollfd> descriptors, int timeoutMilliseconds) {
  const int ready =
      retryOnInterrupt([&] { return ::poll(descriptors.data(), descriptors.size(), timeoutMilliseconds); });
  if (ready < 0) return lastError("poll");
  return ready;
}

std::expected<bool, SystemError> waitUntilReady(int fd, short events, int timeoutMilliseconds) {
  pollfd watched{fd, events, 0};
  VELMORA_ASSIGN_OR_RETURN(const int ready, poll(std::span(&watched, 1), timeoutMilliseconds));
  return ready > 0;
}

std::expected<struct stat, SystemError> fstat(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return lastError("fstat");
  return status;
}

std::expected<struct stat, SystemError> stat(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return lastError("stat");
  return status;
}

std::expected<struct stat, SystemError> lstat(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return lastError("lstat");
  return status;
}

std::expected<void, SystemError> fchmod(int fd, mode_t mode) {
  return done(::fchmod(fd, mode), "fchmod");
}

std::expected<void, SystemError> fsync(int fd) {
  return done(retryOnInterrupt([&] { return ::fsync(fd); }), "fsync");
}

std::expected<void, SystemError> rename(const std::string& from, const std::string& to) {
  return done(::rename(from.c_str(), to.c_str()), "rename");
}

std::expected<void, SystemError> unlink(const std::string& path) {
  return done(::unlink(path.c_str()), "unlink");
}

}  // namespace velmora::platform::System
