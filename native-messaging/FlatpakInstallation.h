#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native-messaging/FlatpakBrowsers.h"
#include "native-messaging/Installation.h"

// Installs velmora-bridge for Flatpak browsers: into each app folder our
// manifests, naming a script of ours beside them that has Flatpak's session
// helper start the bridge on the host; removes exactly those again; and
// diagnoses manifest, script, bridge and permission one by one. The app's
// permissions are the user's: nothing here changes them unless asked to
// (Options::allowHostCommands). Everything written stays inside the app
// folder, which must lie inside ~/.var/app. Callable from any thread.
namespace velmora::FlatpakInstallation {

using FlatpakBrowsers::Browser;

struct Settings {
  std::string home;
  // The flatpak program, or nothing when it is not installed.
  std::optional<std::string> flatpak;
};

// The Flatpak browsers whose app folder exists.
[[nodiscard]] std::vector<const Browser*> browsersInUse(std::string_view home);

// Where the app folder lies, resolved: it must be a folder inside
// home/.var/app (not a link out of it); the reason otherwise.
[[nodiscard]] std::expected<std::string, std::string> resolvedAppFolder(const Browser& browser, std::string_view home);

struct Install {
  Installation::Report report;
  // For each browser that may not yet start programs on the host: what to
  // run, and what it allows; or what was run for it.
  std::vector<std::string> notes;
};

struct Request {
  // Run the command that lets an app start programs on the host when it
  // may not yet.
  bool allowHostCommands = false;
  // The user named the browsers. Otherwise they were found by their app
  // folders, and one that cannot run here (not installed, or no flatpak at
  // all) is left alone instead of failing the install.
  bool named = true;
};

// Writes the script (starting `bridgePath`) and our manifests into the app
// folder of each of `browsers`. Refuses a browser that is not installed as
// a Flatpak app; a file of another program at our names is left alone
// unless options.force.
[[nodiscard]] Install install(std::span<const Browser* const> browsers, const Settings& settings,
                              std::string_view bridgePath, const Installation::Options& options,
                              const Request& request);

// Removes our manifests and script from every known Flatpak browser's app
// folder.
[[nodiscard]] Installation::Report uninstall(const Settings& settings, const Installation::Options& options);

struct Diagnosis {
  std::string text;
  // The browsers whose manifest, script, bridge and permission are all right.
  std::vector<const Browser*> ready;
  // For each of `ready`: the manifest as the sandbox names it and the script.
  std::vector<std::string> manifests;
  std::vector<std::string> wrappers;
};

// What each of `browsers` finds: manifest, script, bridge, permission.
[[nodiscard]] Diagnosis diagnose(std::span<const Browser* const> browsers, const Settings& settings);

}  // namespace velmora::FlatpakInstallation
