#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/session/AppConnectionPlan.h"
#include "core/session/AppLauncher.h"
#include "core/session/LaunchGate.h"
#include "platform/standins/Workspace.h"

namespace velmora {

// Starts the desktop application that contains this Safari extension, as
// the workspace opens an application: hidden, without activating it and
// without adding it to the recent items.
//
// The extension lies at NAME.app/Contents/PlugIns/X.appex; the application
// is NAME.app, three levels up. On Linux "opening" it runs an executable, so
// the launcher first makes sure it runs the one the application's owner put
// there: the extension must really sit in that layout, and NAME's executable
// must be a regular file owned by this user or root that nobody else may
// write. Otherwise it starts nothing and says why in the log, once. It also
// starts at most one launch per `minimumInterval`: the connector waits that
// long for the application anyway, and one still starting must not be
// started twice.
//
// Safe from any thread.
class ContainingAppLauncher final : public AppLauncher {
 public:
  using Open = std::function<void(const std::string& appURL, const platform::Workspace::OpenConfiguration&)>;
  using Log = std::function<void(std::string_view)>;

  // The containing application bundle of the extension bundle at
  // `extensionBundleURL`: its last path component removed three times
  // (the extension bundle, PlugIns, Contents).
  static std::string containingAppURL(std::string_view extensionBundleURL);

  // Opens through the workspace, ignoring the outcome.
  static void openWithWorkspace(const std::string& appURL, const platform::Workspace::OpenConfiguration& configuration);

  ContainingAppLauncher(
      std::string extensionBundleURL, Log log, Open open = openWithWorkspace,
      std::chrono::steady_clock::duration minimumInterval =
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(AppConnectionPlan::launchTimeout));

  void launch() const override;

  const std::string appURL;

 private:
  // Why the application must not be started from here, or nothing.
  std::optional<std::string> refusal() const;

  const std::string extensionBundleURL_;
  const Log log_;
  const Open open_;
  mutable LaunchGate gate_;
  mutable std::atomic<bool> refusalLogged_ = false;
};

}  // namespace velmora
