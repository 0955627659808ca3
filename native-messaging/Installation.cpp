#include "native-messaging/Installation.h"

#include <algorithm>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "VelmoraWire/socket/Branding.h"
#include "VelmoraWire/socket/Paths.h"
#include "native-messaging/HostManifest.h"
#include "native-messaging/ManifestFile.h"
#include "native-messaging/RootedPath.h"
#include "platform/system/UserAccount.h"

namespace velmora::Installation {
namespace {

using BrowserTable::Browser;
using HostManifest::Family;

// Where `path` lies below `root`, looked up as inside a chroot, so that a
// link in a staging tree never leads a write or removal out of it.
std::expected<std::string, std::string> underRoot(std::string_view root, std::string_view path) {
  return RootedPath::resolve(root, path);
}

// The family of the browsers that read manifests from the system directory
// `directory`; no directory is shared across families.
Family familyReading(std::string_view directory) {
  for (const Browser& browser : BrowserTable::knownBrowsers()) {
    if (browser.systemManifestDirectory == directory) return browser.family;
  }
  return Family::chromium;
}

std::optional<std::string> makeDirectories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return "cannot create " + path + ": " + error.message();
  return std::nullopt;
}

ManifestFile::Replace replacing(const Options& options) {
  return options.force ? ManifestFile::Replace::oursOrBroken : ManifestFile::Replace::oursOnly;
}

// A broken file under our name fails an install (the browser would keep
// failing on it) but not a removal; every other refusal leaves the file alone.
Step refusal(const ManifestFile::Failure& failure, bool installing) {
  if (failure.broken) {
    if (installing) return {Step::Kind::failed, failure.description() + "; a browser fails on it: --force replaces it"};
    return {Step::Kind::leftAlone, failure.description() + "; --force removes it"};
  }
  return {failure.notOurs ? Step::Kind::leftAlone : Step::Kind::failed, failure.description()};
}

// Our extension's identifiers in a browser of `family`.
std::vector<std::string_view> ourExtensionIDs(Family family) {
  if (family == Family::gecko) return {Branding::geckoAddonID};
  return Branding::chromeExtensionIDs();
}

// Ours, then each extra one of the family's form, each once.
std::vector<std::string_view> extensionIDs(Family family, const Options& options) {
  std::vector<std::string_view> ids = ourExtensionIDs(family);
  for (const std::string& id : options.extraExtensionIDs) {
    const bool ofThisFamily =
        HostManifest::isValidIdentifier(family, id) ||
        !HostManifest::isValidIdentifier(family == Family::gecko ? Family::chromium : Family::gecko, id);
    // One of no form at all is kept, so that making the manifest refuses it.
    if (ofThisFamily && std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  }
  return ids;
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

// Where the symbolic link at `path` leads, or nothing when it is no link.
std::optional<std::string> linkTarget(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return std::nullopt;
  const std::filesystem::path target = std::filesystem::read_symlink(path, error);
  return error ? std::string("?") : target.string();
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

std::vector<const Browser*> browsersInUse(const BrowserTable::Homes& homes) {
  std::vector<const Browser*> result;
  for (const Browser& browser : BrowserTable::knownBrowsers()) {
    if (BrowserTable::isInUse(browser, homes)) result.push_back(&browser);
  }
  return result;
}

Report installForUser(std::span<const Browser* const> browsers, const BrowserTable::Homes& homes,
                      std::string_view bridgePath, const Options& options) {
  if (auto refused = refuseBridge(bridgePath, "")) return std::move(*refused);
  Report report;
  for (const Browser* browser : browsers) {
    writeManifests(BrowserTable::userManifestDirectory(*browser, homes), browser->family, bridgePath, options, report);
  }
  return report;
}

Report uninstallForUser(const BrowserTable::Homes& homes, const Options& options) {
  Report report;
  for (const Browser& browser : BrowserTable::knownBrowsers()) {
    removeManifests(BrowserTable::userManifestDirectory(browser, homes), options, report);
  }
  return report;
}

Report installSystemWide(std::string_view root, std::string_view bridgePath, const Options& options) {
  if (auto refused = refuseBridge(bridgePath, root)) return std::move(*refused);
  Report report;
  for (std::string_view directory : BrowserTable::systemManifestDirectories()) {
    if (const auto below = underRoot(root, directory)) {
      writeManifests(*below, familyReading(directory), bridgePath, options, report);
    } else {
      report.steps.push_back({Step::Kind::failed, below.error()});
    }
  }
  return report;
}

Report uninstallSystemWide(std::string_view root, const Options& options) {
  Report report;
  for (std::string_view directory : BrowserTable::systemManifestDirectories()) {
    if (const auto below = underRoot(root, directory)) {
      removeManifests(*below, options, report);
    } else {
      report.steps.push_back({Step::Kind::failed, below.error()});
    }
  }
  return report;
}

void writeManifests(const std::string& directory, Family family, std::string_view bridgePath, const Options& options,
                    Report& report) {
  if (auto failure = makeDirectories(directory)) {
    report.steps.push_back({Step::Kind::failed, std::move(*failure)});
    return;
  }
  const std::vector<std::string_view> ids = extensionIDs(family, options);
  for (std::string_view name : HostManifest::ourHostNames()) {
    const std::string path = appendPath(directory, HostManifest::fileName(name));
    const auto manifest = HostManifest::make(name, bridgePath, ids, family);
    if (!manifest) {
      report.steps.push_back({Step::Kind::failed, manifest.error()});
      continue;
    }
    const auto written = ManifestFile::write(path, HostManifest::text(*manifest), replacing(options));
    if (written) {
      report.steps.push_back({Step::Kind::wrote, path});
    } else {
      report.steps.push_back(refusal(written.error(), true));
    }
  }
}

void removeManifests(const std::string& directory, const Options& options, Report& report) {
  for (std::string_view name : HostManifest::ourHostNames()) {
    const std::string path = appendPath(directory, HostManifest::fileName(name));
    const auto removed = ManifestFile::remove(path, replacing(options));
    if (!removed) {
      report.steps.push_back(refusal(removed.error(), false));
    } else if (*removed == ManifestFile::Removal::removed) {
      report.steps.push_back({Step::Kind::removed, path});
    }
  }
}

Finding inspect(const std::string& path, std::string_view name, std::string_view root, Family family) {
  Finding finding;
  // Followed as the browser follows it.
  const auto manifest = ManifestFile::readFollowingLinks(path);
  const std::optional<std::string> target = linkTarget(path);
  const std::string shown = target ? path + " -> " + *target : path;
  if (manifest && !*manifest) {
    finding.line = shown + ": missing";
    return finding;
  }
  finding.exists = true;
  if (!manifest) {
    const bool parsed = manifest.error().kind == ManifestFile::ReadFailure::Kind::notJSON;
    finding.line = shown + (parsed ? ": does not parse: " : ": cannot be read: ") + manifest.error().reason;
    return finding;
  }
  std::vector<std::string> problems = HostManifest::problems(**manifest, name, ourExtensionIDs(family), family);
  finding.accepted = problems.empty();
  const std::string program = HostManifest::programPath(**manifest);
  if (program.starts_with('/')) {
    if (auto problem = ManifestFile::programProblem(program, root)) problems.push_back(std::move(*problem));
  }
  const std::string owner = HostManifest::isOurs(**manifest) ? "" : " (written by another program)";
  std::string origins;
  for (const std::string& origin : HostManifest::allowedOrigins(**manifest, family)) {
    origins += (origins.empty() ? "" : ", ") + origin;
  }
  finding.origins = origins.empty() ? (family == Family::gecko ? "no add-on" : "no origin") : origins;
  finding.program = program;
  if (problems.empty()) {
    finding.usable = true;
    finding.line = shown + ": parses, starts " + program + ", which is executable" + owner;
    return finding;
  }
  finding.line = shown + ": parses, but";
  for (std::size_t i = 0; i < problems.size(); ++i) finding.line += (i == 0 ? " " : "; ") + problems[i];
  finding.line += owner;
  return finding;
}

// The finding's line and, for a manifest that parses, what it allows.
std::string describe(std::string_view label, const Finding& finding) {
  std::string text = "  " + std::string(label) + finding.line + "\n";
  if (finding.origins) text += "          allows " + *finding.origins + "\n";
  return text;
}
Diagnosis diagnose(const BrowserTable::Homes& homes, std::string_view root, std::span<const Browser* const> only) {
  Diagnosis diagnosis;
  for (const Browser& browser : BrowserTable::knownBrowsers()) {
    if (!only.empty() && std::ranges::find(only, &browser) == only.end()) continue;
    const std::string userData = BrowserTable::userDataDirectory(browser, homes);
    diagnosis.text += std::string(browser.name) + " (user data directory " + userData +
                      (BrowserTable::isInUse(browser, homes) ? "" : ", absent") + ")\n";
    for (std::string_view name : HostManifest::ourHostNames()) {
      const std::string file = HostManifest::fileName(name);
      struct Place {
        std::string_view label;
        std::string_view directory;  // as the browser names it
        std::string_view root;
      };
      const std::string userDirectory = BrowserTable::userManifestDirectory(browser, homes);
      std::vector<Place> places = {{"user:   ", userDirectory, ""},
                                   {"system: ", browser.systemManifestDirectory, root}};
      if (!browser.otherSystemManifestDirectory.empty()) {
        places.push_back({"system: ", browser.otherSystemManifestDirectory, root});
      }
      std::vector<Finding> findings;
      for (const Place& place : places) {
        const auto directory = underRoot(place.root, place.directory);
        Finding finding;
        if (directory) {
          finding = inspect(appendPath(*directory, file), name, place.root, browser.family);
        } else {
          finding.line = directory.error();
        }
        findings.push_back(std::move(finding));
      }
      // A Chromium-family browser reads the per-user manifest when there is
      // one and the system manifest only otherwise; a Firefox-family one
      // takes the first that is valid and allows the add-on.
      const auto read = std::ranges::find_if(findings, [&](const Finding& finding) {
        return browser.family == Family::gecko ? finding.accepted : finding.exists;
      });
      if (read != findings.end()) read->line += " [the one the browser reads]";
      for (std::size_t i = 0; i < places.size(); ++i) diagnosis.text += describe(places[i].label, findings[i]);
      if (name == Branding::hostID && read != findings.end() && read->usable) {
        diagnosis.ready.push_back(&browser);
        diagnosis.programs.push_back(read->program);
        const Place& place = places[static_cast<std::size_t>(read - findings.begin())];
        diagnosis.manifests.push_back(appendPath(place.directory, file));
      }
    }
  }
  return diagnosis;
}

}  // namespace velmora::Installation
