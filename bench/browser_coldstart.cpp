// What a user meets on every runtime.sendNativeMessage: real headless
// Chromium and Firefox ESR start a new velmora-bridge for each message. A
// test extension of the benchmark's own (bench/browser-extension) times each
// call from the extension, round after round, to three native hosts in an
// order shuffled every round: the bridge's test build (which trusts the test
// trust store) on the socket override (check off), with its application
// check on against a signed application of 150 MB (unless --large-mb says
// otherwise) checked in full (unsealed), and against another one checked on
// its seal (sealed; as root only, since only root's seals hold).
//
//   browser_coldstart [--rounds N] [--large-mb MB] [--browser chromium|firefox]...
//
// Prints min, p50 and p90 per host for each browser, then the target on the
// sealed row's p50 against check off's. Exit status 1 when it is missed, 2
// when a browser could not be run.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VelmoraWire/socket/Branding.h"
#include "bench/FigureTargets.h"
#include "bench/Options.h"
#include "bench/SignedApp.h"
#include "native-messaging/HostManifest.h"
#include "native-messaging/ManifestFile.h"
#include "platform/testing/Files.h"
#include "platform/testing/TempDirectory.h"
#include "tests/e2e/RealBrowser.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;
namespace real_browser = testing::real_browser;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::writeFile;
using Clock = std::chrono::steady_clock;

constexpr auto resultDeadline = 300s;
constexpr auto stopDeadline = 10s;
constexpr std::string_view logMark = "velmora-bench:";

// One native host of the benchmark: its name and the environment its
// bridge runs with.
struct Host {
  std::string row;
  std::string name;
  std::vector<std::string> environment;
};

// One browser's run: its folders, the extension and the hosts' manifests,
// the browser itself, and the extension's result read from its output.
class BrowserRun {
 public:
  // `keep`: the applications, which the browser's leftovers are not.
  BrowserRun(std::string browser, const std::vector<Host>& hosts, int rounds, std::vector<pid_t> keep)
      : browser_(std::move(browser)), hosts_(hosts), rounds_(rounds), keep_(std::move(keep)) {
    for (const std::string& folder : {home_, temporary_, profile_, extension_, hostFolder_}) {
      fs::create_directories(folder);
    }
  }

  ~BrowserRun() {
    if (process_) real_browser::stop(*process_, stopDeadline);
    real_browser::stopLeftovers(stopDeadline, keep_, [this] { return real_browser::processesMentioning(run_.path()); });
  }

  // Each host's times, in milliseconds, or why there are none. Every
  // failure returns, so that the browser and what it left are stopped.
  std::expected<std::vector<std::vector<double>>, std::string> measure() {
    const bool chromium = browser_ == "chromium";
    const auto program = chromium ? real_browser::findBrowser("VELMORA_CHROMIUM", {"/usr/lib/chromium/chromium"},
                                                              {"chromium", "chromium-browser"})
                                  : real_browser::findBrowser("VELMORA_FIREFOX", {}, {"firefox-esr", "firefox"});
    if (!program)
      return std::unexpected(browser_ + " is not installed (scripts/setup.sh installs chromium and firefox-esr)");
    if (auto written = writeExtension(chromium); !written) return std::unexpected(written.error());
    ChildProcess::Options options;
    if (chromium) {
      options.arguments = real_browser::headlessChromiumArguments(profile_, extension_);
      options.output = ChildProcess::Stream::null;
      options.error = ChildProcess::Stream::pipe;
    } else {
      real_browser::writeFirefoxPreferences(profile_);
      options.arguments = {"--headless", "--no-remote", "--profile", profile_, "about:blank"};
      options.error = ChildProcess::Stream::pipe;
    }
    options.environment = real_browser::browserEnvironment(home_, temporary_, {"MOZ_HEADLESS=1"});
    auto started = ChildProcess::start(*program, options);
    if (!started) return std::unexpected(browser_ + " could not start: " + started.error());
    process_.emplace(std::move(*started));
    const std::string resultMark = std::string(logMark) + " result ";
    const std::string failedMark = std::string(logMark) + " failed: ";
    const auto deadline = Clock::now() + resultDeadline;
    while (Clock::now() < deadline) {
      // Chromium writes the console to stderr, Firefox to stdout; the other
      // stream is read too, so that it never fills.
      auto line = chromium ? process_->errorLine(100ms) : process_->outputLine(100ms);
      if (!chromium) {
        while (process_->errorLine(0ms)) {
        }
      }
      if (!line) {
        if (process_->waitForExit(0ms)) return std::unexpected(browser_ + " ended before the extension reported");
        continue;
      }
      if (const auto failed = line->find(failedMark); failed != std::string::npos) {
        return std::unexpected(browser_ + "'s extension failed: " + line->substr(failed + failedMark.size()));
      }
      const auto found = line->find(resultMark);
      if (found == std::string::npos) continue;
      // "NAME=T1,T2,... NAME=..." up to the end of the line or a quote
      // (Chromium adds where the line came from).
      std::istringstream words(line->substr(found + resultMark.size()));
      std::map<std::string, std::vector<double>> times;
      for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        if (equals == std::string::npos) break;
        std::istringstream values(word.substr(equals + 1));
        for (std::string value; std::getline(values, value, ',');) {
          times[word.substr(0, equals)].push_back(std::strtod(value.c_str(), nullptr));
        }
      }
      std::vector<std::vector<double>> result;
      for (const Host& host : hosts_) result.push_back(times[host.name]);
      return result;
    }
    return std::unexpected(browser_ + "'s extension did not report within " + std::to_string(resultDeadline.count()) +
                           " s");
  }

 private:
  // The extension, and for each host a wrapper that starts the bridge with
  // the host's environment (a manifest cannot set it) and a manifest that
  // allows the extension.
  std::expected<void, std::string> writeExtension(bool chromium) {
    json names = json::array();
    for (const Host& host : hosts_) names.push_back(host.name);
    writeFile(extension_ + "/hosts.js", "const hostNames = " + names.dump() +
                                            ";\nconst rounds = " + std::to_string(rounds_) +
                                            ";\nconst logMark = " + json(logMark).dump() + ";\n");
    fs::copy_file(std::string(VELMORA_BENCH_EXTENSION_DIR) + "/background.js", extension_ + "/background.js");
    std::string extensionID;
    json manifest = {
        {"name", "Velmora bridge browser benchmark"}, {"version", "1.0"}, {"permissions", {"nativeMessaging"}}};
    if (chromium) {
      const std::string key = real_browser::pemBody(testing::readFile(VELMORA_CHROMIUM_TEST_KEY));
      extensionID = real_browser::extensionIDForKey(key);
      manifest["manifest_version"] = 3;
      manifest["key"] = key;
      // A service worker has one script: the hosts come in by importScripts.
      writeFile(extension_ + "/worker.js", "importScripts(\"hosts.js\", \"background.js\");\n");
      manifest["background"] = {{"service_worker", "worker.js"}};
    } else {
      extensionID = std::string(Branding::geckoAddonID);
      manifest["manifest_version"] = 2;
      manifest["browser_specific_settings"] = {{"gecko", {{"id", extensionID}}}};
      manifest["background"] = {{"scripts", {"hosts.js", "background.js"}}};
    }
    writeFile(extension_ + "/manifest.json", manifest.dump(2));
    if (!chromium) {
      if (auto packed = packForFirefox(extensionID); !packed) return packed;
    }

    const std::string manifests =
        chromium ? profile_ + "/NativeMessagingHosts" : home_ + "/.mozilla/native-messaging-hosts";
    fs::create_directories(manifests);
    for (const Host& host : hosts_) {
      const std::string wrapper = hostFolder_ + "/" + host.name;
      std::string script = "#!/bin/sh\n";
      for (const std::string& entry : host.environment) script += "export " + real_browser::shellQuoted(entry) + "\n";
      script += "exec " + real_browser::shellQuoted(VELMORA_CHECKING_BRIDGE_PATH) + " \"$@\" 2>/dev/null\n";
      writeFile(wrapper, script);
      fs::permissions(wrapper, fs::perms::owner_all);
      const std::vector<std::string_view> allowed = {extensionID};
      const auto made = HostManifest::make(host.name, wrapper, allowed,
                                           chromium ? HostManifest::Family::chromium : HostManifest::Family::gecko);
      if (!made) return std::unexpected(made.error());
      const auto written =
          ManifestFile::write(manifests + "/" + HostManifest::fileName(host.name), HostManifest::text(*made));
      if (!written) return std::unexpected(written.error().description());
    }
    return {};
  }

  // Firefox loads an unsigned extension from the profile at start only when
  // packed there under its add-on id.
  std::expected<void, std::string> packForFirefox(const std::string& addonID) {
    fs::create_directories(profile_ + "/extensions");
    ChildProcess::Options options;
    options.arguments = {"-q",
                         "-j",
                         "-X",
                         profile_ + "/extensions/" + addonID + ".xpi",
                         extension_ + "/manifest.json",
                         extension_ + "/hosts.js",
                         extension_ + "/background.js"};
    const auto zipped = testing::runToEnd("/usr/bin/zip", options, 30s);
    if (zipped.status != testing::ExitStatus::exited(0)) {
      return std::unexpected("zip (Debian's zip package): " + zipped.error);
    }
    return {};
  }

  std::string browser_;
  const std::vector<Host>& hosts_;
  int rounds_;
  std::vector<pid_t> keep_;
  testing::TempDirectory run_;
  std::string home_ = run_.path() + "/home";
  std::string temporary_ = run_.path() + "/tmp";
  std::string profile_ = run_.path() + "/profile";
  std::string extension_ = run_.path() + "/extension";
  std::string hostFolder_ = run_.path() + "/hosts";
  std::optional<ChildProcess> process_;
};

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using namespace velmora::bench;
  int rounds = 30;
  std::size_t largeMB = 150;
  std::vector<std::string> browsers;
  const bool understood = readOptions(argc, argv,
                                      {{"--rounds",
                                        [&](std::string_view value) {
                                          rounds = atLeast(value, 1);
                                          return true;
                                        }},
                                       {"--large-mb",
                                        [&](std::string_view value) {
                                          largeMB = static_cast<std::size_t>(atLeast(value, 1));
                                          return true;
                                        }},
                                       {"--browser", [&](std::string_view value) {
                                          if (value != "chromium" && value != "firefox") return false;
                                          browsers.emplace_back(value);
                                          return true;
                                        }}});
  if (!understood) {
    std::fprintf(stderr, "usage: browser_coldstart [--rounds N] [--large-mb MB] [--browser chromium|firefox]...\n");
    return 2;
  }
  if (browsers.empty()) browsers = {"chromium", "firefox"};
  // Browsers' helpers that detach become this process's children when the
  // browser ends, and are stopped and reaped by their pid.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "browser_coldstart: cannot become the subreaper of the browsers' helpers\n");
    return 2;
  }

  const std::size_t bytes = largeMB * 1'000'000;
  SignedApp unsealed(VELMORA_STUB_APP_PATH, bytes);
  SignedApp sealed(VELMORA_STUB_APP_PATH, bytes, &unsealed.authority());
  const std::string size = std::to_string(largeMB) + " MB";
  std::vector<Host> hosts = {
      {"check off", "com.velmora.bench_off", {"VELMORA_SOCKET_PATH=" + sealed.socketPath()}},
      {size + ", unsealed",
       "com.velmora.bench_unsealed",
       {"VELMORA_TEAM_ID=" + unsealed.teamID(), "VELMORA_NO_LAUNCH=1"}},
  };
  if (::geteuid() == 0) {
    sealed.seal();
    hosts.push_back(
        {size + ", sealed", "com.velmora.bench_sealed", {"VELMORA_TEAM_ID=" + sealed.teamID(), "VELMORA_NO_LAUNCH=1"}});
  } else {
    std::printf("not root: no sealed row (only root's seals are honoured)\n");
  }

  std::vector<std::string> names;
  std::vector<double> ratios;
  for (const std::string& browser : browsers) {
    const auto measured = BrowserRun(browser, hosts, rounds, {unsealed.stubPid(), sealed.stubPid()}).measure();
    if (!measured) {
      std::fprintf(stderr, "browser_coldstart: %s\n", measured.error().c_str());
      return 2;
    }
    const auto& times = *measured;
    std::printf("%s, %d rounds, ms per sendNativeMessage (min / p50 / p90)\n", browser.c_str(), rounds);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (times[i].empty()) {
        std::fprintf(stderr, "browser_coldstart: %s measured nothing for %s\n", browser.c_str(), hosts[i].name.c_str());
        return 2;
      }
      const Spread spread = spreadOf(times[i]);
      std::printf("  %-24s %7.1f / %7.1f / %7.1f\n", hosts[i].row.c_str(), spread.min, spread.p50, spread.p90);
    }
    if (hosts.size() == 3) {
      const double ratio = spreadOf(times[2]).p50 / spreadOf(times[0]).p50;
      std::printf("  sealed p50 / check off p50: %.2f\n", ratio);
      names.push_back(browser + ": " + size + " sealed, p50 x check off (<= 1.1)");
      ratios.push_back(ratio);
    }
  }
  std::vector<FigureTarget> targets;
  for (std::size_t i = 0; i < names.size(); ++i) targets.push_back({names[i].c_str(), ratios[i], 1.1, false});
  return printFigureTargets(targets) == 0 ? 0 : 1;
}
