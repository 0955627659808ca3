#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native-messaging/BrowserTable.h"
#include "platform/system/Environment.h"

// Installs velmora-bridge for the browsers: one manifest per host name of
// ours in each browser's per-user directory (no root needed) or in the
// system directories, removes exactly those again, and diagnoses what a
// browser would find. Every manifest allows our extension
// (Branding::chromeExtensionIDs() for the Chromium family,
// Branding::geckoAddonID for Gecko) and those an install is given of the
// browser's form. Functions of their arguments and the file system;
// callable from any thread.
namespace velmora::Installation {

// One thing done, or not done, to one file.
struct Step {
  enum class Kind { wrote, removed, leftAlone, failed };
  Kind kind;
  std::string text;  // the path for wrote and removed, else the reason
};

struct Report {
  std::vector<Step> steps;

  // True when a step failed (a file left alone is not a failure).
  bool failed() const;
  // One line per step: "wrote PATH", "removed PATH", "left alone: REASON",
  // "failed: REASON".
  std::string text() const;
};

// What an install or uninstall may do beyond the defaults.
struct Options {
  // Extensions allowed besides ours: a developer's unpacked build has an
  // identifier of its own. Each goes into the manifests of the browsers
  // whose form it has (HostManifest::isValidIdentifier).
  std::vector<std::string> extraExtensionIDs{};
  // Replace (or remove) a broken file under one of our names. Without it
  // such a file makes an install fail, since the browser fails on it.
  bool force = false;
};

// The home directory the browsers use: $HOME when it is absolute, else the
// user database's.
[[nodiscard]] std::string userHome(const platform::Environment& environment);

// The browsers that have a user data directory.
[[nodiscard]] std::vector<const BrowserTable::Browser*> browsersInUse(const BrowserTable::Homes& homes);

// Writes our manifests, starting `bridgePath`, into the per-user directory
// of each of `browsers`, creating that directory when needed. Writes nothing
// when `bridgePath` is not an executable file.
[[nodiscard]] Report installForUser(std::span<const BrowserTable::Browser* const> browsers,
                                    const BrowserTable::Homes& homes, std::string_view bridgePath,
                                    const Options& options = {});

// Removes our manifests from the per-user directory of every known browser.
[[nodiscard]] Report uninstallForUser(const BrowserTable::Homes& homes, const Options& options = {});

// Writes our manifests into every system manifest directory below `root`
// ("" for the running system; a staging directory when packaging), each
// starting `bridgePath` as the browsers will see it, which must be an
// executable file below `root`.
[[nodiscard]] Report installSystemWide(std::string_view root, std::string_view bridgePath, const Options& options = {});

// Removes our manifests from every system manifest directory below `root`.
[[nodiscard]] Report uninstallSystemWide(std::string_view root, const Options& options = {});

// Writes a manifest for each of our host names, starting `program`, into
// `directory` (made when missing) for browsers of `family`.
void writeManifests(const std::string& directory, HostManifest::Family family, std::string_view program,
                    const Options& options, Report& report);

// Removes our manifests from `directory`.
void removeManifests(const std::string& directory, const Options& options, Report& report);

// How one manifest file looks to a browser of `family` that reads it for
// host `name`.
struct Finding {
  bool exists = false;
  bool accepted = false;  // its contents are valid and allow our extension
  bool usable = false;    // and the program it names can be started
  std::string line;
  std::optional<std::string> origins;  // what it allows, once it parses
  std::string program;
};
[[nodiscard]] Finding inspect(const std::string& path, std::string_view name, std::string_view root,
                              HostManifest::Family family);

// The finding's line behind `label` and, for a manifest that parses, what
// it allows: indented lines of a diagnosis.
[[nodiscard]] std::string describe(std::string_view label, const Finding& finding);

struct Diagnosis {
  // For each browser, one line per manifest it could read: its path (and
  // where a symbolic link leads), whether it exists, parses and would be
  // accepted, and whether the program it names can be started; under each
  // manifest that parses, the origins (or add-on ids) it allows.
  std::string text;
  // The browsers that would start a program for Branding::hostID.
  std::vector<const BrowserTable::Browser*> ready;
  // For each of `ready`, the program it would start.
  std::vector<std::string> programs;
  // For each of `ready`, the manifest it would read, as the browser names it.
  std::vector<std::string> manifests;
};

// What each of `browsers` (every known browser when empty) finds for our
// host names, per user (from `homes`) and system-wide (below `root`).
[[nodiscard]] Diagnosis diagnose(const BrowserTable::Homes& homes, std::string_view root,
                                 std::span<const BrowserTable::Browser* const> browsers = {});

}  // namespace velmora::Installation
