#pragma once

#include <sys/types.h>

#include <optional>

namespace velmora::platform {

// Who is at the other end of a connected local socket, as the kernel saw it
// when the connection was made (SO_PEERCRED).
struct PeerCredentials {
  pid_t pid = 0;  // 0 when the peer lives in another pid namespace
  uid_t uid = 0;
  gid_t gid = 0;
};

// Nothing when `socket` is not a connected local socket.
std::optional<PeerCredentials> peerCredentials(int socket);

}  // namespace velmora::platform
