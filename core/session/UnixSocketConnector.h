#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "VelmoraWire/trust/PeerVerifier.h"
#include "core/session/AppConnector.h"
#include "core/session/AppLauncher.h"
#include "platform/threads/Clock.h"

namespace velmora {

// Connects to the desktop application's socket. When nobody listens it asks
// the launcher to start the application, once per connect(), and retries
// every retryInterval until launchTimeout (counted from the start of
// connect()) has passed. A connected peer must run as the same user and be
// trusted by the verifier, or connect() fails at once. How long a send on
// the channel may wait for the application is its session's rule
// (SendStallRule), not the connector's. With sendBufferBytes, each
// connected socket asks for a send buffer of that size
// (UnixSocket::widenSendBuffer). The budget and the pauses between attempts
// are measured and slept on `clock`.
//
// Keeps no state between calls; concurrent calls are independent.
struct UnixSocketConnector final : AppConnector {
  UnixSocketConnector(std::string path, std::shared_ptr<const AppLauncher> launcher,
                      std::shared_ptr<const PeerVerifier> verifier, std::chrono::duration<double> launchTimeout,
                      std::chrono::duration<double> retryInterval,
                      std::shared_ptr<const platform::Clock> clock = platform::Clock::steady())
      : path(std::move(path)),
        launcher(std::move(launcher)),
        verifier(std::move(verifier)),
        launchTimeout(launchTimeout),
        retryInterval(retryInterval),
        clock(std::move(clock)) {}

  [[nodiscard]] std::expected<std::shared_ptr<AppChannel>, AppUnavailable> connect() const override;

  std::string path;
  std::shared_ptr<const AppLauncher> launcher;
  std::shared_ptr<const PeerVerifier> verifier;
  std::chrono::duration<double> launchTimeout;
  std::chrono::duration<double> retryInterval;
  std::shared_ptr<const platform::Clock> clock;
  std::optional<int> sendBufferBytes;
};

}  // namespace velmora
