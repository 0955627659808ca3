// A real headless Firefox ESR starts velmora-bridge for a test extension of
// our own, which talks to velmora-stub-app through it: a hello, the
// configuration push, an offer of about 900 KB of text in many scripts each
// way, 300 pings at once, and one exchange per bridge with
// sendNativeMessage. It sends what it found to the stub, whose log the test
// reads. A second extension, whose add-on id no manifest allows, must get no
// host. The manifest comes from velmora-bridge-install --user --browser
// firefox; with VELMORA_E2E_SYSTEM_MANIFESTS=1 the test writes none and
// relies on the system manifest an installed package put in place.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/Branding.h"
#include "native-messaging/BrowserTable.h"
#include "native-messaging/HostManifest.h"
#include "native-messaging/ManifestFile.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/TempDirectory.h"
#include "tests/e2e/RealBrowser.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace real_browser = testing::real_browser;
using real_browser::stubIncoming;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::ExitStatus;
using testing::readFile;
using testing::writeFile;
using Clock = std::chrono::steady_clock;

// One run takes about 5 s on an idle machine and up to 20 s on a busy one;
// each wait is bounded well inside CTest's own limit.
constexpr auto reportDeadline = 90s;
constexpr auto stopDeadline = 10s;
constexpr auto toolPatience = 30s;
// Firefox closes the host's input when the extension disconnects and stops
// the host itself 3 s later: the bridge must be gone before that.
constexpr auto firefoxKillsHostAfter = 3s;

const std::string bridgeLogPrefix = "[velmora-bridge] ";
constexpr std::string_view mainMark = "velmora-e2e-main:";
constexpr std::string_view strangerMark = "velmora-e2e-stranger:";
// An add-on id of the right form that no manifest of ours allows.
constexpr std::string_view strangerAddonID = "stranger@velmora.test";

// About 900 KB of UTF-8 in several scripts, with characters JSON escapes
// and one outside the Basic Multilingual Plane (a surrogate pair in
// JavaScript).
std::string bigText() {
  const std::string piece =
      "Grüße aus Zürich · Привет · 漢字かな · عربى · 😀 \"quoted\"\n"
      "tab\there, back\\slash, € and ½ — ";
  std::string text;
  while (text.size() + piece.size() <= 900 * 1000) text += piece;
  return text;
}

// The envelope the extension's offer is: its size as Firefox writes it.
json offerEnvelope(const std::string& title) {
  return {{"v", 1},
          {"id", "ext-2"},
          {"kind", "grab.offer"},
          {"body", {{"url", "https://example.com/a.zip"}, {"title", title}}}};
}

bool systemManifestsOnly() {
  const char* value = std::getenv("VELMORA_E2E_SYSTEM_MANIFESTS");
  return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::string> findFirefox() {
  return real_browser::findBrowser("VELMORA_FIREFOX", {}, {"firefox-esr", "firefox"});
}

class FirefoxHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Firefox's helpers that detach from it become children of this
    // process when it ends, and are stopped and reaped by their pid.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const std::string& directory : {home, temporary, profile + "/extensions", extensions, hostDirectory}) {
      fs::create_directories(directory);
    }
  }

  void TearDown() override {
    stopFirefox();
    // Firefox's crash helper re-parents itself to pid 1: what is left is
    // found by the mark in its environment.
    EXPECT_TRUE(real_browser::stopMarkedRun(stopDeadline, marker, stub)) << "processes left behind";
  }

  void startStub(const std::string& title) {
    const std::string config = run.path() + "/config.json";
    writeFile(config, json{{"motd", title}}.dump());
    auto started = real_browser::startStub(VELMORA_STUB_APP_PATH, socketPath, {"--config", config});
    ASSERT_TRUE(started.has_value()) << started.error();
    stub.emplace(std::move(*started));
  }

  // One copy of the extension under `addonID`, packed where Firefox loads
  // it from at start without asking.
  void addExtension(std::string_view addonID, std::string_view role, std::string_view mark, const std::string& title) {
    const auto packed = real_browser::packFirefoxExtension(
        VELMORA_FIREFOX_EXTENSION_DIR, extensions + "/" + std::string(role),
        profile + "/extensions/" + std::string(addonID) + ".xpi", Branding::hostID, addonID, role, mark, title);
    ASSERT_TRUE(packed.has_value()) << packed.error();
  }

  std::string userManifest() const {
    const BrowserTable::Homes homes{home, home + "/.config", home + "/.config"};
    return BrowserTable::userManifestDirectory(*BrowserTable::find("firefox"), homes) + "/" +
           HostManifest::fileName(Branding::hostID);
  }

  // The per-user manifest, written as a user writes it. It names a script
  // that starts the bridge with its log in a file: Firefox keeps a host's
  // stderr to itself.
  void installForUser() {
    const std::string wrapper = hostDirectory + "/run-bridge";
    writeFile(wrapper, "#!/bin/sh\nexec " + real_browser::shellQuoted(VELMORA_BRIDGE_PATH) + " \"$@\" 2>>" +
                           real_browser::shellQuoted(bridgeLog) + "\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    ChildProcess::Options options;
    options.arguments = {"--user", "--browser", "firefox", "--bridge", wrapper};
    options.environment = {"HOME=" + home, "PATH=/usr/bin:/bin"};
    const auto installed = testing::runToEnd(VELMORA_BRIDGE_INSTALL_PATH, options, toolPatience);
    ASSERT_EQ(installed.status, ExitStatus::exited(0)) << installed.output << installed.error;
    ASSERT_TRUE(installed.output.starts_with("wrote " + userManifest() + "\n")) << installed.output;
  }

  // What the installed package put in place: the system manifest, no
  // per-user one.
  void expectSystemManifest() {
    ASSERT_FALSE(fs::exists(fs::symlink_status(userManifest()))) << userManifest();
    const std::string path = std::string(BrowserTable::find("firefox")->systemManifestDirectory) + "/" +
                             HostManifest::fileName(Branding::hostID);
    const auto manifest = ManifestFile::read(path);
    ASSERT_TRUE(manifest.has_value() && manifest->has_value()) << path << " is missing or unreadable";
    const std::vector<std::string_view> ours = {Branding::geckoAddonID};
    EXPECT_EQ(HostManifest::problems(**manifest, Branding::hostID, ours, HostManifest::Family::gecko),
              std::vector<std::string>());
    EXPECT_EQ(ManifestFile::programProblem(HostManifest::programPath(**manifest)), std::nullopt);
  }

  std::expected<ChildProcess, std::string> startFirefox(const std::string& program) {
    ChildProcess::Options options;
    options.arguments = {"--headless", "--no-remote", "--profile", profile, "about:blank"};
    // The bridge inherits Firefox's environment: it talks to the stub, and
    // carries the mark that finds it.
    options.environment = real_browser::browserEnvironment(
        home, temporary, {"MOZ_HEADLESS=1", marker, "VELMORA_SOCKET_PATH=" + socketPath, "VELMORA_NO_LAUNCH=1"});
    return ChildProcess::start(program, options);
  }

  // Takes what Firefox and the stub wrote so far, so neither blocks on a
  // full pipe.
  void drain() {
    while (auto line = firefox->outputLine(1ms)) firefoxLog.push_back(std::move(*line));
    while (auto line = firefox->errorLine(1ms)) firefoxLog.push_back(std::move(*line));
    while (auto line = stub->errorLine(1ms)) {
      if (auto found = real_browser::reportIn(*line)) report = std::move(*found);
      stubLog.push_back(std::move(*line));
    }
  }

  bool firefoxSaid(std::string_view mark, std::string_view text) const {
    const std::string wanted = std::string(mark) + " " + std::string(text);
    return std::ranges::any_of(firefoxLog,
                               [&](const std::string& line) { return line.find(wanted) != std::string::npos; });
  }

  std::string firefoxExcerpt() const {
    std::string excerpt;
    for (const std::string& line : firefoxLog) {
      if (line.find("velmora-e2e") != std::string::npos || line.find("ative") != std::string::npos ||
          line.find("xtension") != std::string::npos) {
        excerpt += "  " + line.substr(0, 300) + "\n";
      }
    }
    return excerpt.empty() ? "  (nothing about the extensions or native messaging)\n" : excerpt;
  }

  std::string whyNoEnd() const {
    std::string text = "Firefox's lines about the extensions and native messaging:\n" + firefoxExcerpt();
    const std::string bridgeText = readFile(bridgeLog);
    if (!systemManifestsOnly()) {
      text += bridgeText.empty() ? "Firefox never started the bridge.\n" : "velmora-bridge's log:\n" + bridgeText;
    }
    text += "The stub's last lines:\n";
    for (std::size_t i = stubLog.size() > 20 ? stubLog.size() - 20 : 0; i < stubLog.size(); ++i) {
      text += "  " + stubLog[i].substr(0, 300) + "\n";
    }
    return text;
  }

  // Waits until the main extension has disconnected after its report and
  // the stranger has heard both refusals.
  std::expected<void, std::string> awaitBothExtensions() {
    const auto deadline = Clock::now() + reportDeadline;
    while (Clock::now() < deadline) {
      drain();
      if (!sawBridge) sawBridge = !runningBridges().empty();
      if (report && firefoxSaid(mainMark, "disconnecting") && firefoxSaid(strangerMark, "sendNativeMessage refused:") &&
          firefoxSaid(strangerMark, "connectNative refused:")) {
        disconnected = Clock::now();
        return {};
      }
      if (firefoxSaid(mainMark, "failed:")) return std::unexpected("the extension failed.\n" + whyNoEnd());
      if (const auto ended = firefox->waitForExit(0ms)) {
        return std::unexpected("Firefox ended before the extensions were done.\n" + whyNoEnd());
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::unexpected("the extensions were not done within " + std::to_string(reportDeadline.count()) + " s.\n" +
                           whyNoEnd());
  }

  // The bridges Firefox started that are still running.
  std::vector<pid_t> runningBridges() const {
    return real_browser::processesWithEnvironment(marker, Branding::bridgeExecutableName);
  }

  // How long the bridges outlived the extension's disconnect, or nothing
  // when one was still running after Firefox would have stopped it.
  std::optional<std::chrono::milliseconds> bridgesGone() {
    const auto deadline = *disconnected + 2 * firefoxKillsHostAfter;
    while (!runningBridges().empty()) {
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *disconnected);
  }

  void stopFirefox() {
    if (firefox) real_browser::stop(*firefox, stopDeadline);
  }

  velmora::testing::TempDirectory run;
  std::string home = run.path() + "/home";
  std::string temporary = run.path() + "/tmp";
  std::string profile = run.path() + "/profile";
  std::string extensions = run.path() + "/extensions";
  std::string hostDirectory = run.path() + "/host";
  std::string socketPath = run.path() + "/vm.sock";
  std::string bridgeLog = run.path() + "/bridge.log";
  // In Firefox's environment and so in every process it starts.
  std::string marker = "VELMORA_E2E_FIREFOX_RUN=" + run.path();

  std::optional<ChildProcess> stub;
  std::optional<ChildProcess> firefox;
  std::vector<std::string> firefoxLog;
  std::vector<std::string> stubLog;
  std::optional<json> report;
  std::optional<Clock::time_point> disconnected;
  // Whether a running bridge was ever seen: the watch for their end sees them.
  bool sawBridge = false;
};

TEST_F(FirefoxHostTest, ExtensionTalksToTheStubThroughTheBridgeAndAStrangerGetsNoHost) {
  const auto program = findFirefox();
  ASSERT_TRUE(program.has_value()) << "Firefox is not installed: no executable at $VELMORA_FIREFOX, or firefox-esr "
                                      "or firefox on PATH. Install Debian's firefox-esr package (scripts/setup.sh "
                                      "does).";
  const std::string title = bigText();
  const std::string offer = offerEnvelope(title).dump();
  ASSERT_LT(offer.size(), static_cast<std::size_t>(Framing::maxMessageSize));

  ASSERT_NO_FATAL_FAILURE(startStub(title));
  ASSERT_NO_FATAL_FAILURE(addExtension(Branding::geckoAddonID, "main", mainMark, title));
  ASSERT_NO_FATAL_FAILURE(addExtension(strangerAddonID, "stranger", strangerMark, title));
  real_browser::writeFirefoxPreferences(profile);
  if (systemManifestsOnly()) {
    ASSERT_NO_FATAL_FAILURE(expectSystemManifest());
  } else {
    ASSERT_NO_FATAL_FAILURE(installForUser());
  }

  const auto started = Clock::now();
  auto browser = startFirefox(*program);
  ASSERT_TRUE(browser.has_value()) << "Firefox itself could not start: " << browser.error();
  firefox.emplace(std::move(*browser));
  const auto done = awaitBothExtensions();
  ASSERT_TRUE(done.has_value()) << done.error();
  std::cout << "[ firefox ] the extensions were done after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() << " ms\n";

  // The bridge ends by itself when Firefox closes its input, before
  // Firefox would stop it.
  EXPECT_TRUE(sawBridge) << "no running bridge was ever found by its mark";
  const auto gone = bridgesGone();
  ASSERT_TRUE(gone.has_value()) << "a bridge was still running " << (2 * firefoxKillsHostAfter).count()
                                << " s after the extension disconnected";
  std::cout << "[ firefox ] every bridge was gone " << gone->count() << " ms after the extension disconnected\n";
  EXPECT_LT(*gone, firefoxKillsHostAfter);

  // The stranger heard what a browser says of a host it does not know.
  for (std::string_view way : {"sendNativeMessage", "connectNative"}) {
    EXPECT_TRUE(firefoxSaid(strangerMark,
                            std::string(way) + " refused: No such native application " + std::string(Branding::hostID)))
        << way << "\n"
        << firefoxExcerpt();
  }

  const json& found = (*report)["body"];
  SCOPED_TRACE(found.dump().substr(0, 2000));
  EXPECT_EQ(found["welcome"]["kind"], "session.welcome");
  EXPECT_EQ(found["welcome"]["re"], "ext-1");
  EXPECT_TRUE(found["welcome"]["body"]["app"].is_object());
  // The configuration push carried the long text to the extension intact,
  // and the offer carried it to the stub: the stub logs its size.
  EXPECT_EQ(found["push"]["kind"], "config.push");
  EXPECT_EQ(found["push"]["rev"], 1);
  EXPECT_EQ(found["push"]["motdMatches"], true);
  EXPECT_GT(found["push"]["bytes"].get<std::size_t>(), title.size());
  EXPECT_EQ(found["offer"]["bytes"], offer.size());
  EXPECT_EQ(found["offer"]["verdict"], (json{{"kind", "grab.verdict"}, {"re", "ext-2"}}));
  const std::string offerSize = "[" + std::to_string(offer.size()) + " bytes]";
  EXPECT_TRUE(std::ranges::any_of(
      stubLog,
      [&](const std::string& line) { return line.starts_with(stubIncoming + "{") && line.ends_with(offerSize); }))
      << "the stub did not log an offer of " << offer.size() << " bytes";
  EXPECT_EQ(found["pings"], (json{{"count", 300}, {"inOrder", true}}));
  EXPECT_EQ(found["sendNativeMessage"], (json::array({{{"kind", "session.welcome"}, {"re", "ext-s1"}},
                                                      {{"kind", "session.welcome"}, {"re", "ext-s2"}}})));

  // One bridge for each sendNativeMessage and one for the port; none for
  // the stranger, whose hellos never reached the stub.
  std::string stubText;
  for (const std::string& line : stubLog) stubText += line + "\n";
  for (std::string_view id : {"ext-s1", "ext-s2", "ext-1"}) {
    EXPECT_EQ(real_browser::occurrences(stubText, R"("id":")" + std::string(id) + R"(","kind":"session.hello")"), 1u)
        << id;
  }
  EXPECT_EQ(real_browser::occurrences(stubText, R"("kind":"session.hello")"), 3u);
  if (!systemManifestsOnly()) {
    const std::string log = readFile(bridgeLog);
    EXPECT_EQ(
        real_browser::occurrences(log, bridgeLogPrefix + "started (caller: " + std::string(Branding::geckoAddonID) +
                                           ", socket: " + socketPath + ", app check: off (override))\n"),
        3u)
        << log;
    EXPECT_EQ(real_browser::occurrences(log, bridgeLogPrefix + "exiting: endOfInput\n"), 3u) << log;
    EXPECT_EQ(log.find(strangerAddonID), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace velmora
