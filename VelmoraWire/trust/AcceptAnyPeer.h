#pragma once

#include "VelmoraWire/trust/PeerVerifier.h"

namespace velmora {

// Trusts every peer without looking at the socket: for a socket path the
// user chose by hand, where the user, not a signature, vouches for the peer.
class AcceptAnyPeer final : public PeerVerifier {
 public:
  bool isTrusted(int) const override { return true; }
};

}  // namespace velmora
