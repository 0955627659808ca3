#pragma once

#include <memory>
#include <string_view>

#include "VelmoraWire/Branding.h"
#include "platform/ConcurrentQueue.h"
#include "platform/ExtensionContext.h"
#include "platform/SystemLog.h"
#include "safari-relay/AppexConnection.h"
#include "safari-relay/SafariRelay.h"

namespace velmora {

// The Safari extension's principal class: the extension host hands it each
// native message from the extension's script, and it answers with one
// complete exchange with the desktop application.
//
// It holds nothing itself. Its three class-level values come into being once
// per process, on first use, safely from any thread, and live until the
// process ends: the log, the queue every exchange runs on, and the one relay
// that serves all requests (built inside the first request's work item, from
// the connection plan of this process).
//
// The host may call beginRequest from any thread; it returns at once.
class SafariWebExtensionHandler {
 public:
  static constexpr std::string_view logSubsystem = Branding::safariAppexSigningIdentifier;
  static constexpr std::string_view logCategory = "relay";
  static constexpr std::string_view queueLabel = "app.velmora.safari.relay";

  // Takes the script's message and the browser profile from the context's
  // first input item, runs the exchange on the queue, and completes the
  // request with one item whose user info holds the relay's reply under
  // SFExtensionMessageKey and nothing else. A request the queue has no
  // thread for is answered at once with SafariRelay::unservedReply, and
  // logged.
  void beginRequest(std::shared_ptr<platform::ExtensionContext> context) const;

  static const platform::SystemLog& log();
  static platform::ConcurrentQueue& queue();
  static SafariRelay& relay();

  // The plan's line in the log: "socket PATH (SOURCE), team TEAM", TEAM
  // "none" when the plan has no team identifier.
  static std::string planDescription(const AppexConnection::Plan& plan);
};

}  // namespace velmora
