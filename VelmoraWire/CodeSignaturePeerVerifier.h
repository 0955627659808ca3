#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VelmoraWire/PeerVerifier.h"
#include "platform/codesigning/CodeSigning.h"
#include "platform/codesigning/GuestCode.h"

namespace velmora {

// Trusts a peer whose running executable carries a valid signature, made by
// a certificate chain that ends in the code-signing trust store, with one of
// `allowedIdentifiers` and, when `teamID` is set, that team. An immutable
// value made once at start and shared by every connection attempt; isTrusted
// may be called from any number of threads at once. It never throws, and
// never reads from or closes the socket.
class CodeSignaturePeerVerifier final : public PeerVerifier {
 public:
  using TrustStore = platform::CodeSigning::TrustStore;

  // An empty `teamID` is stored as none. Without `anchors` the system's
  // trust store is read at every check, so a store installed or replaced
  // while the program runs takes effect, and a seal that holds (see
  // Seal.h) answers before it is; tests hand in their own.
  CodeSignaturePeerVerifier(std::optional<std::string> teamID, std::vector<std::string> allowedIdentifiers,
                            std::optional<TrustStore> anchors = std::nullopt);

  // The verifier for the desktop application: its bundle identifier, with
  // `teamID` as given (an empty text stored as none).
  static CodeSignaturePeerVerifier app(std::optional<std::string> teamID,
                                       std::optional<TrustStore> anchors = std::nullopt);

  // The requirement a peer must satisfy, or nothing when the identifiers or
  // the team identifier cannot make one (see CodeRequirement::text).
  static std::optional<std::string> requirementText(const std::optional<std::string>& teamID,
                                                    const std::vector<std::string>& identifiers);

  const std::optional<std::string>& teamID() const { return teamID_; }
  const std::vector<std::string>& allowedIdentifiers() const { return allowedIdentifiers_; }
  std::optional<std::string> requirement() const { return requirementText(teamID_, allowedIdentifiers_); }

  // False without a requirement: such a verifier trusts nobody.
  bool isTrusted(int socket) const override;

  // True when the process at the other end of `socket` runs code that is
  // validly signed and satisfies `requirement`, checked against the system's
  // trust store. Every failure, including a requirement text this platform
  // does not understand, is false.
  static bool peer(int socket, std::string_view requirement);

  // The peer's token, or nothing when `socket` is not a connected local
  // socket or the peer has gone.
  static std::optional<platform::PeerToken> peerAuditToken(int socket);

  // The peer's process id, or nothing when the socket has no local peer or
  // the peer lives in another pid namespace (the kernel reports 0 there).
  static std::optional<std::int32_t> peerPID(int socket);

 private:
  static bool peer(int socket, std::string_view requirement, const std::optional<TrustStore>& anchors) noexcept;

  std::optional<std::string> teamID_;
  std::vector<std::string> allowedIdentifiers_;
  std::optional<TrustStore> anchors_;
};

}  // namespace velmora
