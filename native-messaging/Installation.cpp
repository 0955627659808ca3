#include "native-messaging/Installation.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "VelmoraWire/Branding.h"
#include "VelmoraWire/Paths.h"
#include "native-messaging/HostManifest.h"
#include "native-messaging/ManifestFile.h"
#include "platform/UserAccount.h"

namespace velmora::Installation {
namespace {

using BrowserTable::Browser;

std::string underRoot(std::string_view root, std::string_view path) {
  return root.empty() ? std::string(path) : appendPath(root, path);
}

bool isDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::optional<std::string> makeDirectories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return "cannot create " + path + ": " + error.message();
  return std::nullopt;
}

Step refusal(const ManifestFile::Failure& failure) {
  return {failure.notOurs ? Step::Kind::leftAlone : Step::Kind::failed, failure.text};
}

// Writes a manifest for each of our host names into `directory`.
void writeManifests(const std::string& directory, std::string_view bridgePath, Report& report) {
  if (auto failure = makeDirectories(directory)) {
    report.steps.push_back({Step::Kind::failed, std::move(*failure)});
    return;
  }
  const std::vector<std::string_view> extensionIDs = Branding::chromeExtensionIDs();
  for (std::string_view name : HostManifest::ourHostNames()) {
    const std::string path = appendPath(directory, HostManifest::fileName(name));
    const auto manifest = HostManifest::make(name, bridgePath, extensionIDs);
    if (!manifest) {
      report.steps.push_back({Step::Kind::failed, manifest.error()});
      continue;
    }
    const auto written = ManifestFile::write(path, HostManifest::text(*manifest));
    if (written) {
      report.steps.push_back({Step::Kind::wrote, path});
    } else {
      report.steps.push_back(refusal(written.error()));
    }
  }
}

void removeManifests(const std::string& directory, Report& report) {
  for (std::string_view name : HostManifest::ourHostNames()) {
    const std::string path = appendPath(directory, HostManifest::fileName(name));
    const auto removed = ManifestFile::remove(path);
    if (!removed) {
      report.steps.push_back(refusal(removed.error()));
    } else if (*removed == ManifestFile::Removal::removed) {
      report.steps.push_back({Step::Kind::removed, path});
    }
  }
}

// Nothing when browsers can be pointed at `bridgePath`, else a failed report.
std::optional<Report> refuseBridge(std::string_view bridgePath, std::string_view root) {
  std::optional<std::string> problem;
  if (!bridgePath.starts_with('/')) {
    problem = "the bridge path " + std::string(bridgePath) + " is not absolute";
  } else {
    problem = ManifestFile::programProblem(bridgePath, root);
  }
  if (!problem) return std::nullopt;
  return Report{{{Step::Kind::failed, "no manifest written: " + *problem}}};
}

// How one manifest file looks to a browser.
struct Finding {
  bool exists = false;
  bool usable = false;  // a browser would start its program for our extensions
  std::string line;
};

Finding inspect(const std::string& path, std::string_view name, std::string_view root) {
  Finding finding;
  const auto manifest = ManifestFile::read(path);
  if (manifest && !*manifest) {
    finding.line = path + ": missing";
    return finding;
  }
  finding.exists = true;
  if (!manifest) {
    finding.line = path + ": does not parse: " + manifest.error();
    return finding;
  }
  const std::vector<std::string_view> extensionIDs = Branding::chromeExtensionIDs();
  std::vector<std::string> problems = HostManifest::problems(**manifest, name, extensionIDs);
  const std::string program = HostManifest::programPath(**manifest);
  if (program.starts_with('/')) {
    if (auto problem = ManifestFile::programProblem(program, root)) problems.push_back(std::move(*problem));
  }
  const std::string owner = HostManifest::isOurs(**manifest) ? "" : " (written by another program)";
  if (problems.empty()) {
    finding.usable = true;
    finding.line = path + ": parses, starts " + program + ", which is executable" + owner;
    return finding;
  }
  finding.line = path + ": parses, but";
  for (std::size_t i = 0; i < problems.size(); ++i) finding.line += (i == 0 ? " " : "; ") + problems[i];
  finding.line += owner;
  return finding;
}

}  // namespace

bool Report::failed() const {
  return std::ranges::any_of(steps, [](const Step& step) { return step.kind == Step::Kind::failed; });
}

std::string Report::text() const {
  std::string result;
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::Kind::wrote: result += "wrote "; break;
      case Step::Kind::removed: result += "removed "; break;
      case Step::Kind::leftAlone: result += "left alone: "; break;
      case Step::Kind::failed: result += "failed: "; break;
    }
    result += step.text;
    result += '\n';
  }
  return result;
}

std::string userHome(const platform::Environment& environment) {
  if (const auto home = environment.find("HOME"); home != environment.end() && home->second.starts_with('/')) {
    return home->second;
  }
  return platform::homeDirectoryFromUserDatabase().value_or("/");
}

std::vector<const Browser*> browsersInUse(std::string_view configurationHome) {
  std::vector<const Browser*> result;
  for (const Browser& browser : BrowserTable::knownBrowsers()) {
    if (isDirectory(BrowserTable::userDataDirectory(browser, configurationHome))) result.push_back(&browser);
  }
  return result;
}

Report installForUser(std::span<const Browser* const> browsers, std::string_view configurationHome,
                      std::string_view bridgePath) {
  if (auto refused = refuseBridge(bridgePath, "")) return std::move(*refused);
  Report report;
  for (const Browser* browser : browsers) {
    writeManifests(BrowserTable::userManifestDirectory(*browser, configurationHome), bridgePath, report);
  }
  return report;
}

Report uninstallForUser(std::string_view configurationHome) {
  Report report;
  for (const Browser& browser : BrowserTable::knownBrowsers()) {
    removeManifests(BrowserTable::userManifestDirectory(browser, configurationHome), report);
  }
  return report;
}

Report installSystemWide(std::string_view root, std::string_view bridgePath) {
  if (auto refused = refuseBridge(bridgePath, root)) return std::move(*refused);
  Report report;
  for (std::string_view directory : BrowserTable::systemManifestDirectories()) {
    writeManifests(underRoot(root, directory), bridgePath, report);
  }
  return report;
}

Report uninstallSystemWide(std::string_view root) {
  Report report;
  for (std::string_view directory : BrowserTable::systemManifestDirectories()) {
    removeManifests(underRoot(root, directory), report);
  }
  return report;
}

Diagnosis diagnose(std::string_view configurationHome, std::string_view root) {
  Diagnosis diagnosis;
  for (const Browser& browser : BrowserTable::knownBrowsers()) {
    const std::string userData = BrowserTable::userDataDirectory(browser, configurationHome);
    diagnosis.text += std::string(browser.name) + " (user data directory " + userData +
                      (isDirectory(userData) ? "" : ", absent") + ")\n";
    for (std::string_view name : HostManifest::ourHostNames()) {
      const std::string file = HostManifest::fileName(name);
      // A browser reads the per-user manifest when there is one and the
      // system manifest only otherwise.
      Finding user =
          inspect(appendPath(BrowserTable::userManifestDirectory(browser, configurationHome), file), name, "");
      Finding system = inspect(appendPath(underRoot(root, browser.systemManifestDirectory), file), name, root);
      Finding& read = user.exists ? user : system;
      if (read.exists) read.line += " [the one the browser reads]";
      diagnosis.text += "  user:   " + user.line + "\n";
      diagnosis.text += "  system: " + system.line + "\n";
      if (name == Branding::hostID && read.usable) diagnosis.ready.push_back(&browser);
    }
  }
  return diagnosis;
}

}  // namespace velmora::Installation
