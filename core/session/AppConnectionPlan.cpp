#include "core/session/AppConnectionPlan.h"

#include "VelmoraWire/socket/Branding.h"
#include "VelmoraWire/trust/AcceptAnyPeer.h"
#include "VelmoraWire/trust/CodeSignaturePeerVerifier.h"
#include "core/session/AppLaunchers.h"

namespace velmora {

std::shared_ptr<UnixSocketConnector> AppConnectionPlan::connector(std::shared_ptr<const platform::Clock> clock) const {
  return std::make_shared<UnixSocketConnector>(socket.path, launcher, verifier, launchTimeout, retryInterval,
                                               std::move(clock));
}

AppConnectionPlan AppConnectionPlan::make(const platform::InfoDictionary* infoDictionary,
                                          const platform::Environment& environment, std::string_view home,
                                          std::shared_ptr<const AppLauncher> launcher) {
  AppConnectionPlan plan;
  plan.teamID = Branding::teamID(environment, infoDictionary);
  plan.socket = SocketLocation::resolve(environment, infoDictionary, home, std::nullopt);
  if (plan.checksApp()) {
    plan.verifier = std::make_shared<CodeSignaturePeerVerifier>(CodeSignaturePeerVerifier::app(plan.teamID));
    plan.launcher = std::move(launcher);
  } else {
    plan.verifier = std::make_shared<AcceptAnyPeer>();
    plan.launcher = std::make_shared<NoAppLauncher>();
  }
  return plan;
}

}  // namespace velmora
