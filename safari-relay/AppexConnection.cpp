#include "safari-relay/AppexConnection.h"

#include "core/AppConnectionPlan.h"
#include "core/UnixSocketConnector.h"
#include "safari-relay/UnreachableConnector.h"

namespace velmora::AppexConnection {

Plan plan(const platform::InfoDictionary* infoDictionary, const platform::Environment& environment,
          std::string_view home, std::shared_ptr<const AppLauncher> launcher,
          std::shared_ptr<const platform::Clock> clock) {
  const AppConnectionPlan app = AppConnectionPlan::make(infoDictionary, environment, home, std::move(launcher));
  Plan plan{app.socket, app.teamID, nullptr};
  if (plan.socket.source == SocketLocation::Source::fallback) {
    plan.connector = std::make_shared<UnreachableConnector>(std::string(fallbackReasonPrefix) + plan.socket.path);
  } else {
    plan.connector = std::make_shared<UnixSocketConnector>(plan.socket.path, app.launcher, app.verifier,
                                                           AppConnectionPlan::launchTimeout,
                                                           AppConnectionPlan::retryInterval, std::move(clock));
  }
  return plan;
}

}  // namespace velmora::AppexConnection
