#include "safari-relay/AppexConnection.h"

#include "VelmoraWire/AcceptAnyPeer.h"
#include "VelmoraWire/Branding.h"
#include "VelmoraWire/CodeSignaturePeerVerifier.h"
#include "core/AppLaunchers.h"
#include "core/UnixSocketConnector.h"
#include "safari-relay/UnreachableConnector.h"

namespace velmora::AppexConnection {

Plan plan(const platform::InfoDictionary* infoDictionary, const platform::Environment& environment,
          std::string_view home, std::shared_ptr<const AppLauncher> launcher,
          std::shared_ptr<const platform::Clock> clock) {
  Plan plan;
  plan.teamID = Branding::teamID(environment, infoDictionary);
  plan.socket = SocketLocation::resolve(environment, infoDictionary, home, std::nullopt);
  switch (plan.socket.source) {
    case SocketLocation::Source::override:
      // The user chose the path: nothing to start, and the user vouches for
      // whoever listens there.
      plan.connector = std::make_shared<UnixSocketConnector>(plan.socket.path, std::make_shared<NoAppLauncher>(),
                                                             std::make_shared<AcceptAnyPeer>(), launchTimeout,
                                                             retryInterval, std::move(clock));
      break;
    case SocketLocation::Source::primary:
      plan.connector = std::make_shared<UnixSocketConnector>(
          plan.socket.path, std::move(launcher),
          std::make_shared<CodeSignaturePeerVerifier>(CodeSignaturePeerVerifier::app(plan.teamID)), launchTimeout,
          retryInterval, std::move(clock));
      break;
    case SocketLocation::Source::fallback:
      plan.connector = std::make_shared<UnreachableConnector>(std::string(fallbackReasonPrefix) + plan.socket.path);
      break;
  }
  return plan;
}

}  // namespace velmora::AppexConnection
