#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/system/UniqueFd.h"

namespace velmora::platform {

// Calls `call` until it does not fail with EINTR, so a signal is never seen
// by the caller. The result is the system call's; errno is the call's own.
template <typename Call>
auto retryOnInterrupt(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// "what: <the error's text>". Take errno as an argument, as in
// systemErrorText(path, errno): read inside an expression that also builds a
// string, it could be read after an allocation changed it.
inline std::string systemErrorText(std::string_view what, int error) {
  std::string text(what);
  text += ": ";
  text += std::strerror(error);
  return text;
}

// A system call that failed: its name and the errno it left. Callers that
// name the file instead of the call build their text with
// systemErrorText(path, error.errorNumber).
struct SystemError {
  // The call's name ("connect", "write"), or the sentence of a check made
  // before the call ("socket path too long (104 bytes)").
  std::string operation;
  int errorNumber = 0;

  // "operation: <the error's text>", e.g. "connect: No such file or directory".
  std::string description() const { return systemErrorText(operation, errorNumber); }
  friend bool operator==(const SystemError&, const SystemError&) = default;
};

// The errors with which a non-blocking descriptor says "not now".
constexpr bool wouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// The system calls used in more than one place, each retried on EINTR where
// a signal can interrupt it, with errno taken before anything else runs.
namespace System {

[[nodiscard]] std::expected<UniqueFd, SystemError> open(const std::string& path, int flags, mode_t mode = 0);
// A new file named after `pattern`, whose last six characters are "XXXXXX"
// and are replaced by the name chosen.
[[nodiscard]] std::expected<UniqueFd, SystemError> mkostemp(std::string& pattern, int flags);
// Closes `fd` and reports what close() says: some file systems report a
// failed write only there. Not retried: on Linux the descriptor is gone either way.
[[nodiscard]] std::expected<void, SystemError> close(UniqueFd fd);

// The bytes read, 0 at the end of the file.
[[nodiscard]] std::expected<std::size_t, SystemError> read(int fd, std::span<char> into);
[[nodiscard]] std::expected<std::size_t, SystemError> pread(int fd, std::span<char> into, off_t offset);
// The bytes written, which may be fewer than given.
[[nodiscard]] std::expected<std::size_t, SystemError> write(int fd, std::string_view bytes);

// Writes some of `bytes` to `fd`: how many went out. write() unless the
// caller has its own way (a socket's send, which raises no SIGPIPE).
using WriteSome = std::function<std::expected<std::size_t, SystemError>(int fd, std::string_view bytes)>;
// Asked when `fd` has no room for the rest after `written` bytes went out
// (the descriptor is in non-blocking mode, or the writer writes without
// waiting): true once there is room (or an error, which the next write
// reports), false to give the write up.
using WaitForRoom = std::function<std::expected<bool, SystemError>(std::size_t written)>;

// Writes all of `bytes`, in as many calls as that takes, or fails with
// "write" and the error: ETIMEDOUT when `waitForRoom` gave up, EIO when a
// device took nothing. Without `waitForRoom`, a descriptor in non-blocking
// mode is waited on for room as a blocking one would be. `written`, when
// given, counts what went out before a failure. Writes nothing for empty
// input. The one loop every whole write of the programs goes through.
[[nodiscard]] std::expected<void, SystemError> writeAll(int fd, std::string_view bytes, const WriteSome& writeSome = {},
                                                        const WaitForRoom& waitForRoom = {},
                                                        std::size_t* written = nullptr);
// The number of descriptors with events; 0 when `timeoutMilliseconds` passed.
[[nodiscard]] std::expected<int, SystemError> poll(std::span<pollfd> descriptors, int timeoutMilliseconds);

// For a descriptor in non-blocking mode (ours or left so by whoever handed
// it over) that could not go on: waits until it is ready for `events`
// (POLLIN or POLLOUT; an error or a hang-up counts, for the next call to
// report), or `timeoutMilliseconds` (-1: no limit) have passed. False then.
[[nodiscard]] std::expected<bool, SystemError> waitUntilReady(int fd, short events, int timeoutMilliseconds);

// flock(2): `operation` is LOCK_EX, LOCK_SH or LOCK_UN, with LOCK_NB not to
// wait (EWOULDBLOCK while another holds the lock).
[[nodiscard]] std::expected<void, SystemError> flock(int fd, int operation);

[[nodiscard]] std::expected<struct stat, SystemError> fstat(int fd);
[[nodiscard]] std::expected<struct stat, SystemError> stat(const std::string& path);
[[nodiscard]] std::expected<struct stat, SystemError> lstat(const std::string& path);

[[nodiscard]] std::expected<void, SystemError> chmod(const std::string& path, mode_t mode);
[[nodiscard]] std::expected<void, SystemError> fchmod(int fd, mode_t mode);
[[nodiscard]] std::expected<void, SystemError> mkdir(const std::string& path, mode_t mode);
[[nodiscard]] std::expected<void, SystemError> fsync(int fd);
[[nodiscard]] std::expected<void, SystemError> rename(const std::string& from, const std::string& to);
[[nodiscard]] std::expected<void, SystemError> unlink(const std::string& path);

}  // namespace System
}  // namespace velmora::platform
