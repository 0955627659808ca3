#pragma once

namespace velmora {

// Decides whether the process at the other end of a connected socket is the
// desktop application. isTrusted() never fails, never reads from or closes
// the socket, and may block while the platform examines the peer.
class PeerVerifier {
 public:
  virtual ~PeerVerifier() = default;
  virtual bool isTrusted(int socket) const = 0;
};

}  // namespace velmora
