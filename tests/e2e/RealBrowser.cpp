#include "tests/e2e/RealBrowser.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "VelmoraWire/envelope/JsonReader.h"
#include "platform/system/SystemCall.h"
#include "platform/testing/Files.h"
#include "tests/e2e/StandInApps.h"

#include <nlohmann/json.hpp>

extern char** environ;

namespace velmora::testing::real_browser {
namespace {

using Clock = std::chrono::steady_clock;

// Every process but this one, each with its /proc directory.
template <typename Visit>
void forEachProcess(Visit&& visit) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Names such as "self" or "meminfo" stop the number parse before their end and are skipped;
    // "4211" passes. Leaving out this process keeps a caller that kills what it finds from killing
    // itself.
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    visit(static_cast<pid_t>(pid), "/proc/" + std::string(entry->d_name));
  }
  ::closedir(proc);
}

// The NUL-separated entries of a /proc file.
std::vector<std::string> entries(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  // A closing NUL adds no empty entry: "A=1\0B=2\0" gives "A=1" and "B=2".
  for (std::string entry; std::getline(stream, entry, '\0');) result.push_back(entry);
  return result;
}

}  // namespace

std::string shellQuoted(std::string_view text) {
  std::string quoted = "'";
  // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool isExecutable(const std::string& path) {
  // X_OK alone would also accept a directory that may be entered, hence the second test.
  return ::access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path);
}

std::vector<std::string> onPath(std::string_view name) {
  std::vector<std::string> candidates;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream directories(path);
    for (std::string directory; std::getline(directories, directory, ':');) {
      candidates.push_back(directory + "/" + std::string(name));
    }
  }
  return candidates;
}

std::optional<std::string> findBrowser(const char* variable, const std::vector<std::string>& paths,
                                       const std::vector<std::string>& names) {
  // A variable set to nothing counts as unset. One that names an unusable program ends the search,
  // so that no other browser is run in its place.
  if (const char* chosen = std::getenv(variable); chosen != nullptr && *chosen != '\0') {
    return isExecutable(chosen) ? std::optional<std::string>(chosen) : std::nullopt;
  }
  std::vector<std::string> candidates = paths;
  for (const std::string& name : names) std::ranges::copy(onPath(name), std::back_inserter(candidates));
  for (const std::string& candidate : candidates) {
    if (isExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> browserEnvironment(const std::string& home, const std::string& temporary,
                                            std::vector<std::string> extra) {
  static const std::set<std::string_view> replaced = {
      "HOME", "TMPDIR", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "CHROME_CONFIG_HOME"};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    // XDG_CONFIG_HOME and XDG_CACHE_HOME go here with the other XDG_ variables and come back
    // below, pointing into the new home.
    if (name.starts_with("VELMORA_") || name.starts_with("XDG_") || replaced.contains(name)) continue;
    environment.emplace_back(text);
  }
  environment.push_back("HOME=" + home);
  environment.push_back("TMPDIR=" + temporary);
  environment.push_back("XDG_CONFIG_HOME=" + home + "/.config");
  environment.push_back("XDG_CACHE_HOME=" + home + "/.cache");
  // No session bus: a browser would otherwise try to start one of its own.
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

std::expected<ChildProcess, std::string> startStub(const std::string& program, const std::string& socketPath,
                                                   std::vector<std::string> arguments) {
  return startListeningStub(program, socketPath, std::move(arguments), std::chrono::seconds(10));
}

void stop(ChildProcess& browser, std::chrono::milliseconds timeout) {
  browser.signal(SIGTERM);
  if (!browser.waitForExit(timeout)) {
    // SIGKILL gets a wait of its own, so the whole call may take twice the timeout.
    browser.signal(SIGKILL);
    browser.waitForExit(timeout);
  }
}

std::vector<pid_t> childProcesses() {
  std::vector<pid_t> children;
  forEachProcess([&](pid_t pid, const std::string& directory) {
    const std::string stat = readFile(directory + "/stat");
    // "pid (name) state ppid ...": the name may hold anything, so read
    // after its last parenthesis.
    const auto close = stat.rfind(')');
    // A process can end between being listed and being read, which leaves nothing to parse.
    if (close == std::string::npos) return;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long parent = 0;
    if (fields >> state >> parent && parent == ::getpid()) children.push_back(pid);
  });
  return children;
}

std::vector<pid_t> processesMentioning(const std::string& text) {
  std::vector<pid_t> found;
  forEachProcess([&](pid_t pid, const std::string& directory) {
    // Arguments are separated by NUL here, so text with a space matches only within a single
    // argument.
    if (readFile(directory + "/cmdline").find(text) != std::string::npos) found.push_back(pid);
  });
  return found;
}

std::vector<pid_t> processesWithEnvironment(const std::string& entry, std::string_view name) {
  std::vector<pid_t> found;
  forEachProcess([&](pid_t pid, const std::string& directory) {
    if (!name.empty()) {
      std::string command = readFile(directory + "/comm");
      // The kernel ends comm with a newline and cuts the name to 15 characters, so a longer `name`
      // matches nothing.
      if (command.ends_with('\n')) command.pop_back();
      if (command != name) return;
    }
    const std::vector<std::string> environment = entries(readFile(directory + "/environ"));
    // Whole entries are compared: "A=1" does not match "A=12".
    if (std::ranges::find(environment, entry) != environment.end()) found.push_back(pid);
  });
  return found;
}

bool stopLeftovers(std::chrono::milliseconds timeout, const std::vector<pid_t>& keep,
                   const std::function<std::vector<pid_t>()>& strays) {
  const auto kept = [&keep](pid_t pid) { return std::ranges::find(keep, pid) != keep.end(); };
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::vector<pid_t> children = childProcesses();
    std::erase_if(children, kept);
    if (children.empty()) break;
    for (pid_t child : children) {
      ::kill(child, SIGKILL);
      int status = 0;
      platform::retryOnInterrupt([&] { return ::waitpid(child, &status, WNOHANG); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Anything that escaped being our child is stopped too.
  for (pid_t stray : strays()) {
    if (!kept(stray)) ::kill(stray, SIGKILL);
  }
  while (Clock::now() < deadline) {
    std::vector<pid_t> left = strays();
    std::erase_if(left, kept);
    if (left.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The body of a PEM file: the base64 text between its header and footer.
bool stopMarkedRun(std::chrono::milliseconds timeout, const std::string& marker, std::optional<ChildProcess>& stub) {
  stopLeftovers(timeout, {stub ? stub->pid() : 0}, [&] { return processesWithEnvironment(marker); });
  if (stub) {
    stub->signal(SIGTERM);
    stub->waitForExit(timeout);
  }
  return processesWithEnvironment(marker).empty();
}

std::optional<nlohmann::json> reportIn(std::string_view line) {
  if (!line.starts_with(stubIncoming)) return std::nullopt;
  auto envelope = readJson(Bytes(line.substr(stubIncoming.size())));
  if (!envelope || !envelope->is_object() || envelope->value("kind", "") != reportKind) return std::nullopt;
  return envelope;
}

std::string pemBody(const std::string& pem) {
  std::istringstream lines(pem);
  std::string body;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("-----BEGIN")) {
      inside = true;
    } else if (line.starts_with("-----END")) {
      break;
    } else if (inside) {
      body += line;
    }
  }
  return body;
}

// The identifier Chromium gives an extension with this manifest "key": the
// first 128 bits of the SHA-256 of the key's DER bytes, each hex digit
// written as a letter from a to p.
std::string extensionIDForKey(const std::string& base64Key) {
  std::string der(base64Key.size(), '\0');
  const int decoded =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                      reinterpret_cast<const unsigned char*>(base64Key.data()), static_cast<int>(base64Key.size()));
  if (decoded < 0) return {};
  // The decoder counts the padding as zero bytes.
  const auto padding = base64Key.size() - base64Key.find_last_not_of('=') - 1;
  der.resize(static_cast<std::size_t>(decoded) - padding);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1) return {};
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id += static_cast<char>('a' + (digest[i] >> 4));
    id += static_cast<char>('a' + (digest[i] & 0x0f));
  }
  return id;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

std::expected<void, std::string> packFirefoxExtension(const std::string& sources, const std::string& folder,
                                                      const std::string& xpi, std::string_view hostName,
                                                      std::string_view addonID, std::string_view role,
                                                      std::string_view mark, const std::string& bigText) {
  using nlohmann::json;
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(sources + "/background.js", folder + "/background.js",
                             std::filesystem::copy_options::overwrite_existing);
  writeFile(folder + "/test.js", "const hostName = " + json(hostName).dump() + ";\nconst role = " + json(role).dump() +
                                     ";\nconst logMark = " + json(mark).dump() +
                                     ";\nconst bigText = " + json(bigText).dump() + ";\n");
  const json manifest = {
      {"manifest_version", 2},
      {"name", "Velmora bridge end-to-end test (" + std::string(role) + ")"},
      {"version", "1.0"},
      {"browser_specific_settings", {{"gecko", {{"id", addonID}}}}},
      {"permissions", {"nativeMessaging"}},
      {"background", {{"scripts", {"test.js", "background.js"}}}},
  };
  writeFile(folder + "/manifest.json", manifest.dump(2));
  ChildProcess::Options options;
  options.arguments = {
      "-q", "-j", "-X", xpi, folder + "/manifest.json", folder + "/test.js", folder + "/background.js"};
  const auto zipped = runToEnd("/usr/bin/zip", options, std::chrono::seconds(30));
  if (zipped.status != ExitStatus::exited(0)) return std::unexpected("zip (Debian's zip package): " + zipped.error);
  return {};
}

void writeFirefoxPreferences(const std::string& profile) {
  std::string preferences;
  for (const auto& [name, value] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"xpinstall.signatures.required", "false"},
           {"extensions.autoDisableScopes", "0"},
           {"devtools.console.stdout.content", "true"},
           {"devtools.console.stdout.chrome", "true"},
           {"browser.shell.checkDefaultBrowser", "false"},
           {"app.update.enabled", "false"},
           {"app.normandy.enabled", "false"},
           {"datareporting.policy.dataSubmissionEnabled", "false"},
           {"toolkit.telemetry.enabled", "false"},
           {"network.captive-portal-service.enabled", "false"},
           {"network.connectivity-service.enabled", "false"},
           {"extensions.update.enabled", "false"},
           {"extensions.getAddons.cache.enabled", "false"},
           {"browser.safebrowsing.update.enabled", "false"},
           {"services.settings.server", "\"http://127.0.0.1:9/\""},
           {"network.proxy.type", "0"},
       }) {
    preferences += "user_pref(\"" + std::string(name) + "\", " + std::string(value) + ");\n";
  }
  writeFile(profile + "/user.js", preferences);
}

std::string writeChromiumExtension(const std::string& sources, const std::string& folder, std::string_view hostName) {
  using nlohmann::json;
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(sources + "/background.js", folder + "/background.js",
                             std::filesystem::copy_options::overwrite_existing);
  writeFile(folder + "/host.js", "const hostName = " + json(hostName).dump() + ";\n");
  const std::string key = pemBody(readFile(sources + "/test-key.pem"));
  const json manifest = {
      {"manifest_version", 3},
      {"name", "Velmora bridge end-to-end test"},
      {"version", "1.0"},
      {"key", key},
      {"permissions", {"nativeMessaging"}},
      {"background", {{"service_worker", "background.js"}}},
  };
  writeFile(folder + "/manifest.json", manifest.dump(2));
  return extensionIDForKey(key);
}

std::vector<std::string> headlessChromiumArguments(const std::string& userDataDirectory, const std::string& extension) {
  return {
      "--headless=new",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--no-default-browser-check",
      "--password-store=basic",
      // Every host name fails to resolve: no traffic leaves the machine.
      "--host-resolver-rules=MAP * ~NOTFOUND",
      // Chromium's log, and the extension's console, on stderr.
      "--enable-logging=stderr",
      "--user-data-dir=" + userDataDirectory,
      "--load-extension=" + extension,
      "about:blank",
  };
}

}  // namespace velmora::testing::real_browser
