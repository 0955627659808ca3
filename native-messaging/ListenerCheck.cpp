#include "native-messaging/ListenerCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "VelmoraWire/CodeRequirement.h"
#include "VelmoraWire/CodeSignaturePeerVerifier.h"
#include "VelmoraWire/UnixSocket.h"
#include "platform/codesigning/GuestCode.h"
#include "platform/system/PeerCredentials.h"
#include "platform/system/SystemCall.h"

namespace velmora::ListenerCheck {
namespace {

using Kind = Finding::Kind;
using platform::CodeSigning::TrustStore;

// A listener with a full backlog would keep connect waiting without end.
constexpr std::chrono::seconds connectTimeout{2};

// Why the bridge's verifier refuses the peer on `socket`, or nothing when it
// trusts it: the same steps as CodeSignaturePeerVerifier, keeping each
// step's reason.
std::optional<std::string> whyUntrusted(int socket, const Expectation& expectation) {
  const auto requirementText = CodeSignaturePeerVerifier::app(expectation.teamID).requirement();
  if (!requirementText) {
    return "the team identifier \"" + expectation.teamID.value_or("") +
           "\" is malformed, so the bridge trusts no application";
  }
  const auto requirement = CodeRequirement::create(*requirementText);
  if (!requirement) return "the requirement " + *requirementText + " cannot be read: " + requirement.error();
  std::optional<TrustStore> anchors = expectation.anchors;
  if (!anchors) {
    auto loaded = TrustStore::load(TrustStore::systemPath());
    if (!loaded) {
      return "no code-signing trust store is installed at " + TrustStore::systemPath() + " (" +
             loaded.error().description() + ")";
    }
    anchors = std::move(*loaded);
  }
  const auto token = platform::peerToken(socket);
  if (!token) return "the listener's process cannot be identified";
  const auto code = platform::openGuestCode(*token);
  if (!code) return "the listener's program cannot be read: " + code.error();
  const auto valid = platform::CodeSigning::checkValidity(code->get(), *anchors, *requirement);
  if (!valid) return valid.error().description();
  return std::nullopt;
}

}  // namespace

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
