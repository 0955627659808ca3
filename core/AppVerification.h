#pragma once

#include <memory>

#include "VelmoraWire/PeerVerifier.h"
#include "platform/Environment.h"

namespace velmora {

// How a program checks the listener it connects to.
struct AppCheck {
  std::shared_ptr<const PeerVerifier> verifier;
  bool checksApp = true;  // false when the socket path is the user's override
};

namespace AppVerification {

// With "VELMORA_SOCKET_PATH" set and not empty, every peer is accepted (the
// user chose the path). Otherwise the peer must be the desktop application,
// signed by the team of `environment` or of the main bundle's info dictionary.
AppCheck verifier(const platform::Environment& environment);

}  // namespace AppVerification
}  // namespace velmora
