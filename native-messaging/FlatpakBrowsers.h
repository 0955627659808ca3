#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native-messaging/BrowserTable.h"
#include "platform/system/Environment.h"

// Browsers of both families installed as Flatpak apps. Each reads manifests
// only inside its app folder (~/.var/app/<id>, which its sandbox sees at the
// same path), and starts their programs inside the sandbox, where neither
// velmora-bridge nor the application's socket can be seen. What reaches the
// host is a small script in the app folder that has Flatpak's session
// helper start the bridge outside the sandbox ("flatpak-spawn --host"),
// which the app may do only once it may talk to org.freedesktop.Flatpak.
// Functions of their arguments, the file system and the flatpak program;
// callable from any thread.
namespace velmora::FlatpakBrowsers {

// How a command line names a Flatpak browser: "flatpak:org.mozilla.firefox".
inline constexpr std::string_view keyPrefix = "flatpak:";
// The session-bus name behind "flatpak-spawn --host".
inline constexpr std::string_view hostCommandService = "org.freedesktop.Flatpak";
// The script's file name in the app folder, and the line that makes it ours.
inline constexpr std::string_view wrapperName = "velmora-bridge-flatpak";
inline constexpr std::string_view wrapperMark = "# Velmora browser bridge: starts velmora-bridge outside the sandbox";

struct Browser {
  std::string_view appID;  // as Flathub publishes it
  // The same browser from a package: its name, family and the folder names
  // it keeps inside the app folder (Chromium family: config/<user data
  // directory>/NativeMessagingHosts; Gecko: <per-user manifests>).
  std::string_view key;
};

// Every Flatpak browser we install for, in the order reports list them.
std::span<const Browser> knownBrowsers();

// The browser with the Flatpak id `appID`, or null.
const Browser* find(std::string_view appID);

// Whether `appID` is a Flatpak application id: at most 255 characters, at
// least three dot-separated elements of ASCII letters, digits, "_" and "-",
// none empty or starting with a digit, and "-" only in the last.
bool isValidAppID(std::string_view appID);

// The browser a package would install, whose names and family it shares.
const BrowserTable::Browser& packaged(const Browser& browser);

// "Firefox from Flatpak".
std::string displayName(const Browser& browser);

// home/.var/app/<id>.
std::string appFolder(const Browser& browser, std::string_view home);

// The manifest folder and the script, relative to the app folder.
std::string manifestFolder(const Browser& browser);
std::string wrapperPath(const Browser& browser, std::string_view appFolder);

// The script that starts `bridgePath` on the host with the browser's
// arguments and pipes; it exits when the sandbox goes (--watch-bus).
std::string wrapperText(std::string_view bridgePath);

// The bridge a script of ours starts, or nothing when `text` is not one.
std::optional<std::string> wrapperBridge(std::string_view text);

// What `flatpak info --show-permissions` says of the session bus: whether
// the app may talk to `hostCommandService` (by its name or a ".*" pattern).
bool allowsHostCommands(std::string_view permissions);

// The command that allows it, for the user to run.
std::vector<std::string> allowCommand(const Browser& browser);
std::string allowCommandText(const Browser& browser);
// What allowing it means.
inline constexpr std::string_view allowMeaning = "the app may then run any program outside its sandbox as you";

struct Permission {
  enum class Kind { allowed, notAllowed, notInstalled, noFlatpak, unknown };
  Kind kind;
  std::string text;  // one line: what was found
};

// The flatpak program on `environment`'s PATH, or nothing.
std::optional<std::string> flatpakProgram(const platform::Environment& environment);

// Whether the app is installed and may start programs on the host, as
// `flatpak` (the program's path, or nothing) reports it.
Permission permission(const Browser& browser, const std::optional<std::string>& flatpak);

// Runs `flatpak ARGUMENTS...` with the output collected; the exit code (or
// -1 when it could not run or did not end within its time) and the output.
struct Ran {
  int status = -1;
  std::string output;
};
Ran runFlatpak(const std::string& flatpak, std::vector<std::string> arguments);

}  // namespace velmora::FlatpakBrowsers
