#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "VelmoraWire/Branding.h"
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
// connection plan of this process) and keeps until the process ends.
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

  // The relay of this process: the connection plan of its environment and
  // main bundle, logged on `log` (planDescription), and a connector that
  // starts the containing application. Throws when the relay cannot be made.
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
