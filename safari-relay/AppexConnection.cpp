#include "safari-relay/AppexConnection.h"

#include "core/session/AppConnectionPlan.h"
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
    plan.connector = app.connector(std::move(clock));
  }
  return plan;
}

}  // namespace velmora::AppexConnection
