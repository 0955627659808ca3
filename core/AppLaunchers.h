#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/AppLauncher.h"
#include "core/LaunchGate.h"
#include "platform/Environment.h"

namespace velmora {

// Starts nothing: for a socket path given by the user, or with launching off.
class NoAppLauncher final : public AppLauncher {
 public:
  void launch() const override {}
};

// Starts the desktop application through the system's open command, which
// finds it by bundle identifier. At most one launch per `minimumInterval`:
// the connector retries for that long anyway, and an application that is
// still starting must not be started twice. Safe from any thread.
class OpenAppLauncher final : public AppLauncher {
 public:
  using Run = std::function<void(const std::string& path, const std::vector<std::string>& arguments)>;

  // The open command, fixed when the program is built.
  static const std::string openPath;

  explicit OpenAppLauncher(std::string bundleID, Run run = spawn,
                           std::chrono::steady_clock::duration minimumInterval = std::chrono::seconds(5))
      : bundleID(std::move(bundleID)), run(std::move(run)), gate_(minimumInterval) {}

  // "-g" (stay in the background), "-b" (by bundle identifier), bundleID.
  std::vector<std::string> arguments() const { return {"-g", "-b", bundleID}; }

  // run(openPath, arguments()), unless the last launch is too recent.
  void launch() const override;

  // Starts `path` with `arguments`, stdin and stdout on /dev/null, stderr
  // inherited, and returns at once; the child is reaped when it ends. A
  // child that cannot be started is dropped without a trace.
  static void spawn(const std::string& path, const std::vector<std::string>& arguments);

  // NoAppLauncher when "VELMORA_SOCKET_PATH" is set and not empty or
  // "VELMORA_NO_LAUNCH" is exactly "1"; otherwise an OpenAppLauncher for the
  // desktop application.
  static std::shared_ptr<const AppLauncher> forEnvironment(const platform::Environment& environment);

  const std::string bundleID;
  const Run run;

 private:
  mutable LaunchGate gate_;
};

}  // namespace velmora
