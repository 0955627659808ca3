#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "VelmoraWire/framing/Bytes.h"
#include "platform/system/SystemCall.h"
#include "platform/system/UniqueFd.h"

// The thin layer over the POSIX calls on local stream sockets through which
// the clients reach the desktop application and a stand-in serves it. No
// state: every descriptor returned belongs to the caller. The operations
// block. Every descriptor is close-on-exec, and a write to a peer that has
// gone fails with EPIPE instead of raising SIGPIPE.
namespace velmora::UnixSocket {

// The longest socket path in UTF-8 bytes: the path and its terminating zero
// byte must fit the 104-byte path field the desktop platform's address has.
inline constexpr std::size_t maxPathBytes = 103;

// The read size of every caller that takes a stream in chunks; a relay
// reading into its frame buffer reads at least this much at a time.
inline constexpr std::int64_t readChunkSize = 65536;

// Every failure is the failed call ("connect", "bind", …, or the too-long
// path's sentence) and errno right after it.
using platform::SystemError;

// The address of `path`; fails with "socket path too long (N bytes)" and
// ENAMETOOLONG for a path over maxPathBytes.
[[nodiscard]] std::expected<sockaddr_un, SystemError> address(std::string_view path);

// A socket connected to `path`. ENOENT for no file (the empty path
// included), ECONNREFUSED for a file nobody listens on. With a `timeout`, a
// listener whose backlog is full fails the attempt with EAGAIN once it has
// passed instead of blocking without end; the timeout is removed again
// before the socket is returned.
[[nodiscard]] std::expected<platform::UniqueFd, SystemError> connect(
    std::string_view path, std::optional<std::chrono::duration<double>> timeout = std::nullopt);

// A socket listening on `path`, mode 0600 from the moment it exists. A stale
// socket file at the path (nobody listens on it) is replaced; any other file,
// a live server's socket included (one too busy to accept as well: the
// check does not wait), is left alone and bind fails with EADDRINUSE. Sets
// the process umask for the duration of bind, so call it before starting
// threads that create files.
[[nodiscard]] std::expected<platform::UniqueFd, SystemError> listen(std::string_view path, int backlog);

// The next connection on a listening socket. A signal is invisible.
[[nodiscard]] std::expected<platform::UniqueFd, SystemError> accept(int listening);

// 1 to maxBytes bytes, or nothing at the end of the stream, on any error and
// for maxBytes 0. A signal is invisible.
std::optional<Bytes> read(int fd, std::int64_t maxBytes);

// Asks for a send buffer of `bytes` on socket `fd`, so that much can be
// written without waiting for the peer to read. The system caps the request
// at net.core.wmem_max and doubles it for its own bookkeeping; a refusal
// leaves the buffer as it was. The buffer's size afterwards, as the system
// counts it; nothing when that cannot be read.
std::optional<int> widenSendBuffer(int fd, int bytes);

// read() into the caller's buffer: 1 to into.size() bytes, 0 at the end of
// the stream and on any error. On a descriptor in non-blocking mode it waits
// for bytes as on any other: "none yet" is never taken for the end.
std::size_t readInto(int fd, std::span<char> into);

// readInto() that tells an error from the end of the stream (0).
[[nodiscard]] std::expected<std::size_t, SystemError> receiveInto(int fd, std::span<char> into);

// Shuts both directions of a socket down, waking every call blocked on it;
// the descriptor stays open. A failure (not a socket, not connected) is
// ignored: there is nothing left to wake.
void shutdown(int fd);

// System::writeAll with a socket's send: fails with "write" and the error
// (EPIPE for a peer that has gone) instead of raising SIGPIPE; a pipe or
// file is written to as System::writeAll does. With `waitForRoom`, the
// socket never blocks on its own: every wait for the peer to take more is
// waitForRoom's, which decides how long a peer that takes nothing is waited
// for. `written`, when given, counts what went out before a failure.
[[nodiscard]] std::expected<void, SystemError> writeAll(int fd, std::string_view bytes,
                                                        const platform::System::WaitForRoom& waitForRoom = {},
                                                        std::size_t* written = nullptr);

}  // namespace velmora::UnixSocket
