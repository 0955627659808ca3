#include "safari-extension/ContainingAppLauncher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "VelmoraWire/socket/Branding.h"
#include "platform/system/SystemCall.h"

namespace velmora {
namespace {

constexpr std::string_view extensionSuffix = ".appex";
constexpr std::string_view appSuffix = ".app";
constexpr std::string_view plugInsDirectory = "PlugIns";
constexpr std::string_view contentsDirectory = "Contents";
// Inside the extension bundle: where its executable runs from.
constexpr std::string_view extensionExecutableDirectory = "/Contents/MacOS";

constexpr std::string_view refusalPrefix = " is not started: ";
constexpr std::string_view notInAppMessage = " is not an app extension in an application's Contents/PlugIns";
constexpr std::string_view notRegularMessage = " is not a regular file";
constexpr std::string_view foreignOwnerMessage = " belongs to another user";
constexpr std::string_view sharedWriteMessage = " may be written by group or others";

std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view lastPathComponent(std::string_view path) {
  path = withoutTrailingSlashes(path);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view deletingLastPathComponent(std::string_view path) {
  path = withoutTrailingSlashes(path);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return withoutTrailingSlashes(path.substr(0, slash));
}

// A name like "X.appex": the suffix after something.
bool hasSuffixAfterName(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.ends_with(suffix);
}

}  // namespace

std::string ContainingAppLauncher::containingAppURL(std::string_view extensionBundleURL) {
  std::string_view path = extensionBundleURL;
  for (int level = 0; level < 3; ++level) path = deletingLastPathComponent(path);
  return std::string(path);
}

void ContainingAppLauncher::openWithWorkspace(const std::string& appURL,
                                              const platform::Workspace::OpenConfiguration& configuration) {
  platform::Workspace::openApplication(appURL, configuration, [](const std::optional<std::string>&) {});
}

ContainingAppLauncher::ContainingAppLauncher(std::string extensionBundleURL, Log log, Open open,
                                             std::chrono::steady_clock::duration minimumInterval)
    : appURL(containingAppURL(extensionBundleURL)),
      extensionBundleURL_(std::move(extensionBundleURL)),
      log_(std::move(log)),
      open_(std::move(open)),
      gate_(minimumInterval) {}

std::optional<std::string> ContainingAppLauncher::refusal() const {
  const std::string_view plugIns = deletingLastPathComponent(extensionBundleURL_);
  const std::string_view contents = deletingLastPathComponent(plugIns);
  std::error_code error;
  const bool inAppBundle =
      hasSuffixAfterName(lastPathComponent(extensionBundleURL_), extensionSuffix) &&
      lastPathComponent(plugIns) == plugInsDirectory && lastPathComponent(contents) == contentsDirectory &&
      hasSuffixAfterName(lastPathComponent(appURL), appSuffix) &&
      std::filesystem::is_directory(extensionBundleURL_ + std::string(extensionExecutableDirectory), error);
  if (!inAppBundle) return extensionBundleURL_ + std::string(notInAppMessage);

  // The file itself, not what a link points to: a link could be turned to
  // another program after this check.
  const std::string executable = platform::Workspace::applicationExecutable(appURL);
  const auto found = platform::System::lstat(executable);
  if (!found) return platform::systemErrorText(executable, found.error().errorNumber);
  const struct stat& status = *found;
  if (!S_ISREG(status.st_mode)) return executable + std::string(notRegularMessage);
  if (status.st_uid != ::getuid() && status.st_uid != 0) return executable + std::string(foreignOwnerMessage);
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return executable + std::string(sharedWriteMessage);
  return std::nullopt;
}

void ContainingAppLauncher::launch() const {
  if (const auto reason = refusal()) {
    if (!refusalLogged_.exchange(true)) log_(std::string(Branding::productName) + std::string(refusalPrefix) + *reason);
    return;
  }
  if (!gate_.pass()) return;
  platform::Workspace::OpenConfiguration configuration;
  configuration.activates = false;
  configuration.addsToRecentItems = false;
  configuration.hides = true;
  open_(appURL, configuration);
}

}  // namespace velmora
