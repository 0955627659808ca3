#include "core/AppLaunchers.h"

#include <filesystem>

#include "VelmoraWire/Branding.h"
#include "platform/process/DetachedProcess.h"
#include "platform/standins/MainBundle.h"

namespace velmora {
namespace {

constexpr std::string_view noLaunchKey = "VELMORA_NO_LAUNCH";

}  // namespace

std::string OpenAppLauncher::openCommandBesideThisProgram() {
  // A program outside any bundle, as the bridge is here, is its own bundle:
  // this is the executable's own path.
  const std::string self = platform::mainBundleURL();
  if (self.empty()) return std::string(openCommandName);
  return (std::filesystem::path(self).parent_path() / openCommandName).string();
}

void OpenAppLauncher::launch() const {
  if (!gate_.pass()) return;
  const auto started = run(openPath, arguments());
  // A missing or broken install fails every launch the same way: one line
  // says why, and the later ones would only repeat it.
  if (!started && log_ && !failureLogged_.exchange(true)) log_(std::string(launchFailedPrefix) + started.error());
}

std::expected<void, std::string> OpenAppLauncher::spawn(const std::string& path,
                                                        const std::vector<std::string>& arguments) {
  // The open command returns at once; what it says on failure goes to our
  // standard error.
  const auto started = platform::spawnDetached(path, arguments);
  if (!started) return std::unexpected(started.error().description(path));
  return {};
}

std::shared_ptr<const AppLauncher> OpenAppLauncher::forEnvironment(const platform::Environment& environment, Log log) {
  const auto noLaunch = environment.find(noLaunchKey);
  if (noLaunch != environment.end() && noLaunch->second == "1") return std::make_shared<NoAppLauncher>();
  return std::make_shared<OpenAppLauncher>(std::string(Branding::appBundleID), openCommandBesideThisProgram(), spawn,
                                           launchInterval, std::move(log));
}

}  // namespace velmora
