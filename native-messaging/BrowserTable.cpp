#include "native-messaging/BrowserTable.h"

#include <sys/stat.h>

#include <array>

#include "VelmoraWire/socket/Paths.h"
#include "platform/system/SystemCall.h"

namespace velmora::BrowserTable {
namespace {

using HostManifest::Family;

constexpr std::string_view chromiumSystem = "/etc/chromium/native-messaging-hosts";
// Every Google Chrome channel reads the same system directory, and so does
// Brave, which reads it so that hosts made for Chrome work unchanged.
constexpr std::string_view chromeSystem = "/etc/opt/chrome/native-messaging-hosts";
constexpr std::string_view edgeSystem = "/etc/opt/edge/native-messaging-hosts";
constexpr std::string_view vivaldiSystem = "/etc/opt/vivaldi/native-messaging-hosts";

// The Firefox family. Each reads ~/.<vendor>/native-messaging-hosts, then
// /usr/lib/<vendor>/native-messaging-hosts (/usr/lib64/... in builds for
// distributions that keep 64-bit libraries there); the first manifest that
// is valid and allows the add-on wins.
// - Firefox: "Native manifests", MDN Web Docs (developer.mozilla.org/en-US/
//   docs/Mozilla/Add-ons/WebExtensions/Native_manifests), Linux: per user
//   ~/.mozilla/native-messaging-hosts, global /usr/lib/mozilla/... and
//   /usr/lib64/mozilla/.... Debian's firefox-esr 153 reads ~/.mozilla even
//   though it keeps its profiles in ~/.config/mozilla (measured; a manifest
//   only below $XDG_CONFIG_HOME is not found). ESR reads the same folders.
// - LibreWolf: ~/.librewolf/native-messaging-hosts and
//   /usr/lib/librewolf/native-messaging-hosts (LibreWolf's issue tracker,
//   gitlab.com/librewolf-community/browser/linux/-/issues/250).
// - Waterfox: its NativeManifests.sys.mjs (github.com/BrowserWorks/waterfox,
//   toolkit/components/extensions) reads ~/.waterfox and /usr/lib/waterfox,
//   and Firefox's folders as a fallback (its issue #3241).
// - Floorp: ~/.floorp/native-messaging-hosts (gopass-jsonapi issue #156,
//   tried on Arch Linux); its system folder follows the same vendor rule.
constexpr std::string_view firefoxSystem = "/usr/lib/mozilla/native-messaging-hosts";
constexpr std::string_view firefoxSystem64 = "/usr/lib64/mozilla/native-messaging-hosts";
constexpr std::string_view librewolfSystem = "/usr/lib/librewolf/native-messaging-hosts";
constexpr std::string_view waterfoxSystem = "/usr/lib/waterfox/native-messaging-hosts";
constexpr std::string_view floorpSystem = "/usr/lib/floorp/native-messaging-hosts";

constexpr std::array<Browser, 16> browsers = {{
    {"chromium", "Chromium", Family::chromium, "chromium", {}, chromiumSystem},
    {"google-chrome", "Google Chrome", Family::chromium, "google-chrome", {}, chromeSystem},
    {"google-chrome-beta", "Google Chrome Beta", Family::chromium, "google-chrome-beta", {}, chromeSystem},
    {"google-chrome-unstable", "Google Chrome Dev", Family::chromium, "google-chrome-unstable", {}, chromeSystem},
    {"brave", "Brave", Family::chromium, "BraveSoftware/Brave-Browser", {}, chromeSystem},
    {"brave-beta", "Brave Beta", Family::chromium, "BraveSoftware/Brave-Browser-Beta", {}, chromeSystem},
    {"brave-nightly", "Brave Nightly", Family::chromium, "BraveSoftware/Brave-Browser-Nightly", {}, chromeSystem},
    {"microsoft-edge", "Microsoft Edge", Family::chromium, "microsoft-edge", {}, edgeSystem},
    {"microsoft-edge-beta", "Microsoft Edge Beta", Family::chromium, "microsoft-edge-beta", {}, edgeSystem},
    {"microsoft-edge-dev", "Microsoft Edge Dev", Family::chromium, "microsoft-edge-dev", {}, edgeSystem},
    {"vivaldi", "Vivaldi", Family::chromium, "vivaldi", {}, vivaldiSystem},
    {"vivaldi-snapshot", "Vivaldi Snapshot", Family::chromium, "vivaldi-snapshot", {}, vivaldiSystem},
    {"firefox", "Firefox", Family::gecko, ".mozilla/firefox", ".mozilla/native-messaging-hosts", firefoxSystem,
     firefoxSystem64, "mozilla/firefox"},
    {"librewolf", "LibreWolf", Family::gecko, ".librewolf", ".librewolf/native-messaging-hosts", librewolfSystem},
    {"waterfox", "Waterfox", Family::gecko, ".waterfox", ".waterfox/native-messaging-hosts", waterfoxSystem},
    {"floorp", "Floorp", Family::gecko, ".floorp", ".floorp/native-messaging-hosts", floorpSystem},
}};

constexpr std::array<std::string_view, 8> systemDirectories = {chromiumSystem, chromeSystem,  edgeSystem,
                                                               vivaldiSystem,  firefoxSystem, librewolfSystem,
                                                               waterfoxSystem, floorpSystem};

// The list above is written by hand next to the table; this keeps the two
// from drifting apart.
consteval bool everySystemDirectoryListed() {
  for (const Browser& browser : browsers) {
    bool listed = false;
    for (std::string_view directory : systemDirectories)
      listed = listed || directory == browser.systemManifestDirectory;
    if (!listed) return false;
  }
  return true;
}
static_assert(everySystemDirectoryListed());

bool isDirectory(const std::string& path) {
  const auto status = platform::System::stat(path);
  return status && S_ISDIR(status->st_mode);
}

}  // namespace

std::span<const Browser> knownBrowsers() {
  return browsers;
}

const Browser* find(std::string_view key) {
  for (const Browser& browser : browsers) {
    if (browser.key == key) return &browser;
  }
  return nullptr;
}

std::string configurationHome(const platform::Environment& environment, std::string_view home) {
  // A relative directory names no fixed place (the XDG rules ignore one),
  // so only absolute values count.
  for (std::string_view name : {"CHROME_CONFIG_HOME", "XDG_CONFIG_HOME"}) {
    if (const std::string_view directory = platform::valueOf(environment, name); directory.starts_with('/')) {
      return std::string(directory);
    }
  }
  return appendPath(home, ".config");
}

Homes homes(const platform::Environment& environment, std::string_view home) {
  const std::string_view xdg = platform::valueOf(environment, "XDG_CONFIG_HOME");
  return {std::string(home), configurationHome(environment, home),
          xdg.starts_with('/') ? std::string(xdg) : appendPath(home, ".config")};
}

std::string userDataDirectory(const Browser& browser, const Homes& homes) {
  return appendPath(browser.family == Family::gecko ? homes.home : homes.configuration, browser.userDataDirectory);
}

bool isInUse(const Browser& browser, const Homes& homes) {
  if (isDirectory(userDataDirectory(browser, homes))) return true;
  return !browser.configurationDataDirectory.empty() &&
         isDirectory(appendPath(homes.xdgConfiguration, browser.configurationDataDirectory));
}

std::string userManifestDirectory(const Browser& browser, const Homes& homes) {
  if (browser.family == Family::gecko) return appendPath(homes.home, browser.userManifestDirectory);
  return appendPath(userDataDirectory(browser, homes), userManifestSubdirectory);
}

std::span<const std::string_view> systemManifestDirectories() {
  return systemDirectories;
}

}  // namespace velmora::BrowserTable
