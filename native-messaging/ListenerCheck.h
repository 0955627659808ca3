#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/codesigning/CodeSigning.h"

// What is at the application's socket, looked at the way velmora-bridge
// looks before it sends a byte: whether there is a socket, whether anyone
// listens, whether the listener runs as the user, and whether its code
// signature is one the bridge trusts, with the verifier's reason when not.
// Connects once and sends nothing. Any thread may call.
namespace velmora::ListenerCheck {

// What the bridge would require of the listener.
struct Expectation {
  uid_t uid = 0;  // the user the listener must run as
  // Whether the signature is checked at all (off with the socket override).
  bool checksSignature = true;
  std::optional<std::string> teamID;
  // The trust store; nothing for the system's, which may be missing.
  std::optional<platform::CodeSigning::TrustStore> anchors;
};

struct Finding {
  enum class Kind { noSocket, notASocket, nothingListening, cannotConnect, otherUser, untrusted, trusted };
  Kind kind;
  std::string text;  // one sentence, in plain words
};

Finding examine(const std::string& socketPath, const Expectation& expectation);

}  // namespace velmora::ListenerCheck
