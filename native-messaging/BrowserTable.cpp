#include "native-messaging/BrowserTable.h"

#include <array>

#include "VelmoraWire/Paths.h"

namespace velmora::BrowserTable {
namespace {

constexpr std::string_view chromiumSystem = "/etc/chromium/native-messaging-hosts";
// Every Google Chrome channel reads the same system directory, and so does
// Brave, which reads it so that hosts made for Chrome work unchanged.
constexpr std::string_view chromeSystem = "/etc/opt/chrome/native-messaging-hosts";
constexpr std::string_view edgeSystem = "/etc/opt/edge/native-messaging-hosts";
constexpr std::string_view vivaldiSystem = "/etc/opt/vivaldi/native-messaging-hosts";

constexpr std::array<Browser, 12> browsers = {{
    {"chromium", "Chromium", "chromium", chromiumSystem},
    {"google-chrome", "Google Chrome", "google-chrome", chromeSystem},
    {"google-chrome-beta", "Google Chrome Beta", "google-chrome-beta", chromeSystem},
    {"google-chrome-unstable", "Google Chrome Dev", "google-chrome-unstable", chromeSystem},
    {"brave", "Brave", "BraveSoftware/Brave-Browser", chromeSystem},
    {"brave-beta", "Brave Beta", "BraveSoftware/Brave-Browser-Beta", chromeSystem},
    {"brave-nightly", "Brave Nightly", "BraveSoftware/Brave-Browser-Nightly", chromeSystem},
    {"microsoft-edge", "Microsoft Edge", "microsoft-edge", edgeSystem},
    {"microsoft-edge-beta", "Microsoft Edge Beta", "microsoft-edge-beta", edgeSystem},
    {"microsoft-edge-dev", "Microsoft Edge Dev", "microsoft-edge-dev", edgeSystem},
    {"vivaldi", "Vivaldi", "vivaldi", vivaldiSystem},
    {"vivaldi-snapshot", "Vivaldi Snapshot", "vivaldi-snapshot", vivaldiSystem},
}};

constexpr std::array<std::string_view, 4> systemDirectories = {chromiumSystem, chromeSystem, edgeSystem, vivaldiSystem};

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

std::string_view value(const platform::Environment& environment, std::string_view name) {
  const auto found = environment.find(name);
  return found == environment.end() ? std::string_view() : std::string_view(found->second);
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
    if (const std::string_view directory = value(environment, name); directory.starts_with('/')) {
      return std::string(directory);
    }
  }
  return appendPath(home, ".config");
}

std::string userDataDirectory(const Browser& browser, std::string_view configurationHome) {
  return appendPath(configurationHome, browser.userDataDirectory);
}

std::string userManifestDirectory(const Browser& browser, std::string_view configurationHome) {
  return appendPath(userDataDirectory(browser, configurationHome), userManifestSubdirectory);
}

std::span<const std::string_view> systemManifestDirectories() {
  return systemDirectories;
}

}  // namespace velmora::BrowserTable
