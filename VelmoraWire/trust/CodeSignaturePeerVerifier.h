#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VelmoraWire/trust/PeerVerifier.h"
#include "platform/codesigning/CodeSigning.h"
#include "platform/codesigning/GuestCode.h"

namespace velmora {

// Trusts a peer whose running executable carries a valid signature, made by
// a certificate chain that ends in the code-signing trust store, with one of
// `allowedIdentifiers` and, when `teamID` is set, that team. An immutable
// value made once at start and shared by every connection attempt; verify and
// isTrusted may be called from any number of threads at once. They never
// throw, and never read from or close the socket.
class CodeSignaturePeerVerifier final : public PeerVerifier {
 public:
  using TrustStore = platform::CodeSigning::TrustStore;

  // Why a peer is refused: the step of the check that refused it, and that
  // step's own reason where it has one: the requirement reader's or the
  // opener's text, or the trust store's or the signature check's failure.
  struct Failure {
    enum class Kind {
      noRequirement,          // the identifiers or team make no requirement: nobody is trusted
      unreadableRequirement,  // the requirement text does not parse (`reason`)
      peerUnknown,            // the socket has no local peer, or it has gone
      codeUnreadable,         // the peer's executable cannot be opened (`reason`)
      noTrustStore,           // the system's trust store cannot be loaded (`cause`)
      refused,                // the signature, or the seal, does not satisfy the requirement (`cause`)
    };
    Kind kind;
    std::string reason = {};
    std::optional<platform::CodeSigning::Failure> cause = std::nullopt;

    // One sentence. Inline: a program that only checks peers loads the
    // code-signing services, and with them the texts of their failures, on
    // demand, and never asks for it.
    std::string description() const {
      switch (kind) {
        case Kind::noRequirement:
          return "the identifiers and team identifier make no requirement, so no peer is trusted";
        case Kind::unreadableRequirement: return "the requirement cannot be read: " + reason;
        case Kind::peerUnknown: return "the peer's process cannot be identified";
        case Kind::codeUnreadable: return "the peer's program cannot be read: " + reason;
        case Kind::noTrustStore:
          return "no code-signing trust store is installed at " + TrustStore::systemPath() + " (" +
                 (cause ? cause->description() : reason) + ")";
        case Kind::refused: return cause ? cause->description() : reason;
      }
      return reason;
    }
    friend bool operator==(const Failure&, const Failure&) = default;
  };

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

  // Nothing when the peer on `socket` is trusted, else the step that
  // refused it. Without a requirement nobody is trusted.
  [[nodiscard]] std::expected<void, Failure> verify(int socket) const;

  // The steps of verify() one by one, for a caller that looks at a peer
  // more closely than verify() does (timing its full check, say), so that
  // no step is written twice: the requirement read, the trust store a full
  // check uses (the one handed in, else the system's, read now), and the
  // executable of the peer whose token is `token` opened.
  [[nodiscard]] std::expected<platform::CodeSigning::Requirement, Failure> parsedRequirement() const;
  [[nodiscard]] std::expected<TrustStore, Failure> trustStore() const;
  [[nodiscard]] static std::expected<platform::UniqueFd, Failure> openPeerCode(int socket,
                                                                               const platform::PeerToken& token);

  // verify() as a yes or no.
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
  static std::expected<platform::CodeSigning::Requirement, Failure> readRequirement(std::string_view text);
  static std::expected<TrustStore, Failure> systemTrustStore();
  static std::expected<void, Failure> check(int socket, std::string_view requirement,
                                            const std::optional<TrustStore>& anchors) noexcept;

  std::optional<std::string> teamID_;
  std::vector<std::string> allowedIdentifiers_;
  std::optional<TrustStore> anchors_;
};

}  // namespace velmora
