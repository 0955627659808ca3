#include "core/session/UnixSocketConnector.h"

#include <unistd.h>

#include "core/session/SocketChannel.h"
#include "platform/system/PeerCredentials.h"

namespace velmora {
namespace {

// With the socket path overridden every verifier accepts, and a socket in a
// shared directory could be taken by another local user: only a peer running
// as this user is ever asked about.
bool runsAsThisUser(int socket) {
  const auto credentials = platform::peerCredentials(socket);
  return credentials && credentials->uid == ::geteuid();
}

}  // namespace

std::expected<std::shared_ptr<AppChannel>, AppUnavailable> UnixSocketConnector::connect() const {
  const auto deadline = clock->now() + std::chrono::duration_cast<platform::Clock::Duration>(launchTimeout);
  bool launched = false;
  for (;;) {
    // A listener with a full backlog would hold connect() forever; the rest
    // of the launch budget bounds the attempt.
    const std::chrono::duration<double> remaining = deadline - clock->now();
    auto attempt = UnixSocket::connect(path, remaining);
    if (attempt) {
      if (runsAsThisUser(attempt->get()) && verifier->isTrusted(attempt->get())) {
        if (sendBufferBytes) (void)UnixSocket::widenSendBuffer(attempt->get(), *sendBufferBytes);
        return SocketChannel::make(std::move(*attempt));
      }
      return std::unexpected(AppUnavailable{"peer on " + path + " failed verification"});
    }
    if (!launched) launcher->launch();
    clock->sleepFor(retryInterval);
    launched = true;
    if (clock->now() >= deadline) {
      return std::unexpected(AppUnavailable{"app not reachable at " + path + ": " + attempt.error().description()});
    }
  }
}

}  // namespace velmora
