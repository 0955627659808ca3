#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VelmoraWire/socket/SocketLocation.h"
#include "core/session/AppConnector.h"
#include "core/session/AppLauncher.h"
#include "platform/standins/MainBundle.h"
#include "platform/system/Environment.h"
#include "platform/threads/Clock.h"

// How the Safari extension reaches the desktop application, decided once
// per extension process (see AppConnectionPlan): the socket, the team
// identifier the application's signature must carry, and the connector every
// exchange uses, with the launch budget of AppConnectionPlan. Sandboxed,
// the extension can open the application group's container but not the
// short fallback directory, so a fallback path gets a connector that
// explains why it always fails.
namespace velmora::AppexConnection {

// Followed directly by the fallback socket's path.
inline constexpr std::string_view fallbackReasonPrefix =
    "the app's socket path is too long for this user name; Safari cannot reach the fallback at ";

struct Plan {
  SocketLocation::Resolved socket;
  std::optional<std::string> teamID;
  std::shared_ptr<const AppConnector> connector;
};

// The plan for this environment and info dictionary (which may be null),
// with `home` the user's real home directory and `launcher` what starts the
// application when nobody listens on the primary socket. The connector
// measures its launch budget on `clock`. Never fails.
Plan plan(const platform::InfoDictionary* infoDictionary, const platform::Environment& environment,
          std::string_view home, std::shared_ptr<const AppLauncher> launcher,
          std::shared_ptr<const platform::Clock> clock = platform::Clock::steady());

}  // namespace velmora::AppexConnection
