#include "core/AppLaunchers.h"

#include "VelmoraWire/Branding.h"
#include "VelmoraWire/SocketLocation.h"
#include "platform/DetachedProcess.h"

namespace velmora {
namespace {

constexpr std::string_view noLaunchKey = "VELMORA_NO_LAUNCH";

}  // namespace

const std::string OpenAppLauncher::openPath = VELMORA_OPEN_PATH;

void OpenAppLauncher::launch() const {
  if (gate_.pass()) run(openPath, arguments());
}

void OpenAppLauncher::spawn(const std::string& path, const std::vector<std::string>& arguments) {
  // The open command returns at once; what it says on failure goes to our
  // standard error.
  (void)platform::spawnDetached(path, arguments);
}

std::shared_ptr<const AppLauncher> OpenAppLauncher::forEnvironment(const platform::Environment& environment) {
  const auto overridePath = environment.find(SocketLocation::environmentKey);
  if (overridePath != environment.end() && !overridePath->second.empty()) return std::make_shared<NoAppLauncher>();
  const auto noLaunch = environment.find(noLaunchKey);
  if (noLaunch != environment.end() && noLaunch->second == "1") return std::make_shared<NoAppLauncher>();
  return std::make_shared<OpenAppLauncher>(std::string(Branding::appBundleID));
}

}  // namespace velmora
