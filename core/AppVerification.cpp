#include "core/AppVerification.h"

#include "VelmoraWire/AcceptAnyPeer.h"
#include "VelmoraWire/Branding.h"
#include "VelmoraWire/CodeSignaturePeerVerifier.h"
#include "VelmoraWire/SocketLocation.h"
#include "platform/MainBundle.h"

namespace velmora::AppVerification {

AppCheck verifier(const platform::Environment& environment) {
  const auto overridePath = environment.find(SocketLocation::environmentKey);
  if (overridePath != environment.end() && !overridePath->second.empty()) {
    return {std::make_shared<AcceptAnyPeer>(), false};
  }
  const auto teamID = Branding::teamID(environment, &platform::mainBundleInfoDictionary());
  return {std::make_shared<CodeSignaturePeerVerifier>(CodeSignaturePeerVerifier::app(teamID)), true};
}

}  // namespace velmora::AppVerification
