#pragma once

#include <span>
#include <string>
#include <string_view>

#include "native-messaging/HostManifest.h"
#include "platform/system/Environment.h"

// Where the browsers on Linux look for native-messaging host manifests. A
// Chromium-family browser reads <name>.json from the per-user directory
// inside its user data directory first and from its system directory
// second; a Firefox-family browser reads it from a directory below the home
// directory first and from its system directories after that.
namespace velmora::BrowserTable {

struct Browser {
  // Short name for command lines ("google-chrome").
  std::string_view key;
  // How the browser calls itself ("Google Chrome").
  std::string_view name;
  HostManifest::Family family;
  // Where the browser keeps its user data; its presence shows the browser is
  // in use. Chromium family: relative to the configuration home. Gecko:
  // relative to the home directory.
  std::string_view userDataDirectory;
  // Gecko only: the per-user manifests, relative to the home directory.
  std::string_view userManifestDirectory;
  // The directory of manifests installed for every user. Several browsers
  // may share one.
  std::string_view systemManifestDirectory;
  // Gecko only: a system directory the browser also reads on distributions
  // that keep 64-bit libraries in /usr/lib64. We install nothing there, but
  // the diagnosis shows it.
  std::string_view otherSystemManifestDirectory = {};
  // Gecko only: the user data directory relative to $XDG_CONFIG_HOME, where
  // newer releases keep it.
  std::string_view configurationDataDirectory = {};
};

// The directories a user's manifests are found from.
struct Homes {
  std::string home;
  // Where the Chromium family puts user data directories: configurationHome().
  std::string configuration;
  // $XDG_CONFIG_HOME when it is absolute, else home/.config.
  std::string xdgConfiguration;
};

// The directory inside a Chromium user data directory that holds per-user
// manifests.
inline constexpr std::string_view userManifestSubdirectory = "NativeMessagingHosts";

// Every browser we install for, in the order reports list them.
std::span<const Browser> knownBrowsers();

// The browser whose key is `key`, or null.
const Browser* find(std::string_view key);

// The directory the Chromium-family browsers put their user data
// directories in, resolved the way they resolve it: $CHROME_CONFIG_HOME,
// else $XDG_CONFIG_HOME, else `home`/.config. Only an absolute path counts
// as set.
std::string configurationHome(const platform::Environment& environment, std::string_view home);

// Every directory of Homes, for `home` and the environment.
Homes homes(const platform::Environment& environment, std::string_view home);

// The browser's user data directory (for Gecko, the one below the home
// directory).
std::string userDataDirectory(const Browser& browser, const Homes& homes);

// Whether the browser has a user data directory.
bool isInUse(const Browser& browser, const Homes& homes);

// The directory the browser reads per-user manifests from.
std::string userManifestDirectory(const Browser& browser, const Homes& homes);

// The distinct system manifest directories we install into, in table order.
std::span<const std::string_view> systemManifestDirectories();

}  // namespace velmora::BrowserTable
