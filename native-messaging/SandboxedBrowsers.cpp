#include "native-messaging/SandboxedBrowsers.h"

#include <sys/stat.h>

#include <array>

#include "VelmoraWire/Branding.h"
#include "VelmoraWire/Paths.h"
#include "platform/system/SystemCall.h"

namespace velmora::SandboxedBrowsers {
namespace {

using HostManifest::Family;

constexpr std::array<Browser, 13> browsers = {{
    {"Chromium", Family::chromium, Packaging::snap, "chromium"},
    {"Brave", Family::chromium, Packaging::snap, "brave"},
    {"Chromium", Family::chromium, Packaging::flatpak, "org.chromium.Chromium"},
    {"Ungoogled Chromium", Family::chromium, Packaging::flatpak, "io.github.ungoogled_software.ungoogled_chromium"},
    {"Google Chrome", Family::chromium, Packaging::flatpak, "com.google.Chrome"},
    {"Brave", Family::chromium, Packaging::flatpak, "com.brave.Browser"},
    {"Microsoft Edge", Family::chromium, Packaging::flatpak, "com.microsoft.Edge"},
    {"Vivaldi", Family::chromium, Packaging::flatpak, "com.vivaldi.Vivaldi"},
    {"Firefox", Family::gecko, Packaging::snap, "firefox"},
    {"Firefox", Family::gecko, Packaging::flatpak, "org.mozilla.firefox"},
    {"LibreWolf", Family::gecko, Packaging::flatpak, "io.gitlab.librewolf-community"},
    {"Waterfox", Family::gecko, Packaging::flatpak, "net.waterfox.waterfox"},
    {"Floorp", Family::gecko, Packaging::flatpak, "one.ablaze.floorp"},
}};

bool isDirectory(const std::string& path) {
  const auto status = platform::System::stat(path);
  return status && S_ISDIR(status->st_mode);
}

}  // namespace

std::span<const Browser> knownBrowsers() {
  return browsers;
}

std::string dataDirectory(const Browser& browser, std::string_view home) {
  return appendPath(home, browser.packaging == Packaging::snap ? "snap/" + std::string(browser.package)
                                                               : ".var/app/" + std::string(browser.package));
}

std::vector<Found> find(std::string_view home) {
  std::vector<Found> result;
  for (const Browser& browser : browsers) {
    std::string directory = dataDirectory(browser, home);
    if (isDirectory(directory)) result.push_back({&browser, std::move(directory)});
  }
  return result;
}

std::string explanation(const Found& found) {
  const Browser& browser = *found.browser;
  const std::string bridge(Branding::bridgeExecutableName);
  const std::string package(browser.package);
  if (browser.packaging == Packaging::snap) {
    return std::string(browser.name) + " from Snap (" + found.directory +
           "): not installed for it.\n"
           "  The snap's confinement lets it start only programs inside the snap, so it cannot start " +
           bridge +
           " however the manifest is written.\n"
           "  What works: the browser from a Debian package (for example \"apt install " +
           (browser.family == Family::gecko ? "firefox-esr" : "chromium") + "\"), then run this again.\n";
  }
  const std::string manifestDirectory =
      browser.family == Family::gecko ? "/.mozilla/native-messaging-hosts" : "/config/<browser>/NativeMessagingHosts";
  return std::string(browser.name) + " from Flatpak (" + found.directory +
         "): not installed for it.\n"
         "  The Flatpak sandbox reads manifests only inside " +
         found.directory + " and starts their programs inside the sandbox, where " + bridge +
         " and the application's socket cannot be seen.\n"
         "  What works: the browser from a Debian package, then run this again. Otherwise allow the browser "
         "to start programs outside its sandbox (\"flatpak override --user --talk-name=org.freedesktop.Flatpak " +
         package + "\"), point a manifest in " + found.directory + manifestDirectory +
         " at a script that runs \"flatpak-spawn --host " + bridge +
         " \\\"$@\\\"\" with the full path, and check with --diagnose.\n";
}

}  // namespace velmora::SandboxedBrowsers
