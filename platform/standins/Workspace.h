#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/Process.h"

// The desktop's workspace: opens application bundles. On Linux an
// application bundle APP.app is started by running its executable
// APP.app/Contents/MacOS/APP as a process of its own, handed to the system
// rather than tied to the caller.
namespace velmora::platform::Workspace {

// How an application is to come up. A process started on Linux never takes
// the focus by itself and there is no list of recent items, so the stand-in
// has nothing to do for these; callers still say what they want.
struct OpenConfiguration {
  bool activates = true;
  bool addsToRecentItems = true;
  bool hides = false;
};

// Called once the start has been attempted: nothing, or why it failed.
using OpenCompletion = std::function<void(const std::optional<std::string>& error)>;

// The executable inside the bundle at `appURL`: NAME.app/Contents/MacOS/NAME.
std::string applicationExecutable(std::string_view appURL);

// Starts applicationExecutable(appURL) as openApplication does, and hands
// the process to the caller to reap (a launch helper keeps it).
[[nodiscard]] std::expected<Process, Process::Failure> startApplication(std::string_view appURL);

// Starts applicationExecutable(appURL) in a new session, in the root
// directory, with standard streams on /dev/null, default signal handling and
// the caller's environment, and returns without waiting for it; the process
// is reaped when it ends. `completion` runs on the calling thread before the
// return. Safe from any thread.
void openApplication(std::string_view appURL, const OpenConfiguration& configuration, const OpenCompletion& completion);

}  // namespace velmora::platform::Workspace
