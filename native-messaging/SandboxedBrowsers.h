#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native-messaging/HostManifest.h"

// Browsers of both families installed as Snap or Flatpak packages. They keep
// their user data inside their sandbox (~/snap/<name>, ~/.var/app/<id>), and
// the sandbox does not let them start a host program of the system the usual
// way, so we never install for them; we find them so that we can say so, and
// what the user can do instead.
namespace velmora::SandboxedBrowsers {

enum class Packaging { snap, flatpak };

struct Browser {
  std::string_view name;  // "Chromium"
  HostManifest::Family family;
  Packaging packaging;
  // The snap's name or the Flatpak application id.
  std::string_view package;
};

// Every sandboxed packaging of the known browsers we look for.
std::span<const Browser> knownBrowsers();

// The directory the sandbox keeps the browser's data in, below `home`:
// home/snap/<name> or home/.var/app/<id>.
std::string dataDirectory(const Browser& browser, std::string_view home);

struct Found {
  const Browser* browser;
  std::string directory;
};

// The sandboxed browsers whose data directory exists below `home`.
std::vector<Found> find(std::string_view home);

// A few lines on `found`: what does not work, why, and what does.
std::string explanation(const Found& found);

}  // namespace velmora::SandboxedBrowsers
