// A real headless Firefox ESR, run as the Flatpak app org.mozilla.firefox,
// starts velmora-bridge outside its sandbox through the manifest and script
// velmora-bridge-install --user --browser flatpak:org.mozilla.firefox
// writes into its app folder. The repository comes from
// scripts/flatpak-repo.sh ($VELMORA_FLATPAK_REPO; without it the test is
// skipped); each test installs it into a Flatpak installation of its own,
// with a session bus of its own that starts Flatpak's session helper, and
// removes everything again.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/socket/Branding.h"
#include "VelmoraWire/testing/CheckedApp.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/TempDirectory.h"
#include "tests/e2e/RealBrowser.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace real_browser = testing::real_browser;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::ExitStatus;
using testing::readFile;
using testing::writeFile;
using Clock = std::chrono::steady_clock;

constexpr auto reportDeadline = 60s;
constexpr auto stopDeadline = 10s;
constexpr auto toolPatience = 30s;
// A bridge must be gone this soon after the extension disconnects or the
// browser is killed.
constexpr auto bridgeGoneWithin = 1s;

constexpr std::string_view appID = "org.mozilla.firefox";
constexpr std::string_view chromiumID = "org.chromium.Chromium";
constexpr std::string_view mainMark = "velmora-e2e-main:";
const std::string bridgeLogPrefix = "[velmora-bridge] ";

std::string pidNamespace(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", error).string();
}

class FlatpakHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* chosen = std::getenv("VELMORA_FLATPAK_REPO");
    if (chosen == nullptr || *chosen == '\0') GTEST_SKIP() << "VELMORA_FLATPAK_REPO names no repository";
    repository = chosen;
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const std::string& directory : {home, runtimeDirectory, temporary, profile + "/extensions"}) {
      fs::create_directories(directory);
    }
    fs::permissions(runtimeDirectory, fs::perms::owner_all);
  }

  // The bus, with what the bridge reads from its environment (by default
  // the stub's socket), and the apps installed.
  void prepare(std::vector<std::string> bridgeEnvironment = {}) {
    if (bridgeEnvironment.empty()) bridgeEnvironment = {"VELMORA_SOCKET_PATH=" + socketPath, "VELMORA_NO_LAUNCH=1"};
    ASSERT_NO_FATAL_FAILURE(startBus(std::move(bridgeEnvironment)));
    ASSERT_NO_FATAL_FAILURE(installApps());
  }

  void TearDown() override {
    if (browser) real_browser::stop(*browser, stopDeadline);
    EXPECT_TRUE(real_browser::stopMarkedRun(stopDeadline, marker, stub)) << "processes left behind";
  }

  // What every program here runs with: the private home, runtime folder,
  // installation and bus, and the mark that finds what they leave.
  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    std::vector<std::string> entries = real_browser::browserEnvironment(home, temporary, {});
    std::erase_if(entries, [](const std::string& entry) { return entry.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
    entries.insert(entries.end(), {"XDG_RUNTIME_DIR=" + runtimeDirectory, "FLATPAK_USER_DIR=" + installation,
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=" + busSocket, marker});
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  }

  // The bus starts Flatpak's session helper when the sandbox asks for it;
  // the bridge inherits the helper's environment, so the bus carries what
  // the bridge needs.
  void startBus(std::vector<std::string> bridgeEnvironment) {
    ChildProcess::Options options;
    options.arguments = {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + busSocket,
                         "--print-address=1"};
    options.environment = environment(std::move(bridgeEnvironment));
    auto started = ChildProcess::start("/usr/bin/dbus-daemon", options);
    ASSERT_TRUE(started.has_value()) << started.error();
    bus.emplace(std::move(*started));
    const auto address = bus->outputLine(10s);
    ASSERT_TRUE(address.has_value()) << "dbus-daemon printed no address";
  }

  testing::Ran flatpak(std::vector<std::string> arguments) const {
    ChildProcess::Options options;
    options.arguments = std::move(arguments);
    options.environment = environment();
    return testing::runToEnd("/usr/bin/flatpak", options, toolPatience);
  }

  void installApps() {
    const auto added = flatpak({"--user", "remote-add", "--no-gpg-verify", "velmora-test", "file://" + repository});
    ASSERT_EQ(added.status, ExitStatus::exited(0)) << added.output << added.error;
    const auto installed = flatpak(
        {"--user", "install", "-y", "--noninteractive", "velmora-test", std::string(appID), std::string(chromiumID)});
    ASSERT_EQ(installed.status, ExitStatus::exited(0)) << installed.output << installed.error;
  }

  testing::Ran installer(std::vector<std::string> arguments) const {
    ChildProcess::Options options;
    options.arguments = std::move(arguments);
    options.environment = environment();
    return testing::runToEnd(VELMORA_BRIDGE_INSTALL_PATH, options, toolPatience);
  }

  // The bridge as the manifests name it: a script on the host that keeps
  // its log in a file, since Firefox keeps a host's stderr to itself.
  void installFor(std::string_view id, std::vector<std::string> extra = {},
                  const std::string& bridgeProgram = VELMORA_BRIDGE_PATH) {
    // It also notes, for each bridge, its pid namespace and its parent.
    writeFile(bridgeWrapper, "#!/bin/sh\necho \"$(readlink /proc/$$/ns/pid) $(cat /proc/$PPID/comm)\" >>" +
                                 real_browser::shellQuoted(bridgeStarts) + "\nexec " +
                                 real_browser::shellQuoted(bridgeProgram) + " \"$@\" 2>>" +
                                 real_browser::shellQuoted(bridgeLog) + "\n");
    fs::permissions(bridgeWrapper, fs::perms::owner_all);
    std::vector<std::string> arguments = {"--user", "--browser", "flatpak:" + std::string(id), "--bridge",
                                          bridgeWrapper};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const auto installed = installer(arguments);
    ASSERT_EQ(installed.status, ExitStatus::exited(0)) << installed.output << installed.error;
    ASSERT_TRUE(
        installed.output.starts_with("wrote " + home + "/.var/app/" + std::string(id) + "/velmora-bridge-flatpak\n"))
        << installed.output;
  }

  void allow(std::string_view id) const {
    const auto allowed = flatpak({"--user", "override", "--talk-name=org.freedesktop.Flatpak", std::string(id)});
    ASSERT_EQ(allowed.status, ExitStatus::exited(0)) << allowed.error;
  }

  // Each of the `count` bridges ran on the host, started by Flatpak's
  // session helper (the kernel keeps 15 characters of a command's name).
  void expectBridgesOnTheHost(std::size_t count) const {
    std::istringstream starts(readFile(bridgeStarts));
    const std::string expected = pidNamespace(::getpid()) + " flatpak-session";
    std::size_t seen = 0;
    for (std::string line; std::getline(starts, line); ++seen) EXPECT_EQ(line, expected);
    EXPECT_EQ(seen, count);
  }

  void startStub() {
    auto started = real_browser::startStub(VELMORA_STUB_APP_PATH, socketPath);
    ASSERT_TRUE(started.has_value()) << started.error();
    stub.emplace(std::move(*started));
  }

  // The test extension, packed into the profile, which lies inside the app
  // folder: the sandbox sees nothing else of the home.
  void addExtension(std::string_view role = "main") {
    const auto packed =
        real_browser::packFirefoxExtension(VELMORA_FIREFOX_EXTENSION_DIR, run.path() + "/extension",
                                           profile + "/extensions/" + std::string(Branding::geckoAddonID) + ".xpi",
                                           Branding::hostID, Branding::geckoAddonID, role, mainMark, "flatpak");
    ASSERT_TRUE(packed.has_value()) << packed.error();
    real_browser::writeFirefoxPreferences(profile);
  }

  // Chromium with the data folder the app's user would have: headless, it
  // reads the app's config/ only then.
  void startChromium(const std::string& extension) {
    ChildProcess::Options options;
    options.arguments = {"run", "--command=/app/lib/chromium/chromium", std::string(chromiumID)};
    for (std::string& argument :
         real_browser::headlessChromiumArguments(chromiumFolder + "/config/chromium", extension)) {
      options.arguments.push_back(std::move(argument));
    }
    options.environment = environment();
    options.output = ChildProcess::Stream::null;
    auto started = ChildProcess::start("/usr/bin/flatpak", options);
    ASSERT_TRUE(started.has_value()) << started.error();
    browser.emplace(std::move(*started));
  }

  void startFirefox() {
    ChildProcess::Options options;
    options.arguments = {"run",
                         "--command=/app/lib/firefox-esr/firefox-esr",
                         std::string(appID),
                         "--headless",
                         "--no-remote",
                         "--profile",
                         profile,
                         "about:blank"};
    options.environment = environment({"MOZ_HEADLESS=1"});
    auto started = ChildProcess::start("/usr/bin/flatpak", options);
    ASSERT_TRUE(started.has_value()) << started.error();
    browser.emplace(std::move(*started));
  }

  void drain() {
    while (browser->output() >= 0) {
      auto line = browser->outputLine(1ms);
      if (!line) break;
      browserLog.push_back(std::move(*line));
    }
    while (auto line = browser->errorLine(1ms)) browserLog.push_back(std::move(*line));
    while (stub) {
      auto line = stub->errorLine(1ms);
      if (!line) break;
      if (auto found = real_browser::reportIn(*line)) report = std::move(*found);
      stubLog.push_back(std::move(*line));
    }
  }

  bool browserSaid(std::string_view text) const {
    return std::ranges::any_of(browserLog,
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  std::string excerpt() const {
    std::string text = "Firefox's lines:\n";
    for (const std::string& line : browserLog) {
      if (line.find("velmora") != std::string::npos || line.find("ative") != std::string::npos ||
          line.find("ortal") != std::string::npos || line.find("lint") != std::string::npos) {
        text += "  " + line.substr(0, 300) + "\n";
      }
    }
    return text + "velmora-bridge's log:\n" + readFile(bridgeLog);
  }

  // Waits until the extension logs `text` behind `mark` (or fails).
  std::expected<void, std::string> awaitExtension(std::string_view text, std::string_view mark = mainMark) {
    const auto deadline = Clock::now() + reportDeadline;
    while (Clock::now() < deadline) {
      drain();
      if (browserSaid(std::string(mark) + " " + std::string(text))) return {};
      if (text != "failed:" && browserSaid(std::string(mark) + " failed:"))
        return std::unexpected("the extension failed.\n" + excerpt());
      if (browser->waitForExit(0ms)) return std::unexpected("the browser ended.\n" + excerpt());
      std::this_thread::sleep_for(5ms);
    }
    return std::unexpected("the extension did not say \"" + std::string(text) + "\" in time.\n" + excerpt());
  }

  std::vector<pid_t> runningBridges() const {
    return real_browser::processesWithEnvironment(marker, Branding::bridgeExecutableName);
  }

  // How long the bridges took to go after `since`, or nothing when one was
  // still running a second after it.
  std::optional<std::chrono::milliseconds> bridgesGone(Clock::time_point since) const {
    while (!runningBridges().empty()) {
      if (Clock::now() >= since + bridgeGoneWithin) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  }

  velmora::testing::TempDirectory run;
  std::string repository;
  std::string home = run.path() + "/home";
  std::string appFolder = home + "/.var/app/" + std::string(appID);
  std::string profile = appFolder + "/.mozilla/firefox/e2e";
  std::string chromiumFolder = home + "/.var/app/" + std::string(chromiumID);
  std::string runtimeDirectory = run.path() + "/run";
  std::string temporary = run.path() + "/tmp";
  std::string installation = run.path() + "/flatpak";
  std::string busSocket = run.path() + "/bus";
  std::string socketPath = run.path() + "/vm.sock";
  std::string bridgeWrapper = run.path() + "/run-bridge";
  std::string bridgeLog = run.path() + "/bridge.log";
  std::string bridgeStarts = run.path() + "/bridge-starts";
  std::string marker = "VELMORA_E2E_FLATPAK_RUN=" + run.path();

  std::optional<ChildProcess> bus;
  std::optional<ChildProcess> stub;
  std::optional<ChildProcess> browser;
  std::vector<std::string> browserLog;
  std::vector<std::string> stubLog;
  std::optional<json> report;
};

TEST_F(FlatpakHostTest, FirefoxInItsSandboxReachesTheStubThroughABridgeOnTheHost) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(startStub());
  ASSERT_NO_FATAL_FAILURE(installFor(appID));
  ASSERT_NO_FATAL_FAILURE(allow(appID));
  const auto diagnosed = installer({"--diagnose", "--browser", "flatpak:" + std::string(appID)});
  EXPECT_EQ(diagnosed.status, ExitStatus::exited(0)) << diagnosed.output;
  ASSERT_NO_FATAL_FAILURE(addExtension());

  const auto started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(startFirefox());
  const auto done = awaitExtension("disconnecting");
  ASSERT_TRUE(done.has_value()) << done.error();
  const auto disconnected = Clock::now();
  std::cout << "[ flatpak ] the extension was done after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(disconnected - started).count() << " ms\n";
  const auto gone = bridgesGone(disconnected);
  ASSERT_TRUE(gone.has_value()) << "a bridge was still running 1 s after the extension disconnected";
  std::cout << "[ flatpak ] every bridge was gone " << gone->count() << " ms after the extension disconnected\n";
  drain();

  ASSERT_NO_FATAL_FAILURE(expectBridgesOnTheHost(3));

  ASSERT_TRUE(report.has_value()) << excerpt();
  const json& found = (*report)["body"];
  SCOPED_TRACE(found.dump().substr(0, 2000));
  EXPECT_EQ(found["welcome"]["kind"], "session.welcome");
  EXPECT_EQ(found["push"]["kind"], "config.push");
  EXPECT_EQ(found["pings"], (json{{"count", 300}, {"inOrder", true}}));
  EXPECT_EQ(found["sendNativeMessage"], (json::array({{{"kind", "session.welcome"}, {"re", "ext-s1"}},
                                                      {{"kind", "session.welcome"}, {"re", "ext-s2"}}})));
  // One bridge per sendNativeMessage and one for the port, each named after
  // the add-on although the manifest path it was given is the sandbox's.
  const std::string log = readFile(bridgeLog);
  EXPECT_EQ(real_browser::occurrences(log, bridgeLogPrefix + "started (caller: " + std::string(Branding::geckoAddonID) +
                                               ", socket: " + socketPath + ", app check: off (override))\n"),
            3u)
      << log;
  EXPECT_EQ(real_browser::occurrences(log, bridgeLogPrefix + "exiting: endOfInput\n"), 3u) << log;

  // The check runs the script inside the sandbox, as the browser does.
  std::ofstream(bridgeLog, std::ios::trunc).close();
  const auto checked = installer({"--check", "--browser", "flatpak:" + std::string(appID)});
  EXPECT_EQ(checked.status, ExitStatus::exited(0)) << checked.output << checked.error;
  EXPECT_NE(checked.output.find("welcome: Velmora answered through " + appFolder + "/velmora-bridge-flatpak"),
            std::string::npos)
      << checked.output;
}

TEST_F(FlatpakHostTest, WithoutThePermissionNoBridgeStartsAndTheDoctorSaysWhatIsMissing) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(startStub());
  ASSERT_NO_FATAL_FAILURE(installFor(appID));
  const auto diagnosed = installer({"--diagnose", "--browser", "flatpak:" + std::string(appID)});
  EXPECT_EQ(diagnosed.status, ExitStatus::exited(1)) << diagnosed.output;
  EXPECT_NE(diagnosed.output.find("  permission: org.mozilla.firefox may not talk to org.freedesktop.Flatpak: allow "
                                  "it with \"flatpak override --user --talk-name=org.freedesktop.Flatpak "
                                  "org.mozilla.firefox\""),
            std::string::npos)
      << diagnosed.output;
  ASSERT_NO_FATAL_FAILURE(addExtension());
  ASSERT_NO_FATAL_FAILURE(startFirefox());
  // The extension hears of a host that exited.
  const auto done = awaitExtension("failed:");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(readFile(bridgeStarts), "");
  EXPECT_EQ(readFile(bridgeLog), "");
  EXPECT_TRUE(browserSaid("org.freedesktop.DBus.Error.ServiceUnknown")) << excerpt();
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Chromium, with our extension loaded unpacked from inside its app folder:
// its hello and the configuration push through a bridge on the host, which
// ends once the extension disconnects.
TEST_F(FlatpakHostTest, ChromiumInItsSandboxReachesTheStubThroughABridgeOnTheHost) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(startStub());
  const std::string extension = chromiumFolder + "/e2e-extension";
  const std::string extensionID =
      real_browser::writeChromiumExtension(VELMORA_CHROMIUM_EXTENSION_DIR, extension, Branding::hostID);
  ASSERT_NO_FATAL_FAILURE(installFor(chromiumID, {"--extension-id", extensionID}));
  ASSERT_NO_FATAL_FAILURE(allow(chromiumID));

  const auto started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(startChromium(extension));
  const auto done = awaitExtension("report answered; disconnecting", "velmora-e2e:");
  ASSERT_TRUE(done.has_value()) << done.error();
  const auto disconnected = Clock::now();
  std::cout << "[ flatpak ] Chromium's extension was done after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(disconnected - started).count() << " ms\n";
  const auto gone = bridgesGone(disconnected);
  ASSERT_TRUE(gone.has_value()) << "a bridge was still running 1 s after the extension disconnected";
  drain();
  ASSERT_NO_FATAL_FAILURE(expectBridgesOnTheHost(1));

  ASSERT_TRUE(report.has_value()) << excerpt();
  const json& received = (*report)["body"]["received"];
  ASSERT_TRUE(received.is_array() && received.size() == 2) << report->dump();
  EXPECT_EQ(received[0]["kind"], "session.welcome");
  EXPECT_EQ(received[1]["kind"], "config.push");
  const std::string log = readFile(bridgeLog);
  EXPECT_EQ(real_browser::occurrences(log, bridgeLogPrefix + "started (caller: chrome-extension://" + extensionID +
                                               "/, socket: " + socketPath + ", app check: off (override))\n"),
            1u)
      << log;
  EXPECT_EQ(real_browser::occurrences(log, bridgeLogPrefix + "exiting: endOfInput\n"), 1u) << log;
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Killed, the browser takes its bridge with it: the pipes it handed over
// close, and the bridge on the host ends within a second.
TEST_F(FlatpakHostTest, ABridgeEndsWithinASecondOfItsBrowserBeingKilled) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(startStub());
  ASSERT_NO_FATAL_FAILURE(installFor(appID));
  ASSERT_NO_FATAL_FAILURE(allow(appID));
  ASSERT_NO_FATAL_FAILURE(addExtension("holder"));
  ASSERT_NO_FATAL_FAILURE(startFirefox());
  const auto holding = awaitExtension("holding after config.push");
  ASSERT_TRUE(holding.has_value()) << holding.error();
  ASSERT_EQ(runningBridges().size(), 1u) << excerpt();

  // The browser itself, not "flatpak run", which only started its sandbox.
  const std::vector<pid_t> firefoxes = real_browser::processesWithEnvironment(marker, "firefox-esr");
  ASSERT_EQ(firefoxes.size(), 1u);
  ASSERT_EQ(::kill(firefoxes[0], SIGKILL), 0);
  const auto killed = Clock::now();
  const auto gone = bridgesGone(killed);
  ASSERT_TRUE(gone.has_value()) << "the bridge was still running 1 s after its browser was killed";
  const std::string log = readFile(bridgeLog);
  const auto exiting = log.find(bridgeLogPrefix + "exiting: ");
  ASSERT_NE(exiting, std::string::npos) << log;
  std::cout << "[ flatpak ] the bridge was gone " << gone->count() << " ms after its browser was killed ("
            << log.substr(exiting + bridgeLogPrefix.size(), log.find('\n', exiting) - exiting - bridgeLogPrefix.size())
            << ")\n";
  ASSERT_NO_FATAL_FAILURE(expectBridgesOnTheHost(1));
}

// With the application check on (the build that trusts the test trust
// store, a signed copy of the stub on its team's socket), the check through
// the app's sandbox hears the welcome.
TEST_F(FlatpakHostTest, TheApplicationCheckHoldsThroughTheFlatpakRoute) {
  velmora::testing::CheckedApp app;
  const std::vector<std::string> team = {"VELMORA_TEAM_ID=" + app.teamID(), "VELMORA_NO_LAUNCH=1"};
  ASSERT_NO_FATAL_FAILURE(prepare(team));
  auto signedStub = app.startStub(VELMORA_STUB_APP_PATH, run.path() + "/velmora-stub-app", &app.signer().leaf);
  ASSERT_TRUE(signedStub.has_value()) << signedStub.error();
  stub.emplace(std::move(*signedStub));
  ASSERT_NO_FATAL_FAILURE(installFor(appID, {}, VELMORA_CHECKING_BRIDGE_PATH));
  ASSERT_NO_FATAL_FAILURE(allow(appID));

  ChildProcess::Options options;
  options.arguments = {"--check", "--browser", "flatpak:" + std::string(appID)};
  options.environment = environment(team);
  const auto checked = testing::runToEnd(VELMORA_BRIDGE_INSTALL_PATH, options, toolPatience);
  EXPECT_EQ(checked.status, ExitStatus::exited(0)) << checked.output << checked.error;
  EXPECT_NE(checked.output.find("welcome: Velmora answered through " + appFolder + "/velmora-bridge-flatpak"),
            std::string::npos)
      << checked.output;
  const std::string log = readFile(bridgeLog);
  EXPECT_NE(log.find("socket: " + app.socketPath() + ", app check: on)"), std::string::npos) << log;
  EXPECT_NE(log.find(bridgeLogPrefix + "connected to app\n"), std::string::npos) << log;
  ASSERT_NO_FATAL_FAILURE(expectBridgesOnTheHost(1));
}

}  // namespace
}  // namespace velmora
