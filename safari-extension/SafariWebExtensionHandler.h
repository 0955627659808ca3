#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "VelmoraWire/socket/Branding.h"
#include "platform/confinement/LaunchHelper.h"
#include "platform/standins/ConcurrentQueue.h"
#include "platform/standins/ExtensionContext.h"
#include "platform/standins/SystemLog.h"
#include "safari-relay/AppexConnection.h"
#include "safari-relay/SafariRelay.h"

namespace velmora {

// The Safari extension's principal class: the extension host hands it each
// native message from the extension's script, and it answers with one
// complete exchange with the desktop application.
//
// Its caller hands it what the process shares: the log, the queue every
// exchange runs on, and the one relay that serves all requests, which the
// program builds inside the first request's work item (makeRelay, from the
// connection plan the program made at start) and keeps until the process ends.
//
// The host may call beginRequest from any thread; it returns at once.
class SafariWebExtensionHandler {
 public:
  static constexpr std::string_view logSubsystem = Branding::safariAppexSigningIdentifier;
  static constexpr std::string_view logCategory = "relay";
  static constexpr std::string_view queueLabel = "app.velmora.safari.relay";

  // The relay, called on a queue thread for each request. It may build the
  // relay on first use and throw when it cannot: that request is answered
  // with the reason, and the next one asks again.
  using Relay = std::function<SafariRelay&()>;

  // `queue` must outlive the handler; `relay` and `log` are kept by the
  // requests' work items.
  SafariWebExtensionHandler(Relay relay, platform::ConcurrentQueue& queue, platform::SystemLog log)
      : relay_(std::move(relay)), queue_(queue), log_(std::move(log)) {}

  // Takes the script's message and the browser profile from the context's
  // first input item, runs the exchange on the queue, and completes the
  // request with one item whose user info holds the relay's reply under
  // SFExtensionMessageKey and nothing else. A request the queue has no
  // thread for is answered at once with SafariRelay::unservedReply, and
  // logged.
  void beginRequest(std::shared_ptr<platform::ExtensionContext> context) const;

  // The connection plan of this process, from its environment, its main
  // bundle and the user's real home, with a launcher that starts the
  // containing application through `helper`, outside the process's
  // confinement (without a helper, through the workspace itself). Made at
  // start, before the process confines itself; the launcher logs on `log`.
  static AppexConnection::Plan makePlan(const platform::SystemLog& log,
                                        std::shared_ptr<const platform::LaunchHelper> helper);

  // What the launch helper of this process starts for a launch: the
  // containing application, as the workspace opens it.
  static platform::LaunchHelper::Start startInHelper();

  // The relay on `plan`, logged on `log` (planDescription). Throws when the
  // relay cannot be made.
  static std::shared_ptr<SafariRelay> makeRelay(const platform::SystemLog& log, const AppexConnection::Plan& plan);
  // The same on this process's plan, made now and launching through the workspace.
  static std::shared_ptr<SafariRelay> makeRelay(const platform::SystemLog& log);

  // The plan's line in the log: "socket PATH (SOURCE), team TEAM", TEAM
  // "none" when the plan has no team identifier.
  static std::string planDescription(const AppexConnection::Plan& plan);

 private:
  const Relay relay_;
  platform::ConcurrentQueue& queue_;
  const platform::SystemLog log_;
};

}  // namespace velmora
