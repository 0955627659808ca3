#include "VelmoraWire/trust/CodeSignaturePeerVerifier.h"

#include "VelmoraWire/socket/Branding.h"
#include "VelmoraWire/trust/CodeRequirement.h"
#include "platform/codesigning/Seal.h"
#include "platform/system/PeerCredentials.h"

namespace velmora {
namespace {

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

CodeSignaturePeerVerifier::CodeSignaturePeerVerifier(std::optional<std::string> teamID,
                                                     std::vector<std::string> allowedIdentifiers,
                                                     std::optional<TrustStore> anchors)
    : teamID_(nonEmpty(std::move(teamID))),
      allowedIdentifiers_(std::move(allowedIdentifiers)),
      anchors_(std::move(anchors)) {}

CodeSignaturePeerVerifier CodeSignaturePeerVerifier::app(std::optional<std::string> teamID,
                                                         std::optional<TrustStore> anchors) {
  return CodeSignaturePeerVerifier(std::move(teamID), {std::string(Branding::appBundleID)}, std::move(anchors));
}

std::optional<std::string> CodeSignaturePeerVerifier::requirementText(const std::optional<std::string>& teamID,
                                                                      const std::vector<std::string>& identifiers) {
  return CodeRequirement::text(teamID, identifiers);
}

std::expected<void, CodeSignaturePeerVerifier::Failure> CodeSignaturePeerVerifier::verify(int socket) const {
  const auto text = requirement();
  if (!text) return std::unexpected(Failure{Failure::Kind::noRequirement, {}});
  return check(socket, *text, anchors_);
}

std::expected<platform::CodeSigning::Requirement, CodeSignaturePeerVerifier::Failure>
CodeSignaturePeerVerifier::parsedRequirement() const {
  const auto text = requirement();
  if (!text) return std::unexpected(Failure{Failure::Kind::noRequirement, {}});
  return readRequirement(*text);
}

std::expected<CodeSignaturePeerVerifier::TrustStore, CodeSignaturePeerVerifier::Failure>
CodeSignaturePeerVerifier::trustStore() const {
  if (anchors_) return *anchors_;
  return systemTrustStore();
}

std::expected<platform::UniqueFd, CodeSignaturePeerVerifier::Failure> CodeSignaturePeerVerifier::openPeerCode(
    int socket, const platform::PeerToken& token) {
  auto guest = platform::openPeerCode(socket, token);
  if (!guest) return std::unexpected(Failure{Failure::Kind::codeUnreadable, std::move(guest.error())});
  return std::move(*guest);
}

std::expected<platform::CodeSigning::Requirement, CodeSignaturePeerVerifier::Failure>
CodeSignaturePeerVerifier::readRequirement(std::string_view text) {
  auto parsed = CodeRequirement::create(text);
  if (!parsed) return std::unexpected(Failure{Failure::Kind::unreadableRequirement, std::move(parsed.error())});
  return std::move(*parsed);
}

std::expected<CodeSignaturePeerVerifier::TrustStore, CodeSignaturePeerVerifier::Failure>
CodeSignaturePeerVerifier::systemTrustStore() {
  auto loaded = TrustStore::load(TrustStore::systemPath());
  if (!loaded) return std::unexpected(Failure{Failure::Kind::noTrustStore, {}, std::move(loaded.error())});
  return std::move(*loaded);
}

bool CodeSignaturePeerVerifier::isTrusted(int socket) const {
  return verify(socket).has_value();
}

bool CodeSignaturePeerVerifier::peer(int socket, std::string_view requirement) {
  return check(socket, requirement, std::nullopt).has_value();
}

std::expected<void, CodeSignaturePeerVerifier::Failure> CodeSignaturePeerVerifier::check(
    int socket, std::string_view requirement, const std::optional<TrustStore>& anchors) noexcept {
  using Kind = Failure::Kind;
  const auto refused = [](const platform::CodeSigning::Failure& failure) {
    return std::unexpected(Failure{Kind::refused, {}, failure});
  };
  const auto token = peerAuditToken(socket);
  if (!token) return std::unexpected(Failure{Kind::peerUnknown, {}});
  const auto parsed = readRequirement(requirement);
  if (!parsed) return std::unexpected(parsed.error());
  const auto guest = openPeerCode(socket, *token);
  if (!guest) return std::unexpected(guest.error());
  std::optional<TrustStore> system;
  if (!anchors) {
    // A seal that holds answers without libcrypto or the code's bytes.
    using platform::CodeSigning::SealPlaces;
    if (const auto sealed = platform::CodeSigning::checkSealed(guest->get(), *parsed, SealPlaces::system())) {
      if (!*sealed) return refused(sealed->error());
      return {};
    }
    auto loaded = systemTrustStore();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    system = std::move(*loaded);
  }
  const auto valid = platform::CodeSigning::checkValidity(guest->get(), anchors ? *anchors : *system, *parsed,
                                                          &platform::ValidityCache::shared());
  if (!valid) return refused(valid.error());
  return {};
}

std::optional<platform::PeerToken> CodeSignaturePeerVerifier::peerAuditToken(int socket) {
  return platform::peerToken(socket);
}

std::optional<std::int32_t> CodeSignaturePeerVerifier::peerPID(int socket) {
  const auto credentials = platform::peerCredentials(socket);
  if (!credentials || credentials->pid == 0) return std::nullopt;
  return credentials->pid;
}

}  // namespace velmora
