// velmora-bridge-install: tells the Chromium-family browsers where
// velmora-bridge lies, per user or system-wide, takes that back, and
// diagnoses what each browser finds.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "VelmoraWire/Branding.h"
#include "native-messaging/BrowserTable.h"
#include "native-messaging/HostManifest.h"
#include "native-messaging/Installation.h"
#include "platform/Environment.h"

namespace velmora {
namespace {

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;
constexpr int exitBadArguments = 2;

constexpr std::string_view programName = "velmora-bridge-install";
constexpr std::string_view usage =
    "usage: velmora-bridge-install --user [--bridge PATH] [--browser KEY]...\n"
    "       velmora-bridge-install --user --uninstall\n"
    "       velmora-bridge-install --system [--root DIR] [--bridge PATH]\n"
    "       velmora-bridge-install --system --uninstall [--root DIR]\n"
    "       velmora-bridge-install --diagnose [--root DIR]\n"
    "\n"
    "--user writes the host manifests into the per-user directory of every\n"
    "browser that has a user data directory (or of each --browser named);\n"
    "--system writes them into the browsers' system directories (below DIR\n"
    "when --root is given, as a packager stages them). --uninstall removes\n"
    "exactly the manifests this program writes and leaves any other file\n"
    "alone. --diagnose shows, for each browser, which manifests it finds\n"
    "and whether it could start the program they name.\n"
    "--bridge defaults to the velmora-bridge installed with this program.\n";

struct CommandLine {
  enum class Mode { none, user, system, diagnose };
  Mode mode = Mode::none;
  bool uninstall = false;
  bool help = false;
  std::optional<std::string> bridge;
  std::string root;
  std::vector<const BrowserTable::Browser*> browsers;
};

std::string browserKeys() {
  std::string keys;
  for (const auto& browser : BrowserTable::knownBrowsers()) {
    keys += keys.empty() ? "" : ", ";
    keys += browser.key;
  }
  return keys;
}

std::expected<CommandLine, std::string> parse(std::span<char* const> arguments) {
  CommandLine line;
  const auto setMode = [&line](CommandLine::Mode mode) -> std::expected<void, std::string> {
    if (line.mode != CommandLine::Mode::none) return std::unexpected("choose one of --user, --system, --diagnose");
    line.mode = mode;
    return {};
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    const auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= arguments.size()) return std::unexpected(std::string(argument) + " needs a value");
      return std::string(arguments[++i]);
    };
    std::expected<void, std::string> step;
    if (argument == "--help" || argument == "-h") {
      line.help = true;
    } else if (argument == "--user") {
      step = setMode(CommandLine::Mode::user);
    } else if (argument == "--system") {
      step = setMode(CommandLine::Mode::system);
    } else if (argument == "--diagnose") {
      step = setMode(CommandLine::Mode::diagnose);
    } else if (argument == "--uninstall") {
      line.uninstall = true;
    } else if (argument == "--bridge") {
      auto path = value();
      if (!path) return std::unexpected(path.error());
      line.bridge = std::move(*path);
    } else if (argument == "--root") {
      auto root = value();
      if (!root) return std::unexpected(root.error());
      line.root = std::move(*root);
    } else if (argument == "--browser") {
      auto key = value();
      if (!key) return std::unexpected(key.error());
      const auto* browser = BrowserTable::find(*key);
      if (browser == nullptr) return std::unexpected("unknown browser " + *key + " (known: " + browserKeys() + ")");
      line.browsers.push_back(browser);
    } else {
      return std::unexpected("unknown argument " + std::string(argument));
    }
    if (!step) return std::unexpected(step.error());
  }
  if (line.help) return line;
  if (line.mode == CommandLine::Mode::none) return std::unexpected("choose one of --user, --system, --diagnose");
  if (line.uninstall && line.mode == CommandLine::Mode::diagnose) {
    return std::unexpected("--uninstall goes with --user or --system");
  }
  if (line.uninstall && line.bridge) return std::unexpected("--bridge is for installing");
  if (line.mode == CommandLine::Mode::user && !line.root.empty()) return std::unexpected("--root is for --system");
  if (line.mode != CommandLine::Mode::user && !line.browsers.empty()) return std::unexpected("--browser is for --user");
  if (line.uninstall && !line.browsers.empty()) return std::unexpected("--uninstall removes ours from every browser");
  return line;
}

// The velmora-bridge installed beside this program: the build fixes where
// it lies relative to the installer, so a relocated install still finds it.
std::string installedBridge() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::string(Branding::bridgeExecutableName);
  return (self.parent_path() / VELMORA_BRIDGE_FROM_INSTALLER).lexically_normal().string();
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

int run(const CommandLine& line) {
  const platform::Environment environment = platform::currentEnvironment();
  const std::string configurationHome =
      BrowserTable::configurationHome(environment, Installation::userHome(environment));
  const std::string bridge = absolute(line.bridge.value_or(installedBridge()));

  switch (line.mode) {
    case CommandLine::Mode::user: {
      if (line.uninstall) return finish(Installation::uninstallForUser(configurationHome));
      std::vector<const BrowserTable::Browser*> browsers = line.browsers;
      if (browsers.empty()) browsers = Installation::browsersInUse(configurationHome);
      if (browsers.empty()) {
        std::fprintf(stderr,
                     "%s: no browser has a user data directory in %s (looked for: %s); start your browser once, "
                     "or name it with --browser KEY\n",
                     programName.data(), configurationHome.c_str(), browserKeys().c_str());
        return exitFailure;
      }
      return finish(Installation::installForUser(browsers, configurationHome, bridge));
    }
    case CommandLine::Mode::system:
      if (line.uninstall) return finish(Installation::uninstallSystemWide(line.root));
      return finish(Installation::installSystemWide(line.root, bridge));
    case CommandLine::Mode::diagnose: {
      const Installation::Diagnosis diagnosis = Installation::diagnose(configurationHome, line.root);
      std::fputs(diagnosis.text.c_str(), stdout);
      if (diagnosis.ready.empty()) {
        std::printf("No browser can start a host for %s: install it with \"%s --user\".\n",
                    std::string(Branding::hostID).c_str(), programName.data());
        return exitFailure;
      }
      std::string names;
      for (const auto* browser : diagnosis.ready) names += (names.empty() ? "" : ", ") + std::string(browser->name);
      std::printf("Ready for %s in: %s.\n", std::string(Branding::hostID).c_str(), names.c_str());
      return exitSuccess;
    }
    case CommandLine::Mode::none: break;
  }
  return exitBadArguments;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  using namespace velmora;
  const auto line = parse(std::span<char* const>(argv + 1, argv + argc));
  if (!line) {
    std::fprintf(stderr, "%s: %s\n%s", programName.data(), line.error().c_str(), usage.data());
    return exitBadArguments;
  }
  if (line->help) {
    std::fputs(usage.data(), stdout);
    return exitSuccess;
  }
  return run(*line);
}
