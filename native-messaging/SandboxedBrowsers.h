#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native-messaging/HostManifest.h"
#include "platform/system/Environment.h"

// Browsers of both families installed as Snap packages. They keep their user
// data inside their confinement (~/snap/<name>), which lets them start only
// programs inside the snap, so we never install for them; we find them to
// say what works instead. A Firefox-family browser may instead ask the
// desktop's native-messaging proxy to start a host for it, which reads the
// ordinary manifest folders: that is also how a Flatpak Firefox can reach
// hosts, so the proxy's check is here too.
namespace velmora::SandboxedBrowsers {

struct Browser {
  std::string_view name;  // "Chromium"
  HostManifest::Family family;
  // The snap's name.
  std::string_view package;
};

// Every Snap packaging of the known browsers we look for.
std::span<const Browser> knownBrowsers();

// home/snap/<name>.
std::string dataDirectory(const Browser& browser, std::string_view home);

struct Found {
  const Browser* browser;
  std::string directory;
};

// The Snap browsers whose data directory exists below `home`.
std::vector<Found> find(std::string_view home);

// The session-bus service of the native-messaging proxy.
inline constexpr std::string_view proxyService = "org.freedesktop.NativeMessagingProxy";

// The proxy's D-Bus service file, when the proxy is installed: in a
// services folder of the session bus ($XDG_DATA_HOME, else
// `home`/.local/share, then each of $XDG_DATA_DIRS, else /usr/local/share
// and /usr/share, each with dbus-1/services).
std::optional<std::string> proxyServiceFile(const platform::Environment& environment, std::string_view home);

// A few lines on the proxy for a Firefox-family browser in a sandbox: that
// it reads the ordinary folders, whether it is installed (`serviceFile`),
// and what to do otherwise.
std::string proxyExplanation(const std::optional<std::string>& serviceFile, std::string_view otherwise);

// A few lines on `found`: what does not work, why, and what does.
std::string explanation(const Found& found, const std::optional<std::string>& proxyServiceFile);

}  // namespace velmora::SandboxedBrowsers
