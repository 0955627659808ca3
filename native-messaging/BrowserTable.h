#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/Environment.h"

// Where the Chromium-family browsers on Linux look for native-messaging host
// manifests. A browser reads <name>.json from the per-user directory inside
// its user data directory first and from its system directory second.
namespace velmora::BrowserTable {

struct Browser {
  // Short name for command lines ("google-chrome").
  std::string_view key;
  // How the browser calls itself ("Google Chrome").
  std::string_view name;
  // The user data directory, relative to the configuration home.
  std::string_view userDataDirectory;
  // The directory of manifests installed for every user. Several browsers
  // may share one.
  std::string_view systemManifestDirectory;
};

// The directory inside a user data directory that holds per-user manifests.
inline constexpr std::string_view userManifestSubdirectory = "NativeMessagingHosts";

// Every browser we install for, in the order reports list them.
std::span<const Browser> knownBrowsers();

// The browser whose key is `key`, or null.
const Browser* find(std::string_view key);

// The directory the browsers put their user data directories in, resolved
// the way they resolve it: $CHROME_CONFIG_HOME, else $XDG_CONFIG_HOME, else
// `home`/.config. Only an absolute path counts as set.
std::string configurationHome(const platform::Environment& environment, std::string_view home);

// configurationHome / the browser's user data directory.
std::string userDataDirectory(const Browser& browser, std::string_view configurationHome);

// userDataDirectory / "NativeMessagingHosts".
std::string userManifestDirectory(const Browser& browser, std::string_view configurationHome);

// The distinct system manifest directories of every known browser, in
// table order.
std::span<const std::string_view> systemManifestDirectories();

}  // namespace velmora::BrowserTable
