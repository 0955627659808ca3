// velmora-bridge-install: tells the Chromium- and Firefox-family browsers
// where velmora-bridge lies, per user or system-wide, takes that back, and
// diagnoses what each browser finds.

#include <algorithm>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "VelmoraWire/socket/Branding.h"
#include "VelmoraWire/socket/Paths.h"
#include "VelmoraWire/socket/SocketLocation.h"
#include "VelmoraWire/trust/CodeSignaturePeerVerifier.h"
#include "core/session/AppConnectionPlan.h"
#include "core/session/AppLaunchers.h"
#include "native-messaging/BridgeCheck.h"
#include "native-messaging/BrowserTable.h"
#include "native-messaging/FlatpakBrowsers.h"
#include "native-messaging/FlatpakInstallation.h"
#include "native-messaging/HostManifest.h"
#include "native-messaging/Installation.h"
#include "native-messaging/ListenerCheck.h"
#include "native-messaging/SandboxedBrowsers.h"
#include "platform/codesigning/ApplicationEntry.h"
#include "platform/standins/MainBundle.h"
#include "platform/system/Environment.h"
#include "platform/system/OptionParser.h"
#include "platform/system/OutOfMemory.h"
#include "platform/system/Propagate.h"
#include "platform/system/StandardOptions.h"
#include "platform/system/StandardStreams.h"
#include "platform/system/ThisProgram.h"

namespace velmora {
namespace {

using HostManifest::Family;

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;
constexpr int exitBadArguments = 2;

constexpr std::string_view programName = "velmora-bridge-install";
constexpr std::string_view usageText =
    "usage: velmora-bridge-install --user [--bridge PATH] [--browser KEY]... [--extension-id ID]... [--force]\n"
    "                                     [--allow-host-commands]\n"
    "       velmora-bridge-install --user --uninstall [--force]\n"
    "       velmora-bridge-install --system [--root DIR] [--bridge PATH] [--extension-id ID]... [--force]\n"
    "       velmora-bridge-install --system --uninstall [--root DIR] [--force]\n"
    "       velmora-bridge-install --diagnose [--root DIR] [--browser KEY]...\n"
    "       velmora-bridge-install --check [--browser KEY] [--bridge PATH] [--extension-id ID]\n"
    "\n"
    "--user writes the host manifests into the per-user directory of every\n"
    "browser that has a user data directory (or of each --browser named);\n"
    "--system writes them into the browsers' system directories (below DIR\n"
    "when --root is given, as a packager stages them). --uninstall removes\n"
    "exactly the manifests this program writes and leaves any other file\n"
    "alone. --diagnose shows, for each browser (or each --browser named),\n"
    "which manifests it finds, the origins they allow, and whether it could\n"
    "start the program they name. --check does what the browser does when\n"
    "the extension connects: it starts the bridge the browser would start\n"
    "(or --bridge PATH) for the extension, sends a hello and says whether a\n"
    "welcome came back, and if not, why; it exits 0 only for a welcome.\n"
    "--bridge defaults to the velmora-bridge installed with this program.\n"
    "--extension-id also allows the extension ID (an unpacked build): 32\n"
    "letters a to p for a Chromium-family browser, an add-on id\n"
    "(name@domain or {GUID}) for a Firefox-family one.\n"
    "--force replaces or removes a broken file under one of our names.\n"
    "A Flatpak browser is named flatpak:APP-ID (flatpak:org.mozilla.firefox):\n"
    "its manifests and a script that starts the bridge outside the sandbox go\n"
    "into its app folder in ~/.var/app. It may start the bridge only once it\n"
    "may talk to org.freedesktop.Flatpak, which lets it run any program on\n"
    "the host: the installer says how to allow that, and\n"
    "--allow-host-commands runs that command.\n";
const platform::ProgramDescription program{programName, usageText};

struct CommandLine {
  enum class Mode { none, user, system, diagnose, check };
  Mode mode = Mode::none;
  bool uninstall = false;
  bool help = false;
  bool version = false;
  Installation::Options options;
  std::optional<std::string> bridge;
  std::string root;
  std::vector<const BrowserTable::Browser*> browsers;
  std::vector<const FlatpakBrowsers::Browser*> flatpaks;
  bool allowHostCommands = false;

  bool namesBrowsers() const { return !browsers.empty() || !flatpaks.empty(); }
  // The families of the browsers named, in the order named.
  std::vector<Family> families() const {
    std::vector<Family> result;
    for (const auto* browser : browsers) result.push_back(browser->family);
    for (const auto* browser : flatpaks) result.push_back(FlatpakBrowsers::packaged(*browser).family);
    return result;
  }
  std::string firstKey() const {
    if (!browsers.empty()) return std::string(browsers.front()->key);
    return std::string(FlatpakBrowsers::keyPrefix) + std::string(flatpaks.front()->appID);
  }
};

std::string browserKeys() {
  std::string keys;
  for (const auto& browser : BrowserTable::knownBrowsers()) {
    keys += keys.empty() ? "" : ", ";
    keys += browser.key;
  }
  return keys;
}

std::string flatpakKeys() {
  std::string keys;
  for (const auto& browser : FlatpakBrowsers::knownBrowsers()) {
    keys += keys.empty() ? "" : ", ";
    keys += std::string(FlatpakBrowsers::keyPrefix) + std::string(browser.appID);
  }
  return keys;
}

// An extension id given for named browsers that all name extensions the
// other way is a mistake: say which form they expect.
std::expected<void, std::string> checkIdentifierForms(const CommandLine& line) {
  if (!line.namesBrowsers()) return {};
  const std::vector<Family> families = line.families();
  for (const std::string& id : line.options.extraExtensionIDs) {
    const bool fitsOne =
        std::ranges::any_of(families, [&id](Family family) { return HostManifest::isValidIdentifier(family, id); });
    if (fitsOne) continue;
    return std::unexpected("--browser " + line.firstKey() + " names extensions by " +
                           std::string(HostManifest::identifierForm(families.front())) + ", and " + id + " is not one");
  }
  return {};
}

std::expected<CommandLine, std::string> parse(std::span<const char* const> arguments) {
  using platform::OptionResult;
  CommandLine line;
  const auto mode = [&line](std::string_view name, CommandLine::Mode mode) {
    return platform::Option{name, false, [&line, mode](std::string_view) -> OptionResult {
                              if (line.mode != CommandLine::Mode::none)
                                return std::unexpected("choose one of --user, --system, --diagnose, --check");
                              line.mode = mode;
                              return {};
                            }};
  };
  const platform::Option options[] = {
      platform::flagOption("--help", line.help),
      platform::flagOption("-h", line.help),
      platform::flagOption("--version", line.version),
      mode("--user", CommandLine::Mode::user),
      mode("--system", CommandLine::Mode::system),
      mode("--diagnose", CommandLine::Mode::diagnose),
      mode("--check", CommandLine::Mode::check),
      platform::flagOption("--uninstall", line.uninstall),
      platform::flagOption("--force", line.options.force),
      platform::flagOption("--allow-host-commands", line.allowHostCommands),
      {"--extension-id", true,
       [&line](std::string_view id) -> OptionResult {
         if (!HostManifest::isValidExtensionID(id) && !HostManifest::isValidAddonID(id)) {
           return std::unexpected("invalid extension identifier " + std::string(id) + ": a Chromium-family browser " +
                                  "expects " + std::string(HostManifest::identifierForm(Family::chromium)) +
                                  ", a Firefox-family browser " +
                                  std::string(HostManifest::identifierForm(Family::gecko)));
         }
         line.options.extraExtensionIDs.emplace_back(id);
         return {};
       }},
      platform::valueOption("--bridge", line.bridge),
      platform::valueOption("--root", line.root),
      {"--browser", true,
       [&line](std::string_view key) -> OptionResult {
         if (key.starts_with(FlatpakBrowsers::keyPrefix)) {
           const std::string_view id = key.substr(FlatpakBrowsers::keyPrefix.size());
           if (!FlatpakBrowsers::isValidAppID(id)) {
             return std::unexpected("invalid Flatpak app id " + std::string(id) +
                                    ": three or more dot-separated names of letters, digits and _");
           }
           const auto* flatpak = FlatpakBrowsers::find(id);
           if (flatpak == nullptr) {
             return std::unexpected("unknown Flatpak browser " + std::string(id) + " (known: " + flatpakKeys() + ")");
           }
           line.flatpaks.push_back(flatpak);
           return {};
         }
         const auto* browser = BrowserTable::find(key);
         if (browser == nullptr) {
           return std::unexpected("unknown browser " + std::string(key) + " (known: " + browserKeys() +
                                  ", or flatpak:APP-ID)");
         }
         line.browsers.push_back(browser);
         return {};
       }},
  };
  VELMORA_RETURN_IF_ERROR(platform::parseOptions(arguments, options, [](std::string_view argument) -> OptionResult {
    return std::unexpected("unknown argument " + std::string(argument));
  }));
  if (line.help || line.version) return line;
  if (line.mode == CommandLine::Mode::none)
    return std::unexpected("choose one of --user, --system, --diagnose, --check");
  VELMORA_RETURN_IF_ERROR(checkIdentifierForms(line));
  const bool inspecting = line.mode == CommandLine::Mode::diagnose || line.mode == CommandLine::Mode::check;
  if (line.uninstall && inspecting) return std::unexpected("--uninstall goes with --user or --system");
  if (line.mode == CommandLine::Mode::check) {
    if (!line.root.empty()) return std::unexpected("--root is for --system and --diagnose");
    if (line.options.force) return std::unexpected("--force changes files");
    if (line.allowHostCommands) return std::unexpected("--allow-host-commands is for --user");
    if (line.browsers.size() + line.flatpaks.size() > 1)
      return std::unexpected("--check starts the bridge of one browser");
    if (!line.flatpaks.empty() && line.bridge) return std::unexpected("--bridge is not for a Flatpak browser's check");
    if (line.options.extraExtensionIDs.size() > 1) return std::unexpected("--check speaks for one extension");
    return line;
  }
  if (line.uninstall && line.bridge) return std::unexpected("--bridge is for installing");
  if (line.mode == CommandLine::Mode::user && !line.root.empty()) return std::unexpected("--root is for --system");
  if (line.allowHostCommands && (line.mode != CommandLine::Mode::user || line.uninstall)) {
    return std::unexpected("--allow-host-commands is for --user");
  }
  if (line.mode == CommandLine::Mode::system && line.namesBrowsers()) {
    return std::unexpected("--browser is for --user and --diagnose");
  }
  if ((line.uninstall || line.mode == CommandLine::Mode::diagnose) && !line.options.extraExtensionIDs.empty()) {
    return std::unexpected("--extension-id is for installing");
  }
  if (line.mode == CommandLine::Mode::diagnose && line.options.force) return std::unexpected("--force changes files");
  if (line.uninstall && line.namesBrowsers()) return std::unexpected("--uninstall removes ours from every browser");
  return line;
}

// The velmora-bridge installed beside this program: the build fixes where
// it lies relative to the installer, so a relocated install still finds it.
std::string installedBridge() {
  const auto& self = platform::thisProgramPath();
  if (!self) return std::string(Branding::bridgeExecutableName);
  return (self->parent_path() / VELMORA_BRIDGE_FROM_INSTALLER).lexically_normal().string();
}

std::string absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path result = std::filesystem::absolute(path, error);
  return error ? path : result.lexically_normal().string();
}

int finish(const Installation::Report& report) {
  std::fputs(report.text().c_str(), stdout);
  return report.failed() ? exitFailure : exitSuccess;
}

// What the browser would do for the extension, with the bridge the browser
// would start.
int check(const CommandLine& line, const platform::Environment& environment, const BrowserTable::Homes& homes) {
  const FlatpakInstallation::Settings flatpakSettings{homes.home, FlatpakBrowsers::flatpakProgram(environment)};
  std::string bridge;
  // The extension given, if any, decides the family of browser checked.
  const std::optional<std::string> extension =
      line.options.extraExtensionIDs.empty() ? std::nullopt : std::optional(line.options.extraExtensionIDs[0]);
  const auto fits = [&extension](const BrowserTable::Browser* browser) {
    return !extension || HostManifest::isValidIdentifier(browser->family, *extension);
  };
  // With --bridge the browser is the one named, else Firefox for an add-on
  // id and Chromium for anything else.
  const BrowserTable::Browser* browser = line.browsers.empty() ? nullptr : line.browsers.front();
  std::string manifest;
  std::vector<std::string> launcher;
  if (!line.flatpaks.empty()) {
    // Started inside the app's sandbox, as the browser starts the script.
    const FlatpakBrowsers::Browser& flatpak = *line.flatpaks.front();
    const FlatpakInstallation::Diagnosis diagnosis = FlatpakInstallation::diagnose(line.flatpaks, flatpakSettings);
    if (diagnosis.ready.empty()) {
      std::fputs(diagnosis.text.c_str(), stdout);
      std::printf("No welcome: %s cannot start a host for %s; see above.\n",
                  FlatpakBrowsers::displayName(flatpak).c_str(), std::string(Branding::hostID).c_str());
      return exitFailure;
    }
    browser = &FlatpakBrowsers::packaged(flatpak);
    bridge = diagnosis.wrappers.front();
    if (browser->family == Family::gecko) manifest = diagnosis.manifests.front();
    launcher = {*flatpakSettings.flatpak, "run", "--command=" + bridge, std::string(flatpak.appID)};
    std::printf("%s reads a manifest that starts %s, inside its sandbox\n",
                FlatpakBrowsers::displayName(flatpak).c_str(), bridge.c_str());
  } else if (line.bridge) {
    bridge = absolute(*line.bridge);
    if (browser == nullptr)
      browser = BrowserTable::find(extension && HostManifest::isValidAddonID(*extension) ? "firefox" : "chromium");
    if (browser->family == Family::gecko) {
      manifest =
          appendPath(BrowserTable::userManifestDirectory(*browser, homes), HostManifest::fileName(Branding::hostID));
    }
  } else {
    const Installation::Diagnosis diagnosis = Installation::diagnose(homes, "", line.browsers);
    const auto ready = std::ranges::find_if(diagnosis.ready, fits);
    if (ready == diagnosis.ready.end()) {
      std::printf("No welcome: no browser%s can start a host for %s; see \"%s --diagnose\".\n",
                  line.browsers.empty() ? "" : (" " + std::string(line.browsers[0]->key)).c_str(),
                  std::string(Branding::hostID).c_str(), programName.data());
      return exitFailure;
    }
    const auto index = static_cast<std::size_t>(ready - diagnosis.ready.begin());
    bridge = diagnosis.programs[index];
    browser = *ready;
    if (browser->family == Family::gecko) manifest = diagnosis.manifests[index];
    std::printf("%s reads a manifest that starts %s\n", std::string(browser->name).c_str(), bridge.c_str());
  }
  // Planned as the bridge plans it: both carry the build's team.
  const AppConnectionPlan plan =
      AppConnectionPlan::make(&platform::mainBundleInfoDictionary(), environment, SocketLocation::userHomeDirectory(),
                              OpenAppLauncher::forEnvironment(environment));
  BridgeCheck::Settings settings;
  settings.bridge = bridge;
  settings.launcher = std::move(launcher);
  // Started as the browser starts it: a Firefox-family browser passes the
  // manifest's path and the add-on id, a Chromium-family one the origin.
  if (!manifest.empty()) {
    settings.caller = extension.value_or(std::string(Branding::geckoAddonID));
    settings.manifest = manifest;
  } else {
    settings.caller = HostManifest::allowedOrigin(extension.value_or(std::string(Branding::devChromeExtensionID)));
  }
  settings.socketPath = plan.socket.path;
  settings.launches = dynamic_cast<const NoAppLauncher*>(plan.launcher.get()) == nullptr;
  settings.expectation.uid = ::geteuid();
  settings.expectation.checksSignature = plan.checksApp();
  settings.expectation.teamID = plan.teamID;
  const BridgeCheck::Result result = BridgeCheck::run(settings);
  std::fputs(result.text.c_str(), stdout);
  return result.welcomed ? exitSuccess : exitFailure;
}

// How the bridge would check the application velmora-open starts (the
// executable of its desktop entry): on a seal, or in full at a cost that
// grows with its size.
std::string applicationCheck(const platform::Environment& environment) {
  using platform::CodeSigning::TrustStore;
  const std::string desktopID = std::string(Branding::appBundleID) + ".desktop";
  const auto entry = platform::ApplicationEntry::find(desktopID);
  if (!entry) return "The application: no desktop entry " + desktopID + ", so velmora-open has nothing to start.\n";
  const auto executable = platform::ApplicationEntry::executable(*entry);
  if (!executable) return "The application: " + executable.error() + ".\n";
  const auto verifier =
      CodeSignaturePeerVerifier::app(Branding::teamID(environment, &platform::mainBundleInfoDictionary()));
  const auto anchors = verifier.trustStore();
  if (!anchors) {
    return "The application: " + *executable + "; no code-signing trust store is installed at " +
           TrustStore::systemPath() + ", so the bridge trusts no application.\n";
  }
  auto code = platform::System::open(*executable, O_RDONLY | O_CLOEXEC);
  if (!code) return "The application: " + platform::systemErrorText(*executable, code.error().errorNumber) + ".\n";
  std::optional<platform::CodeSigning::Requirement> requirement;
  if (auto parsed = verifier.parsedRequirement()) requirement = std::move(*parsed);
  std::string sentence = ListenerCheck::describeCheckCost(code->get(), *executable, requirement, *anchors,
                                                          platform::CodeSigning::SealPlaces::system());
  sentence[0] = 'T';
  return sentence + ".\n";
}

int run(const CommandLine& line) {
  const platform::Environment environment = platform::currentEnvironment();
  const std::string home = Installation::userHome(environment);
  const BrowserTable::Homes homes = BrowserTable::homes(environment, home);
  const std::string& configurationHome = homes.configuration;
  const std::string bridge = absolute(line.bridge.value_or(installedBridge()));

  if (line.mode == CommandLine::Mode::check) return check(line, environment, homes);
  const std::vector<SandboxedBrowsers::Found> sandboxed = SandboxedBrowsers::find(home);
  const std::optional<std::string> proxy = SandboxedBrowsers::proxyServiceFile(environment, home);
  const FlatpakInstallation::Settings flatpakSettings{home, FlatpakBrowsers::flatpakProgram(environment)};

  switch (line.mode) {
    case CommandLine::Mode::user: {
      if (line.uninstall) {
        Installation::Report report = Installation::uninstallForUser(homes, line.options);
        const Installation::Report flatpaks = FlatpakInstallation::uninstall(flatpakSettings, line.options);
        report.steps.insert(report.steps.end(), flatpaks.steps.begin(), flatpaks.steps.end());
        return finish(report);
      }
      std::vector<const BrowserTable::Browser*> browsers = line.browsers;
      std::vector<const FlatpakBrowsers::Browser*> flatpaks = line.flatpaks;
      if (!line.namesBrowsers()) {
        browsers = Installation::browsersInUse(homes);
        flatpaks = FlatpakInstallation::browsersInUse(home);
      }
      // Said first, so that a user who has only a browser we cannot serve
      // learns why nothing was installed for it.
      if (!line.namesBrowsers()) {
        for (const auto& found : sandboxed) {
          std::fprintf(stderr, "%s: %s", programName.data(), SandboxedBrowsers::explanation(found, proxy).c_str());
        }
      }
      if (!flatpaks.empty()) {
        Installation::Report report;
        if (!browsers.empty()) report = Installation::installForUser(browsers, homes, bridge, line.options);
        const FlatpakInstallation::Request request{line.allowHostCommands, line.namesBrowsers()};
        FlatpakInstallation::Install installed =
            FlatpakInstallation::install(flatpaks, flatpakSettings, bridge, line.options, request);
        report.steps.insert(report.steps.end(), installed.report.steps.begin(), installed.report.steps.end());
        const int status = finish(report);
        const bool wroteAny = std::ranges::any_of(
            report.steps, [](const auto& step) { return step.kind == Installation::Step::Kind::wrote; });
        if (!wroteAny && !line.namesBrowsers()) {
          std::fprintf(stderr, "%s: no browser here can start the bridge yet\n", programName.data());
          return exitFailure;
        }
        for (const std::string& note : installed.notes) std::printf("note: %s\n", note.c_str());
        return status;
      }
      if (browsers.empty() && !sandboxed.empty()) {
        std::fprintf(stderr, "%s: no browser outside a sandbox has a user data directory in %s\n", programName.data(),
                     configurationHome.c_str());
        return exitFailure;
      }
      if (browsers.empty()) {
        std::fprintf(stderr,
                     "%s: no browser has a user data directory in %s or %s (looked for: %s); start your browser "
                     "once, or name it with --browser KEY\n",
                     programName.data(), configurationHome.c_str(), home.c_str(), browserKeys().c_str());
        return exitFailure;
      }
      return finish(Installation::installForUser(browsers, homes, bridge, line.options));
    }
    case CommandLine::Mode::system:
      if (line.uninstall) return finish(Installation::uninstallSystemWide(line.root, line.options));
      return finish(Installation::installSystemWide(line.root, bridge, line.options));
    case CommandLine::Mode::diagnose: {
      Installation::Diagnosis diagnosis;
      if (!line.namesBrowsers() || !line.browsers.empty()) {
        diagnosis = Installation::diagnose(homes, line.root, line.browsers);
      }
      std::fputs(diagnosis.text.c_str(), stdout);
      const std::vector<const FlatpakBrowsers::Browser*> flatpaks =
          line.namesBrowsers() ? line.flatpaks : FlatpakInstallation::browsersInUse(home);
      const FlatpakInstallation::Diagnosis flatpakDiagnosis = FlatpakInstallation::diagnose(flatpaks, flatpakSettings);
      std::fputs(flatpakDiagnosis.text.c_str(), stdout);
      if (!flatpaks.empty() && !flatpakSettings.flatpak) {
        std::printf("flatpak is not installed: no Flatpak browser can run here.\n");
      }
      for (const auto* flatpak : flatpaks) {
        if (FlatpakBrowsers::packaged(*flatpak).family != Family::gecko) continue;
        std::printf("%s may also reach hosts without the script:\n%s", FlatpakBrowsers::displayName(*flatpak).c_str(),
                    SandboxedBrowsers::proxyExplanation(
                        proxy, "use the script route above (\"" + std::string(programName) + " --user --browser " +
                                   std::string(FlatpakBrowsers::keyPrefix) + std::string(flatpak->appID) + "\")")
                        .c_str());
      }
      if (!line.namesBrowsers()) {
        for (const auto& found : sandboxed) std::fputs(SandboxedBrowsers::explanation(found, proxy).c_str(), stdout);
      }
      for (const auto* flatpak : flatpakDiagnosis.ready) {
        diagnosis.ready.push_back(&FlatpakBrowsers::packaged(*flatpak));
      }
      if (line.root.empty()) std::fputs(applicationCheck(environment).c_str(), stdout);
      if (diagnosis.ready.empty()) {
        std::printf("No browser can start a host for %s: install it with \"%s --user\".\n",
                    std::string(Branding::hostID).c_str(), programName.data());
        return exitFailure;
      }
      std::string names;
      const std::size_t packagedReady = diagnosis.ready.size() - flatpakDiagnosis.ready.size();
      for (std::size_t i = 0; i < diagnosis.ready.size(); ++i) {
        names += (names.empty() ? "" : ", ") +
                 (i < packagedReady ? std::string(diagnosis.ready[i]->name)
                                    : FlatpakBrowsers::displayName(*flatpakDiagnosis.ready[i - packagedReady]));
      }
      std::printf("Ready for %s in: %s.\n", std::string(Branding::hostID).c_str(), names.c_str());
      return exitSuccess;
    }
    case CommandLine::Mode::check:
    case CommandLine::Mode::none: break;
  }
  return exitBadArguments;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  velmora::platform::endProcessOnOutOfMemory();
  velmora::platform::ignoreFileSizeLimitSignal();
  using namespace velmora;
  const auto line = parse(std::span<const char* const>(argv + 1, argv + argc));
  if (!line) return platform::reportBadArguments(program, line.error());
  if (line->help) return *platform::answerStandardOption(program, "--help");
  if (line->version) return *platform::answerStandardOption(program, "--version");
  return run(*line);
}
