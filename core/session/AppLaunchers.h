#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/AppConnectionPlan.h"
#include "core/session/AppLauncher.h"
#include "core/session/LaunchGate.h"
#include "platform/confinement/LaunchHelper.h"
#include "platform/system/Environment.h"

namespace velmora {

// Starts nothing: for a socket path given by the user, or with launching off.
class NoAppLauncher final : public AppLauncher {
 public:
  void launch() const override {}
};

// Starts the desktop application through the system's open command
// (`openPath`), which finds it by bundle identifier. At most one launch per
// `minimumInterval`: the connector retries for that long anyway, and an
// application that is still starting must not be started twice. An open
// command that cannot be started is logged, once per launcher: without the
// line, the connector's wait ends in a bare "not running". Safe from any
// thread.
class OpenAppLauncher final : public AppLauncher {
 public:
  // Starts `path` with `arguments`; the text says why it could not.
  using Run = std::function<std::expected<void, std::string>(const std::string& path,
                                                             const std::vector<std::string>& arguments)>;
  using Log = std::function<void(std::string_view line)>;

  // The log line for an open command that could not be started, followed by
  // the reason (which names the path).
  static constexpr std::string_view launchFailedPrefix = "launch failed: ";

  // The open command's file name.
  static constexpr std::string_view openCommandName = "velmora-open";

  // The open command installed beside this program, as velmora-open lies
  // beside velmora-bridge (installed, and in the build tree); the bare
  // command name when this program's location cannot be read.
  static std::string openCommandBesideThisProgram();

  // The connector's launch wait: no second launch while it runs.
  static constexpr std::chrono::steady_clock::duration launchInterval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(AppConnectionPlan::launchTimeout);

  explicit OpenAppLauncher(std::string bundleID, std::string openPath = openCommandBesideThisProgram(), Run run = spawn,
                           std::chrono::steady_clock::duration minimumInterval = launchInterval, Log log = {})
      : bundleID(std::move(bundleID)),
        openPath(std::move(openPath)),
        run(std::move(run)),
        gate_(minimumInterval),
        log_(std::move(log)) {}

  // "-g" (stay in the background), "-b" (by bundle identifier), bundleID.
  std::vector<std::string> arguments() const { return {"-g", "-b", bundleID}; }

  // run(openPath, arguments()), unless the last launch is too recent.
  void launch() const override;

  // Starts `path` with `arguments`, stdin and stdout on /dev/null, stderr
  // inherited, and returns at once; the child is reaped when it ends. Fails
  // with "cannot start PATH: REASON".
  static std::expected<void, std::string> spawn(const std::string& path, const std::vector<std::string>& arguments);

  // What a confined host's launch helper starts for a launch: the open
  // command beside this program for the desktop application, as spawn
  // starts it; the helper reaps it.
  static platform::LaunchHelper::Start startInHelper();

  // A run that asks `helper` to start what it was forked to start
  // (startInHelper), outside the host's confinement: whatever a confined
  // process starts itself stays confined. Without a helper nothing starts
  // and the failure names the path.
  static Run throughHelper(std::shared_ptr<const platform::LaunchHelper> helper);

  // NoAppLauncher when "VELMORA_NO_LAUNCH" is exactly "1"; otherwise an
  // OpenAppLauncher for the desktop application that logs on `log` and
  // starts the open command with `run`. (A socket path the user chose
  // launches nothing either: see AppConnectionPlan.)
  static std::shared_ptr<const AppLauncher> forEnvironment(const platform::Environment& environment, Log log = {},
                                                           Run run = spawn);

  const std::string bundleID;
  const std::string openPath;
  const Run run;

 private:
  mutable LaunchGate gate_;
  const Log log_;
  mutable std::atomic<bool> failureLogged_ = false;
};

}  // namespace velmora
