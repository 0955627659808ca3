#include "native-messaging/SandboxedBrowsers.h"

#include <sys/stat.h>

#include <array>

#include "VelmoraWire/socket/Branding.h"
#include "VelmoraWire/socket/Paths.h"
#include "platform/system/SystemCall.h"

namespace velmora::SandboxedBrowsers {
namespace {

using HostManifest::Family;

constexpr std::array<Browser, 3> browsers = {{
    {"Chromium", Family::chromium, "chromium"},
    {"Brave", Family::chromium, "brave"},
    {"Firefox", Family::gecko, "firefox"},
}};

bool isDirectory(const std::string& path) {
  const auto status = platform::System::stat(path);
  return status && S_ISDIR(status->st_mode);
}

bool isRegularFile(const std::string& path) {
  const auto status = platform::System::stat(path);
  return status && S_ISREG(status->st_mode);
}

}  // namespace

std::span<const Browser> knownBrowsers() {
  return browsers;
}

std::string dataDirectory(const Browser& browser, std::string_view home) {
  return appendPath(home, "snap/" + std::string(browser.package));
}

std::vector<Found> find(std::string_view home) {
  std::vector<Found> result;
  for (const Browser& browser : browsers) {
    std::string directory = dataDirectory(browser, home);
    if (isDirectory(directory)) result.push_back({&browser, std::move(directory)});
  }
  return result;
}

std::optional<std::string> proxyServiceFile(const platform::Environment& environment, std::string_view home) {
  // The XDG rules: only absolute folders count, and an empty list means the
  // defaults.
  std::vector<std::string> folders;
  const std::string_view dataHome = platform::valueOf(environment, "XDG_DATA_HOME");
  folders.push_back(dataHome.starts_with('/') ? std::string(dataHome) : appendPath(home, ".local/share"));
  std::string_view dataDirectories = platform::valueOf(environment, "XDG_DATA_DIRS");
  if (dataDirectories.empty()) dataDirectories = "/usr/local/share:/usr/share";
  while (!dataDirectories.empty()) {
    const auto colon = dataDirectories.find(':');
    const std::string_view folder = dataDirectories.substr(0, colon);
    if (folder.starts_with('/')) folders.emplace_back(folder);
    dataDirectories = colon == std::string_view::npos ? std::string_view() : dataDirectories.substr(colon + 1);
  }
  for (const std::string& folder : folders) {
    const std::string file = appendPath(folder, "dbus-1/services/" + std::string(proxyService) + ".service");
    if (isRegularFile(file)) return file;
  }
  return std::nullopt;
}

std::string proxyExplanation(const std::optional<std::string>& serviceFile, std::string_view otherwise) {
  std::string text =
      "  Firefox 157 and later (Canonical's snap has it on) reach hosts through the native-messaging proxy (" +
      std::string(proxyService) + "), which reads the ordinary per-user and system folders: the manifests \"" +
      std::string(Branding::bridgeExecutableName) + "-install --user --browser firefox\" writes, or the package's.\n";
  if (serviceFile) return text + "  The proxy is installed (" + *serviceFile + ").\n";
  return text + "  The proxy is not installed (no " + std::string(proxyService) +
         ".service in the session bus's service folders): install it from your distribution, or " +
         std::string(otherwise) + ".\n";
}

std::string explanation(const Found& found, const std::optional<std::string>& serviceFile) {
  const Browser& browser = *found.browser;
  const std::string bridge(Branding::bridgeExecutableName);
  if (browser.family == Family::gecko) {
    return std::string(browser.name) + " from Snap (" + found.directory + "): no manifest of its own.\n" +
           proxyExplanation(serviceFile, "use the browser from a Debian package (\"apt install firefox-esr\")");
  }
  return std::string(browser.name) + " from Snap (" + found.directory +
         "): no route, not installed for it.\n"
         "  The snap's confinement lets it start only programs inside the snap, so it cannot start " +
         bridge +
         " however the manifest is written, and it has no native-messaging proxy.\n"
         "  What works: the browser from a Debian package (\"apt install chromium\") or from Flatpak (\"" +
         bridge + "-install --user --browser flatpak:org.chromium.Chromium\").\n";
}

}  // namespace velmora::SandboxedBrowsers
