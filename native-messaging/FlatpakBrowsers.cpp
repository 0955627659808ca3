#include "native-messaging/FlatpakBrowsers.h"

#include <poll.h>

#include <array>
#include <chrono>
#include <sstream>

#include "VelmoraWire/socket/Paths.h"
#include "platform/process/Process.h"
#include "platform/system/SystemCall.h"

namespace velmora::FlatpakBrowsers {
namespace {

using HostManifest::Family;

// Flathub's ids, each with the browser a package installs, whose folder
// names the app keeps inside ~/.var/app/<id> (the app's $XDG_CONFIG_HOME is
// its config/, its home is the real one, with the folders it persists there):
// - org.chromium.Chromium: config/chromium (flathub/org.chromium.Chromium
//   issue #2, a native host lives inside the app; measured with Debian's
//   chromium 156 built as this app).
// - io.github.ungoogled_software.ungoogled_chromium: config/chromium
//   (browserpass/browserpass-native issue #161, andy-portmen/native-client
//   pull request #152).
// - com.google.Chrome: config/google-chrome (openai/codex issue #42953).
// - com.brave.Browser, com.microsoft.Edge, com.vivaldi.Vivaldi: the packaged
//   browser's folder below config/, as Chromium's own rule gives it.
// - org.mozilla.firefox: it persists .mozilla (its Flathub manifest's
//   --persist=.mozilla), so ~/.var/app/<id>/.mozilla/native-messaging-hosts
//   (measured with Debian's firefox-esr 153 built as this app).
// - io.gitlab.librewolf-community, net.waterfox.waterfox, one.ablaze.floorp:
//   each persists its own folder (.librewolf, .waterfox, .floorp) and reads
//   <folder>/native-messaging-hosts as the packaged browser does.
constexpr std::array<Browser, 10> browsers = {{
    {"org.chromium.Chromium", "chromium"},
    {"io.github.ungoogled_software.ungoogled_chromium", "chromium"},
    {"com.google.Chrome", "google-chrome"},
    {"com.brave.Browser", "brave"},
    {"com.microsoft.Edge", "microsoft-edge"},
    {"com.vivaldi.Vivaldi", "vivaldi"},
    {"org.mozilla.firefox", "firefox"},
    {"io.gitlab.librewolf-community", "librewolf"},
    {"net.waterfox.waterfox", "waterfox"},
    {"one.ablaze.floorp", "floorp"},
}};

// Flatpak's own limit on an application id.
constexpr std::size_t maxAppIDLength = 255;
// A flatpak command that has not ended by then will not.
constexpr std::chrono::seconds flatpakPatience{30};
// More than the permissions of any app; the rest is not read.
constexpr std::size_t maxFlatpakOutput = 1024 * 1024;

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Single quotes for sh: the path cannot end the quoting or start a command.
std::string shellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

const std::string spawnLine = "exec flatpak-spawn --host --watch-bus ";
const std::string argumentsPart = " \"$@\"";

std::string trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::span<const Browser> knownBrowsers() {
  return browsers;
}

const Browser* find(std::string_view appID) {
  for (const Browser& browser : browsers) {
    if (browser.appID == appID) return &browser;
  }
  return nullptr;
}

bool isValidAppID(std::string_view appID) {
  if (appID.empty() || appID.size() > maxAppIDLength) return false;
  std::size_t elements = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = appID.find('.', start);
    const std::string_view element = appID.substr(start, dot == std::string_view::npos ? dot : dot - start);
    const bool last = dot == std::string_view::npos;
    if (element.empty() || (element[0] >= '0' && element[0] <= '9')) return false;
    for (char c : element) {
      const bool allowed = isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || (c == '-' && last);
      if (!allowed) return false;
    }
    ++elements;
    if (last) break;
    start = dot + 1;
  }
  return elements >= 3;
}

const BrowserTable::Browser& packaged(const Browser& browser) {
  return *BrowserTable::find(browser.key);
}

std::string displayName(const Browser& browser) {
  return std::string(packaged(browser).name) + " from Flatpak";
}

std::string appFolder(const Browser& browser, std::string_view home) {
  return appendPath(home, ".var/app/" + std::string(browser.appID));
}

std::string manifestFolder(const Browser& browser) {
  const BrowserTable::Browser& same = packaged(browser);
  if (same.family == Family::gecko) return std::string(same.userManifestDirectory);
  return "config/" + std::string(same.userDataDirectory) + "/" + std::string(BrowserTable::userManifestSubdirectory);
}

std::string wrapperPath(const Browser&, std::string_view appFolder) {
  return appendPath(appFolder, wrapperName);
}

std::string wrapperText(std::string_view bridgePath) {
  return "#!/bin/sh\n" + std::string(wrapperMark) + "\n" + spawnLine + shellQuoted(bridgePath) + argumentsPart + "\n";
}

std::optional<std::string> wrapperBridge(std::string_view text) {
  const std::string head = "#!/bin/sh\n" + std::string(wrapperMark) + "\n" + spawnLine;
  if (!text.starts_with(head)) return std::nullopt;
  std::string_view rest = text.substr(head.size());
  const std::string tail = argumentsPart + "\n";
  if (!rest.ends_with(tail)) return std::nullopt;
  rest.remove_suffix(tail.size());
  // Undoes shellQuoted: quoted runs, and \' between them.
  if (!rest.starts_with('\'')) return std::nullopt;
  std::string bridge;
  bool quoted = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\'') {
      quoted = !quoted;
    } else if (quoted) {
      bridge += rest[i];
    } else if (rest.substr(i, 2) == "\\'") {
      bridge += '\'';
      ++i;
    } else {
      return std::nullopt;
    }
  }
  if (quoted) return std::nullopt;
  return bridge;
}

bool allowsHostCommands(std::string_view permissions) {
  std::istringstream lines{std::string(permissions)};
  bool inSessionBus = false;
  bool allowed = false;
  for (std::string line; std::getline(lines, line);) {
    line = trimmed(line);
    if (line.starts_with('[')) {
      inSessionBus = line == "[Session Bus Policy]";
      continue;
    }
    const auto equals = line.find('=');
    if (!inSessionBus || equals == std::string::npos) continue;
    const std::string name = trimmed(line.substr(0, equals));
    const std::string policy = trimmed(line.substr(equals + 1));
    bool matches = name == hostCommandService;
    if (name.ends_with(".*")) {
      const std::string prefix = name.substr(0, name.size() - 1);
      matches = std::string_view(hostCommandService).starts_with(prefix);
    }
    // The most specific line would win in flatpak; an exact "none" beats a
    // pattern.
    if (matches && name == hostCommandService) return policy == "talk" || policy == "own";
    if (matches) allowed = policy == "talk" || policy == "own";
  }
  return allowed;
}

std::vector<std::string> allowCommand(const Browser& browser) {
  return {"flatpak", "override", "--user", "--talk-name=" + std::string(hostCommandService),
          std::string(browser.appID)};
}

std::string allowCommandText(const Browser& browser) {
  std::string text;
  for (const std::string& word : allowCommand(browser)) text += (text.empty() ? "" : " ") + word;
  return text;
}

std::optional<std::string> flatpakProgram(const platform::Environment& environment) {
  const auto path = environment.find("PATH");
  if (path == environment.end()) return std::nullopt;
  std::string_view directories = path->second;
  while (!directories.empty()) {
    const auto colon = directories.find(':');
    const std::string_view directory = directories.substr(0, colon);
    directories = colon == std::string_view::npos ? std::string_view() : directories.substr(colon + 1);
    if (!directory.starts_with('/')) continue;
    const std::string candidate = appendPath(directory, "flatpak");
    const auto status = platform::System::stat(candidate);
    if (status && S_ISREG(status->st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Ran runFlatpak(const std::string& flatpak, std::vector<std::string> arguments) {
  platform::Process::Options options;
  options.arguments = std::move(arguments);
  options.input = platform::Process::Stream::null;
  options.output = platform::Process::Stream::pipe;
  options.error = platform::Process::Stream::null;
  auto process = platform::Process::start(flatpak, options);
  if (!process) return {-1, process.error().description(flatpak)};
  Ran ran;
  const auto deadline = platform::Process::Clock::now() + flatpakPatience;
  platform::UniqueFd output = process->takeOutput();
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::Process::Clock::now()).count();
    if (left <= 0) break;
    pollfd watched[1] = {{output.get(), POLLIN, 0}};
    if (!platform::System::poll(watched, static_cast<int>(left))) break;
    if (watched[0].revents == 0) continue;
    char buffer[4096];
    const auto got = platform::System::read(output.get(), buffer);
    if (!got || *got == 0) break;
    ran.output.append(buffer, *got);
    if (ran.output.size() > maxFlatpakOutput) break;
  }
  const auto status = process->wait(deadline);
  if (!status) {
    process->kill();
    return {-1, ran.output};
  }
  ran.status = status->signaled ? -1 : status->value;
  return ran;
}

Permission permission(const Browser& browser, const std::optional<std::string>& flatpak) {
  using Kind = Permission::Kind;
  if (!flatpak) return {Kind::noFlatpak, "flatpak is not installed (no flatpak on PATH)"};
  const std::string id(browser.appID);
  const Ran ran = runFlatpak(*flatpak, {"info", "--show-permissions", id});
  if (ran.status == -1) return {Kind::unknown, "cannot ask flatpak about " + id + ": " + ran.output};
  if (ran.status != 0) return {Kind::notInstalled, id + " is not installed as a Flatpak app"};
  if (allowsHostCommands(ran.output)) {
    return {Kind::allowed, id + " may talk to " + std::string(hostCommandService) + " (start programs on the host)"};
  }
  return {Kind::notAllowed, id + " may not talk to " + std::string(hostCommandService) + ": allow it with \"" +
                                allowCommandText(browser) + "\" (" + std::string(allowMeaning) + ")"};
}

}  // namespace velmora::FlatpakBrowsers
