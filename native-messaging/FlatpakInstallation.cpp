#include "native-messaging/FlatpakInstallation.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "VelmoraWire/socket/Branding.h"
#include "VelmoraWire/socket/Paths.h"
#include "native-messaging/HostManifest.h"
#include "native-messaging/ManifestFile.h"
#include "native-messaging/RootedPath.h"
#include "platform/system/Files.h"
#include "platform/system/SystemCall.h"

namespace velmora::FlatpakInstallation {
namespace {

using Installation::Report;
using Installation::Step;
namespace System = platform::System;

// The script is a program: executable by everyone, like the bridge.
constexpr mode_t wrapperMode = 0755;
// A script of ours is a few hundred bytes; anything larger is not one.
constexpr std::size_t maxWrapperBytes = 64 * 1024;

// The folder, inside the resolved app folder, that `relative` names there:
// links on the way lead inside the app folder, never out of it.
std::expected<std::string, std::string> inside(const std::string& appFolder, std::string_view relative) {
  return RootedPath::resolve(appFolder, "/" + std::string(relative));
}

// What lies at `path`: nothing, a script of ours (the bridge it starts),
// or something else (why it is not ours).
struct Existing {
  bool present = false;
  std::optional<std::string> bridge;
  std::string notOurs;
};

Existing existingWrapper(const std::string& path) {
  const auto status = System::lstat(path);
  if (!status) return {};
  if (S_ISLNK(status->st_mode)) return {true, std::nullopt, path + " is a symbolic link"};
  if (!S_ISREG(status->st_mode)) return {true, std::nullopt, path + " is not a regular file"};
  const auto text = platform::Files::read(path, maxWrapperBytes, platform::Files::Links::refuse);
  if (!text) return {true, std::nullopt, "cannot read " + path + ": " + text.error().description()};
  if (auto bridge = FlatpakBrowsers::wrapperBridge(*text)) return {true, std::move(bridge), ""};
  return {true, std::nullopt, path + " belongs to another program"};
}

void writeWrapper(const std::string& path, std::string_view bridgePath, const Installation::Options& options,
                  Report& report) {
  const Existing existing = existingWrapper(path);
  if (existing.present && !existing.bridge) {
    const auto status = System::lstat(path);
    const bool replaceable = options.force && status && S_ISREG(status->st_mode);
    if (!replaceable) {
      const bool regular = status && S_ISREG(status->st_mode);
      report.steps.push_back({Step::Kind::leftAlone, existing.notOurs + (regular ? "; --force replaces it" : "")});
      return;
    }
  }
  const std::filesystem::path target(path);
  auto file = platform::Files::AtomicFile::create(
      path, appendPath(target.parent_path().string(), "." + target.filename().string() + ".XXXXXX"));
  if (!file) {
    report.steps.push_back({Step::Kind::failed, "cannot create a file in " + target.parent_path().string() + ": " +
                                                    platform::systemErrorText(path, file.error().errorNumber)});
    return;
  }
  auto written = System::writeAll(file->fd(), FlatpakBrowsers::wrapperText(bridgePath));
  if (written) written = file->commit(wrapperMode);
  if (!written) {
    report.steps.push_back(
        {Step::Kind::failed, "cannot write " + platform::systemErrorText(path, written.error().errorNumber)});
    return;
  }
  report.steps.push_back({Step::Kind::wrote, path});
}

void removeWrapper(const std::string& path, const Installation::Options& options, Report& report) {
  const Existing existing = existingWrapper(path);
  if (!existing.present) return;
  if (!existing.bridge) {
    const auto status = System::lstat(path);
    const bool regular = status && S_ISREG(status->st_mode);
    if (!(options.force && regular)) {
      report.steps.push_back({Step::Kind::leftAlone, existing.notOurs + (regular ? "; --force removes it" : "")});
      return;
    }
  }
  if (const auto removed = System::unlink(path); !removed && removed.error().errorNumber != ENOENT) {
    report.steps.push_back(
        {Step::Kind::failed, "cannot remove " + platform::systemErrorText(path, removed.error().errorNumber)});
    return;
  }
  report.steps.push_back({Step::Kind::removed, path});
}

bool isDirectory(const std::string& path) {
  const auto status = System::stat(path);
  return status && S_ISDIR(status->st_mode);
}

}  // namespace

std::vector<const Browser*> browsersInUse(std::string_view home) {
  std::vector<const Browser*> result;
  for (const Browser& browser : FlatpakBrowsers::knownBrowsers()) {
    if (isDirectory(FlatpakBrowsers::appFolder(browser, home))) result.push_back(&browser);
  }
  return result;
}

std::expected<std::string, std::string> resolvedAppFolder(const Browser& browser, std::string_view home) {
  const std::string apps = appendPath(home, ".var/app");
  const std::string folder = FlatpakBrowsers::appFolder(browser, home);
  std::error_code error;
  const std::filesystem::path realApps = std::filesystem::canonical(apps, error);
  if (error) return std::unexpected("cannot resolve " + apps + ": " + error.message());
  const std::filesystem::path realFolder = std::filesystem::canonical(folder, error);
  if (error) return std::unexpected("cannot resolve " + folder + ": " + error.message());
  if (realFolder.parent_path() != realApps) {
    return std::unexpected(folder + " leads out of " + apps + " (to " + realFolder.string() + "): nothing done there");
  }
  if (!isDirectory(realFolder)) return std::unexpected(folder + " is not a folder");
  return realFolder.string();
}

Install install(std::span<const Browser* const> browsers, const Settings& settings, std::string_view bridgePath,
                const Installation::Options& options, const Request& request) {
  Install result;
  Report& report = result.report;
  if (!bridgePath.starts_with('/')) {
    report.steps.push_back(
        {Step::Kind::failed, "no manifest written: the bridge path " + std::string(bridgePath) + " is not absolute"});
    return result;
  }
  if (auto problem = ManifestFile::programProblem(bridgePath)) {
    report.steps.push_back({Step::Kind::failed, "no manifest written: " + *problem});
    return result;
  }
  for (const Browser* browser : browsers) {
    const std::string id(browser->appID);
    const FlatpakBrowsers::Permission permission = FlatpakBrowsers::permission(*browser, settings.flatpak);
    using Kind = FlatpakBrowsers::Permission::Kind;
    if (permission.kind == Kind::noFlatpak || permission.kind == Kind::notInstalled) {
      report.steps.push_back(
          {request.named ? Step::Kind::failed : Step::Kind::leftAlone, permission.text + ": nothing written for it"});
      continue;
    }
    const std::string folder = FlatpakBrowsers::appFolder(*browser, settings.home);
    // Flatpak makes the folder when the app first runs; an app that has not
    // run yet gets it now.
    if (!System::lstat(folder)) {
      std::error_code error;
      std::filesystem::create_directories(folder, error);
      if (error) {
        report.steps.push_back({Step::Kind::failed, "cannot create " + folder + ": " + error.message()});
        continue;
      }
    }
    const auto real = resolvedAppFolder(*browser, settings.home);
    if (!real) {
      report.steps.push_back({Step::Kind::failed, real.error()});
      continue;
    }
    const auto manifests = inside(*real, FlatpakBrowsers::manifestFolder(*browser));
    if (!manifests) {
      report.steps.push_back({Step::Kind::failed, manifests.error()});
      continue;
    }
    // The sandbox sees the app folder at the path the host gives it, so the
    // manifest names the script by that path.
    const std::string wrapper = FlatpakBrowsers::wrapperPath(*browser, folder);
    writeWrapper(FlatpakBrowsers::wrapperPath(*browser, *real), bridgePath, options, report);
    if (report.steps.back().kind != Step::Kind::wrote) continue;
    Installation::writeManifests(*manifests, FlatpakBrowsers::packaged(*browser).family, wrapper, options, report);
    if (permission.kind == Kind::allowed) continue;
    if (permission.kind == Kind::unknown) {
      result.notes.push_back(permission.text);
      continue;
    }
    if (!request.allowHostCommands) {
      result.notes.push_back(permission.text + "; or run this again with --allow-host-commands");
      continue;
    }
    std::vector<std::string> command = FlatpakBrowsers::allowCommand(*browser);
    command.erase(command.begin());
    const FlatpakBrowsers::Ran ran = FlatpakBrowsers::runFlatpak(*settings.flatpak, std::move(command));
    if (ran.status == 0) {
      result.notes.push_back("ran \"" + FlatpakBrowsers::allowCommandText(*browser) +
                             "\": " + std::string(FlatpakBrowsers::allowMeaning));
    } else {
      report.steps.push_back({Step::Kind::failed, "\"" + FlatpakBrowsers::allowCommandText(*browser) + "\" failed"});
    }
  }
  return result;
}

Report uninstall(const Settings& settings, const Installation::Options& options) {
  Report report;
  for (const Browser& browser : FlatpakBrowsers::knownBrowsers()) {
    const std::string folder = FlatpakBrowsers::appFolder(browser, settings.home);
    if (!System::lstat(folder)) continue;
    const auto real = resolvedAppFolder(browser, settings.home);
    if (!real) {
      report.steps.push_back({Step::Kind::leftAlone, real.error()});
      continue;
    }
    if (const auto manifests = inside(*real, FlatpakBrowsers::manifestFolder(browser))) {
      Installation::removeManifests(*manifests, options, report);
    } else {
      report.steps.push_back({Step::Kind::failed, manifests.error()});
    }
    removeWrapper(FlatpakBrowsers::wrapperPath(browser, *real), options, report);
  }
  return report;
}

Diagnosis diagnose(std::span<const Browser* const> browsers, const Settings& settings) {
  Diagnosis diagnosis;
  for (const Browser* browser : browsers) {
    const std::string folder = FlatpakBrowsers::appFolder(*browser, settings.home);
    const HostManifest::Family family = FlatpakBrowsers::packaged(*browser).family;
    diagnosis.text +=
        FlatpakBrowsers::displayName(*browser) + " (" + std::string(browser->appID) + ", app folder " + folder + ")\n";
    const FlatpakBrowsers::Permission permission = FlatpakBrowsers::permission(*browser, settings.flatpak);
    const auto real = resolvedAppFolder(*browser, settings.home);
    if (!real) {
      diagnosis.text += "  app folder: " + real.error() + "\n";
      diagnosis.text += "  permission: " + permission.text + "\n";
      continue;
    }
    const std::string wrapper = FlatpakBrowsers::wrapperPath(*browser, folder);
    bool manifestReady = false;
    const auto manifests = inside(*real, FlatpakBrowsers::manifestFolder(*browser));
    for (std::string_view name : HostManifest::ourHostNames()) {
      if (!manifests) {
        diagnosis.text += "  manifest:   " + manifests.error() + "\n";
        break;
      }
      Installation::Finding finding =
          Installation::inspect(appendPath(*manifests, HostManifest::fileName(name)), name, "", family);
      const bool startsScript = finding.program == wrapper;
      if (finding.usable && !startsScript) {
        finding.line += "; it does not start " + wrapper + ", which reaches the host";
        finding.usable = false;
      }
      if (name == Branding::hostID) manifestReady = finding.usable;
      diagnosis.text += Installation::describe("manifest:   ", finding);
    }
    const Existing existing = existingWrapper(FlatpakBrowsers::wrapperPath(*browser, *real));
    bool bridgeReady = false;
    if (!existing.present) {
      diagnosis.text += "  script:     " + wrapper + ": missing\n";
    } else if (!existing.bridge) {
      diagnosis.text += "  script:     " + existing.notOurs + "\n";
    } else {
      diagnosis.text += "  script:     " + wrapper + ": ours, starts " + *existing.bridge + " outside the sandbox\n";
      if (auto problem = ManifestFile::programProblem(*existing.bridge)) {
        diagnosis.text += "  bridge:     " + *problem + "\n";
      } else {
        diagnosis.text += "  bridge:     " + *existing.bridge + " is executable\n";
        bridgeReady = true;
      }
    }
    diagnosis.text += "  permission: " + permission.text + "\n";
    if (manifestReady && bridgeReady && permission.kind == FlatpakBrowsers::Permission::Kind::allowed) {
      diagnosis.ready.push_back(browser);
      diagnosis.manifests.push_back(appendPath(appendPath(folder, FlatpakBrowsers::manifestFolder(*browser)),
                                               HostManifest::fileName(Branding::hostID)));
      diagnosis.wrappers.push_back(wrapper);
    }
  }
  return diagnosis;
}

}  // namespace velmora::FlatpakInstallation
