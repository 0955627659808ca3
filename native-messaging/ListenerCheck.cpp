#include "native-messaging/ListenerCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "VelmoraWire/socket/UnixSocket.h"
#include "VelmoraWire/trust/CodeSignaturePeerVerifier.h"
#include "platform/system/PeerCredentials.h"
#include "platform/system/SystemCall.h"

namespace velmora::ListenerCheck {
namespace {

using Kind = Finding::Kind;
using platform::CodeSigning::TrustStore;

// A listener with a full backlog would keep connect waiting without end.
constexpr std::chrono::seconds connectTimeout{2};

// Why the bridge's verifier refuses the peer on `socket`, in the words of
// this check, or nothing when it trusts it.
std::optional<std::string> whyUntrusted(int socket, const Expectation& expectation) {
  const auto verifier = CodeSignaturePeerVerifier::app(expectation.teamID, expectation.anchors);
  const auto verified = verifier.verify(socket);
  if (verified) return std::nullopt;
  using Refusal = CodeSignaturePeerVerifier::Failure::Kind;
  const std::string& reason = verified.error().reason;
  switch (verified.error().kind) {
    case Refusal::noRequirement:
      return "the team identifier \"" + expectation.teamID.value_or("") +
             "\" is malformed, so the bridge trusts no application";
    case Refusal::unreadableRequirement:
      return "the requirement " + verifier.requirement().value_or("") + " cannot be read: " + reason;
    case Refusal::peerUnknown: return "the listener's process cannot be identified";
    case Refusal::codeUnreadable: return "the listener's program cannot be read: " + reason;
    case Refusal::noTrustStore:
    case Refusal::refused: return verified.error().description();
  }
  return verified.error().description();
}

constexpr std::string_view sealedText = " is sealed: the bridge checks it on its seal, at the same cost at any size";
constexpr std::string_view notHonouredText = " has a seal the bridge does not honour (";
constexpr std::string_view notSealedText = " is not sealed";
constexpr std::string_view fullCheckText = ": the bridge checks its ";
constexpr std::string_view perMessageText = " MB in full at every message, ";
constexpr std::string_view timedHereText = " ms here";
constexpr std::string_view refusedText = ", and refuses it: ";
constexpr std::string_view sealHintText = "; as root, \"velmora-codesign seal ";
constexpr std::string_view sealHintEndText = "\" lets the bridge check it on a seal instead";

std::string decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

std::string describeCheckCost(int code, const std::string& path,
                              const std::optional<platform::CodeSigning::Requirement>& requirement,
                              const TrustStore& anchors, const platform::CodeSigning::SealPlaces& seals) {
  using platform::CodeSigning::SealVerdict;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const SealVerdict verdict = platform::CodeSigning::judgeSeal(code, requirement, seals, now);
  const std::string application = "the application's executable " + path;
  if (verdict.kind == SealVerdict::Kind::honoured) return application + std::string(sealedText);
  std::string text = application;
  if (verdict.kind == SealVerdict::Kind::ignored) {
    text += std::string(notHonouredText) + verdict.sealPath + ": " + verdict.reason + ")";
  } else {
    text += notSealedText;
  }
  const auto status = platform::System::fstat(code);
  const double megabytes = status ? static_cast<double>(status->st_size) / 1e6 : 0;
  const auto begin = std::chrono::steady_clock::now();
  const auto valid = platform::CodeSigning::checkValidity(code, anchors, requirement);
  const double milliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  text += std::string(fullCheckText) + decimal(megabytes) + std::string(perMessageText) + decimal(milliseconds) +
          std::string(timedHereText);
  if (!valid) return text + std::string(refusedText) + valid.error().description();
  return text + std::string(sealHintText) + path + std::string(sealHintEndText);
}

std::optional<std::string> describeCheckCost(const std::string& socketPath, const Expectation& expectation) {
  if (!expectation.checksSignature) return std::nullopt;
  const auto verifier = CodeSignaturePeerVerifier::app(expectation.teamID, expectation.anchors);
  const auto requirement = verifier.parsedRequirement();
  if (!requirement) return std::nullopt;
  const auto anchors = verifier.trustStore();
  if (!anchors) return std::nullopt;
  auto connected = UnixSocket::connect(socketPath, connectTimeout);
  if (!connected) return std::nullopt;
  const auto token = CodeSignaturePeerVerifier::peerAuditToken(connected->get());
  if (!token || token->uid != expectation.uid) return std::nullopt;
  const auto code = CodeSignaturePeerVerifier::openPeerCode(connected->get(), *token);
  if (!code) return std::nullopt;
  std::error_code error;
  const std::string path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(code->get()), error);
  return describeCheckCost(code->get(), error ? "(unknown)" : path, *requirement, *anchors,
                           expectation.seals.value_or(platform::CodeSigning::SealPlaces::system()));
}

Finding examine(const std::string& socketPath, const Expectation& expectation) {
  const auto status = platform::System::stat(socketPath);
  if (!status) {
    if (status.error().errorNumber == ENOENT) return {Kind::noSocket, "there is no socket at " + socketPath};
    return {Kind::cannotConnect, "cannot look at " + platform::systemErrorText(socketPath, status.error().errorNumber)};
  }
  if (!S_ISSOCK(status->st_mode)) return {Kind::notASocket, socketPath + " is not a socket"};
  auto connected = UnixSocket::connect(socketPath, connectTimeout);
  if (!connected) {
    if (connected.error().errorNumber == ECONNREFUSED) {
      return {Kind::nothingListening,
              "nothing listens on " + socketPath + " (the socket file of an application that has ended)"};
    }
    return {Kind::cannotConnect, "cannot connect to " + socketPath + ": " + connected.error().description()};
  }
  const auto credentials = platform::peerCredentials(connected->get());
  if (!credentials) return {Kind::cannotConnect, "the listener on " + socketPath + " cannot be identified"};
  if (credentials->uid != expectation.uid) {
    return {Kind::otherUser, "the listener on " + socketPath + " runs as user " + std::to_string(credentials->uid) +
                                 ", not as user " + std::to_string(expectation.uid) +
                                 ": the bridge talks only to an application of the same user"};
  }
  if (!expectation.checksSignature) {
    return {Kind::trusted, "something listens on " + socketPath + " (its signature is not checked: override)"};
  }
  if (auto reason = whyUntrusted(connected->get(), expectation)) {
    return {Kind::untrusted, "the listener on " + socketPath + " is not trusted: " + *reason};
  }
  return {Kind::trusted, "the listener on " + socketPath + " is the signed application"};
}

}  // namespace velmora::ListenerCheck
