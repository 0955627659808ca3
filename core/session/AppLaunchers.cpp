#include "core/session/AppLaunchers.h"

#include <cerrno>
#include <filesystem>

#include "VelmoraWire/socket/Branding.h"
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

platform::LaunchHelper::Start OpenAppLauncher::startInHelper() {
  const OpenAppLauncher app{std::string(Branding::appBundleID)};
  return [path = app.openPath, arguments = app.arguments()] {
    return platform::Process::start(path, platform::detachedProcessOptions(arguments));
  };
}

OpenAppLauncher::Run OpenAppLauncher::throughHelper(std::shared_ptr<const platform::LaunchHelper> helper) {
  return [helper](const std::string& path, const std::vector<std::string>&) -> std::expected<void, std::string> {
    // The helper runs only what it was forked to run, whatever is asked here.
    const auto started =
        helper ? helper->launch()
               : std::unexpected(platform::Process::Failure{platform::Process::Failure::Step::start, ECHILD});
    if (!started) return std::unexpected(started.error().description(path));
    return {};
  };
}

std::shared_ptr<const AppLauncher> OpenAppLauncher::forEnvironment(const platform::Environment& environment, Log log,
                                                                   Run run) {
  const auto noLaunch = environment.find(noLaunchKey);
  if (noLaunch != environment.end() && noLaunch->second == "1") return std::make_shared<NoAppLauncher>();
  return std::make_shared<OpenAppLauncher>(std::string(Branding::appBundleID), openCommandBesideThisProgram(),
                                           std::move(run), launchInterval, std::move(log));
}

}  // namespace velmora
