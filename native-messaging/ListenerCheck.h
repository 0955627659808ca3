#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/codesigning/CodeSigning.h"
#include "platform/codesigning/Seal.h"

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
  // Where seals are looked for; nothing for this build's (the bridge's).
  std::optional<platform::CodeSigning::SealPlaces> seals = std::nullopt;
};

struct Finding {
  enum class Kind { noSocket, notASocket, nothingListening, cannotConnect, otherUser, untrusted, trusted };
  Kind kind;
  std::string text;  // one sentence, in plain words
};

Finding examine(const std::string& socketPath, const Expectation& expectation);

// How the bridge checks the application on `socketPath` at every message:
// on its seal, or in full, and what the full check costs at its size (timed
// here, in a process that has its code-signing library loaded already; a
// fresh bridge adds loading it). One sentence; nothing when no listener of
// the user can be looked at, or the signature is not checked.
std::optional<std::string> describeCheckCost(const std::string& socketPath, const Expectation& expectation);

// The same for the open executable `code` at `path`, checked against
// `anchors` with `requirement` (when given) and seals at `seals`.
std::string describeCheckCost(int code, const std::string& path,
                              const std::optional<platform::CodeSigning::Requirement>& requirement,
                              const platform::CodeSigning::TrustStore& anchors,
                              const platform::CodeSigning::SealPlaces& seals);

}  // namespace velmora::ListenerCheck
