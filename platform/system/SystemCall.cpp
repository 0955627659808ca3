#include "platform/system/SystemCall.h"
#include "platform/system/Propagate.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

namespace velmora::platform::System {
namespace {

// errno as the failed call left it: read first, before any allocation.
std::unexpected<SystemError> lastError(std::string_view operation) {
  const int error = errno;
  return std::unexpected(SystemError{std::string(operation), error});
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

std::expected<void, SystemError> writeAll(int fd, std::string_view bytes, const WriteSome& writeSome,
                                          const WaitForRoom& waitForRoom, std::size_t* written) {
  const std::size_t total = bytes.size();
  const auto fail = [&](int error) {
    if (written != nullptr) *written = total - bytes.size();
    return std::unexpected(SystemError{"write", error});
  };
  while (!bytes.empty()) {
    auto attempt = writeSome ? writeSome(fd, bytes) : write(fd, bytes);
    if (!attempt && wouldBlock(attempt.error().errorNumber)) {
      // No room yet: the descriptor was handed over non-blocking, or the
      // caller writes without waiting so that it decides how long to wait.
      const auto room = waitForRoom ? waitForRoom(total - bytes.size()) : waitUntilReady(fd, POLLOUT, -1);
      if (!room) return fail(room.error().errorNumber);
      if (!*room) return fail(ETIMEDOUT);
      continue;  // room, or an error the next write reports
    }
    if (!attempt) return fail(attempt.error().errorNumber);
    // Only a device can take nothing without an error; waiting would not help.
    if (*attempt == 0) return fail(EIO);
    bytes.remove_prefix(*attempt);
  }
  if (written != nullptr) *written = total;
  return {};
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

std::expected<void, SystemError> chmod(const std::string& path, mode_t mode) {
  return done(::chmod(path.c_str(), mode), "chmod");
}

std::expected<void, SystemError> mkdir(const std::string& path, mode_t mode) {
  return done(::mkdir(path.c_str(), mode), "mkdir");
}

std::expected<void, SystemError> fchmod(int fd, mode_t mode) {
  return done(::fchmod(fd, mode), "fchmod");
}

std::expected<void, SystemError> flock(int fd, int operation) {
  return done(retryOnInterrupt([&] { return ::flock(fd, operation); }), "flock");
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
