#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VelmoraWire/socket/SocketLocation.h"
#include "VelmoraWire/trust/PeerVerifier.h"
#include "core/session/AppLauncher.h"
#include "core/session/UnixSocketConnector.h"
#include "platform/standins/MainBundle.h"
#include "platform/system/Environment.h"

namespace velmora {

// How a program reaches the desktop application, decided once from its
// environment and info dictionary: the socket, the team the application's
// signature must carry, who vouches for the listener and what starts the
// application when nobody listens. A socket path the user chose (the
// override) is taken as it is: nothing is launched for it, and the user,
// not a signature, vouches for whoever listens there.
struct AppConnectionPlan {
  // A connect waits this long for an application it asked to be launched,
  // trying again every retryInterval; launchers start at most one launch
  // per launchTimeout, since the connector waits that long anyway.
  static constexpr std::chrono::duration<double> launchTimeout{5.0};
  static constexpr std::chrono::duration<double> retryInterval{0.1};

  SocketLocation::Resolved socket;
  std::optional<std::string> teamID;
  std::shared_ptr<const PeerVerifier> verifier;
  std::shared_ptr<const AppLauncher> launcher;

  // False for the user's override: any peer is accepted.
  bool checksApp() const { return socket.source != SocketLocation::Source::override; }

  // The connector that follows the plan: to the socket, starting the
  // application with the launcher and vouching for the listener with the
  // verifier, waiting launchTimeout and trying every retryInterval on `clock`.
  std::shared_ptr<UnixSocketConnector> connector(
      std::shared_ptr<const platform::Clock> clock = platform::Clock::steady()) const;

  // The plan for `environment` and `infoDictionary` (which may be null),
  // with `home` the user's real home directory and `launcher` what starts
  // the application when nobody listens on its own socket. Never fails.
  static AppConnectionPlan make(const platform::InfoDictionary* infoDictionary,
                                const platform::Environment& environment, std::string_view home,
                                std::shared_ptr<const AppLauncher> launcher);
};

}  // namespace velmora
