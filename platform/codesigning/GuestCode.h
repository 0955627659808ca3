#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/system/UniqueFd.h"

// Finding the code a local socket's peer runs: the token that names the peer
// process, and its executable opened through /proc while the token shows the
// process is still the same one. A recycled pid must never pass for the
// peer. Stateless; any thread may call.
namespace velmora::platform {

// The peer of a connected local socket as the kernel saw it (SO_PEERCRED),
// with a way to tell later whether that very process is still there: a
// pidfd (SO_PEERPIDFD) where the kernel gives one, otherwise the process's
// start time. Move-only: it owns the pidfd.
struct PeerToken {
  pid_t pid = 0;  // 0 for a peer in another pid namespace
  uid_t uid = 0;
  gid_t gid = 0;
  UniqueFd pidfd;                          // close-on-exec; empty before Linux 6.5
  std::optional<std::uint64_t> startTime;  // clock ticks after boot; taken only without a pidfd
};

// Nothing when `socket` is not a connected local socket or its peer is gone.
std::optional<PeerToken> peerToken(int socket);

// The executable that the token's process runs, opened read-only and
// close-on-exec. The file is opened first and the process confirmed
// afterwards, so the descriptor cannot belong to a process that took over a
// recycled pid. Fails for pid 0, a process that has exited or changed, and
// one that this process may not inspect.
[[nodiscard]] std::expected<UniqueFd, std::string> openGuestCode(const PeerToken& token);

// Opens the executable of a socket's peer in a process that may not do so
// itself: a confined one, which the kernel keeps out of the /proc entries
// of processes outside its sandbox.
using PeerCodeOpener = std::function<std::expected<UniqueFd, std::string>(int socket)>;

// Makes openPeerCode go through `opener`; set once, before any thread starts.
void setPeerCodeOpener(PeerCodeOpener opener);

// The executable of `socket`'s peer, whose token is `token`: through the
// opener this process set, or as openGuestCode opens it.
[[nodiscard]] std::expected<UniqueFd, std::string> openPeerCode(int socket, const PeerToken& token);

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks
// after boot. Nothing when the process cannot be read.
std::optional<std::uint64_t> processStartTime(pid_t pid);

// True while process `pid` is the one that started at `startTime` (as
// processStartTime gives it) and has not ended: a recycled pid, or a process
// that has exited and waits to be reaped, is not.
bool isRunningSince(pid_t pid, std::uint64_t startTime);

}  // namespace velmora::platform
