// A real headless Chromium starts velmora-bridge for a test extension of our
// own, which says hello to velmora-stub-app through it and sends back what
// it received. The test reads that report in the stub's log, so it needs no
// remote control of the browser.
//
// With VELMORA_E2E_SYSTEM_MANIFESTS=1 (the package test sets it) Chromium
// finds the bridge installed on this machine through its system manifest,
// and the test writes no per-user manifest of its own.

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
#include <set>
#include <sstream>
#include <thread>

#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/socket/Branding.h"
#include "core/stub/StubApp.h"
#include "native-messaging/BrowserTable.h"
#include "native-messaging/HostManifest.h"
#include "native-messaging/ManifestFile.h"
#include "platform/system/SystemCall.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/TempDirectory.h"
#include "tests/e2e/RealBrowser.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::readFile;
using testing::writeFile;
namespace real_browser = testing::real_browser;
using real_browser::stubLogPrefix;
using Clock = std::chrono::steady_clock;

// One run takes 2 to 7 s on an idle machine; sanitizer builds and a busy
// machine are slower. Each wait is bounded well inside CTest's own limit.
constexpr auto reportDeadline = 60s;
constexpr auto bridgeExitDeadline = 10s;
constexpr auto stopDeadline = 10s;
constexpr auto disconnectGrace = 2s;

constexpr std::string_view extensionLogMark = "velmora-e2e:";
// What the extension logs when its port closes: before the report, the
// exchange cannot go on.
constexpr std::string_view extensionDisconnected = "velmora-e2e: disconnected";
constexpr std::string_view helloID = "ext-1";

bool usesSystemManifests() {
  const char* chosen = std::getenv("VELMORA_E2E_SYSTEM_MANIFESTS");
  return chosen != nullptr && std::string_view(chosen) == "1";
}

// Debian's chromium package installs the browser as /usr/lib/chromium/chromium
// behind a shell wrapper that adds flags of its own; the test runs the
// browser itself when it can. $VELMORA_CHROMIUM names another.
std::optional<std::string> findChromium() {
  return real_browser::findBrowser("VELMORA_CHROMIUM", {"/usr/lib/chromium/chromium"},
                                   {"chromium", "chromium-browser"});
}

class ChromiumHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chromium's crash handlers detach from it and from its process group;
    // as the subreaper this process becomes their parent when Chromium
    // ends, and stops and reaps them by their pid.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const std::string& directory :
         {home, temporary, profile + "/NativeMessagingHosts", extension, hostDirectory}) {
      fs::create_directories(directory);
    }
  }

  void TearDown() override {
    stopChromium();
    real_browser::stopLeftovers(stopDeadline, {stub ? stub->pid() : 0},
                                [this] { return real_browser::processesMentioning(run.path()); });
    if (allowedInSystemManifests) {
      // The system manifests as the package installed them.
      const auto restored = runInstalledInstaller({"--system"});
      EXPECT_EQ(restored.status, testing::ExitStatus::exited(0)) << restored.output << restored.error;
    }
    if (stub) {
      stub->signal(SIGTERM);
      stub->waitForExit(stopDeadline);
    }
    EXPECT_TRUE(real_browser::processesMentioning(run.path()).empty()) << "processes left behind";
  }

  void startStub() {
    auto started = real_browser::startStub(VELMORA_STUB_APP_PATH, socketPath);
    ASSERT_TRUE(started.has_value()) << started.error();
    stub.emplace(std::move(*started));
  }

  // The extension's files: our service worker, the host name it connects
  // to, and a manifest whose key fixes its identifier.
  std::string writeExtension() {
    return real_browser::writeChromiumExtension(VELMORA_CHROMIUM_EXTENSION_DIR, extension, Branding::hostID);
  }

  // A manifest cannot set the bridge's environment, so it names a script
  // that sets it and starts the bridge. The script is called velmora-bridge
  // like the program it stands for, which makes its manifest one of ours.
  void writeHost(const std::string& extensionID) {
    const std::string wrapper = hostDirectory + "/" + std::string(Branding::bridgeExecutableName);
    writeFile(wrapper,
              "#!/bin/sh\n"
              "export VELMORA_SOCKET_PATH=" +
                  real_browser::shellQuoted(socketPath) +
                  "\n"
                  "export VELMORA_NO_LAUNCH=1\n"
                  "exec " +
                  real_browser::shellQuoted(VELMORA_BRIDGE_PATH) + " \"$@\" 2>>" +
                  real_browser::shellQuoted(bridgeLog) + "\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    const std::vector<std::string_view> allowed = {extensionID};
    const auto manifest = HostManifest::make(Branding::hostID, wrapper, allowed);
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    // With --user-data-dir, Chromium reads per-user manifests from there.
    const auto written = ManifestFile::write(
        profile + "/NativeMessagingHosts/" + HostManifest::fileName(Branding::hostID), HostManifest::text(*manifest));
    ASSERT_TRUE(written.has_value()) << written.error().description();
  }

  testing::Ran runInstalledInstaller(std::vector<std::string> arguments) {
    ChildProcess::Options options;
    options.arguments = std::move(arguments);
    return testing::runToEnd(installer, options, stopDeadline);
  }

  // The system manifest installed on this machine names the bridge. It
  // allows only our extensions' identifiers, so the test's extension is
  // allowed there as a developer allows an unpacked build: with the
  // installed velmora-bridge-install --system --extension-id.
  void allowInSystemManifests(const std::string& extensionID) {
    for (std::string_view name : HostManifest::ourHostNames()) {
      ASSERT_FALSE(fs::exists(profile + "/NativeMessagingHosts/" + HostManifest::fileName(name)));
    }
    const std::vector<std::string> candidates = real_browser::onPath("velmora-bridge-install");
    const auto found = std::ranges::find_if(candidates, real_browser::isExecutable);
    ASSERT_TRUE(found != candidates.end()) << "velmora-bridge-install is not on PATH";
    installer = *found;
    const auto allowed = runInstalledInstaller({"--system", "--extension-id", extensionID});
    ASSERT_EQ(allowed.status, testing::ExitStatus::exited(0)) << allowed.output << allowed.error;
    allowedInSystemManifests = true;

    const std::string systemManifest = std::string(BrowserTable::find("chromium")->systemManifestDirectory) + "/" +
                                       HostManifest::fileName(Branding::hostID);
    const auto manifest = ManifestFile::read(systemManifest);
    ASSERT_TRUE(manifest.has_value() && manifest->has_value()) << systemManifest;
    const std::string bridge = HostManifest::programPath(**manifest);
    EXPECT_NE(bridge, VELMORA_BRIDGE_PATH) << "the system manifest names the build's bridge";
    EXPECT_EQ(ManifestFile::programProblem(bridge), std::nullopt);
  }

  // Chromium with a home, temporary directory and profile of its own, so it
  // leaves nothing outside the run directory, and with nothing that goes
  // beyond this machine.
  std::expected<ChildProcess, std::string> startChromium(const std::string& program) {
    std::vector<std::string> extra;
    if (usesSystemManifests()) {
      // The installed bridge has no wrapper to set its environment: it
      // inherits Chromium's.
      extra = {"VELMORA_SOCKET_PATH=" + socketPath, "VELMORA_NO_LAUNCH=1"};
    }

    ChildProcess::Options options;
    options.arguments = real_browser::headlessChromiumArguments(profile, extension);
    options.environment = real_browser::browserEnvironment(home, temporary, std::move(extra));
    options.output = ChildProcess::Stream::null;
    options.error = ChildProcess::Stream::pipe;
    return ChildProcess::start(program, options);
  }

  // Reads what Chromium wrote to stderr so far, so it never blocks on a
  // full pipe.
  void drainChromiumLog() {
    while (auto line = chromium->errorLine(1ms)) chromiumLog.push_back(std::move(*line));
  }

  // Chromium's lines worth showing when something fails: the extension's
  // own, and those about native messaging and extensions.
  std::string chromiumLogExcerpt() const {
    std::string excerpt;
    for (const std::string& line : chromiumLog) {
      if (line.find(extensionLogMark) != std::string::npos || line.find("native") != std::string::npos ||
          line.find("xtension") != std::string::npos || line.find("FATAL") != std::string::npos) {
        excerpt += "  " + line + "\n";
      }
    }
    return excerpt.empty() ? "  (nothing about the extension or native messaging)\n" : excerpt;
  }

  std::string lastChromiumLines(std::size_t count) const {
    std::string text;
    for (std::size_t i = chromiumLog.size() > count ? chromiumLog.size() - count : 0; i < chromiumLog.size(); ++i) {
      text += "  " + chromiumLog[i] + "\n";
    }
    return text;
  }

  // velmora-bridge's log: the file its wrapper writes, or, for the installed
  // bridge, its lines in Chromium's stderr, which it inherits.
  std::string bridgeLogText() const {
    if (!usesSystemManifests()) return readFile(bridgeLog);
    std::string text;
    for (const std::string& line : chromiumLog) {
      if (line.starts_with("[velmora-bridge] ")) text += line + "\n";
    }
    return text;
  }

  // The report, when the stub's next log line within `timeout` is it.
  std::optional<json> nextReportLine(std::chrono::milliseconds timeout) {
    const auto line = stub->errorLine(timeout);
    if (!line) return std::nullopt;
    stubLog.push_back(*line);
    return real_browser::reportIn(*line);
  }

  // The "e2e.report" envelope as the stub logged it, once it arrives, or
  // the reason the wait ended without it.
  std::expected<json, std::string> awaitReport() {
    const auto started = Clock::now();
    const auto deadline = started + reportDeadline;
    std::optional<Clock::time_point> disconnected;
    while (Clock::now() < deadline) {
      drainChromiumLog();
      if (const auto ended = chromium->waitForExit(0ms)) {
        drainChromiumLog();
        std::ostringstream status;
        status << *ended;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
        return std::unexpected("Chromium itself could not start: it ended (" + status.str() + ") after " +
                               std::to_string(seconds) + " s, before the extension reported. Its last lines:\n" +
                               lastChromiumLines(20));
      }
      if (auto report = nextReportLine(100ms)) return std::move(*report);
      // Once the extension's port has closed nothing more comes, but the
      // stub may not have logged all it received yet.
      if (!disconnected && std::ranges::any_of(chromiumLog, [](const std::string& line) {
            return line.find(extensionDisconnected) != std::string::npos;
          })) {
        disconnected = Clock::now();
      }
      if (disconnected && Clock::now() - *disconnected > disconnectGrace) break;
    }
    std::string reason = disconnected
                             ? "the extension's connection closed before it reported. "
                             : "no report from the extension within " + std::to_string(reportDeadline.count()) + " s. ";
    const std::string bridgeText = bridgeLogText();
    reason += bridgeText.empty() ? "Chromium never started velmora-bridge.\n" : "velmora-bridge's log:\n" + bridgeText;
    reason += "Chromium's lines about the extension and native messaging:\n" + chromiumLogExcerpt();
    reason += "The stub's log:\n";
    for (const std::string& line : stubLog) reason += "  " + line + "\n";
    return std::unexpected(reason);
  }

  // velmora-bridge's log once it holds `line`, or what it holds when the
  // deadline passes.
  std::string awaitBridgeLogLine(const std::string& line) {
    const auto deadline = Clock::now() + bridgeExitDeadline;
    for (;;) {
      if (chromium) drainChromiumLog();
      const std::string text = bridgeLogText();
      if (text.find(line + "\n") != std::string::npos || Clock::now() >= deadline) return text;
      std::this_thread::sleep_for(50ms);
    }
  }

  void stopChromium() {
    if (chromium) real_browser::stop(*chromium, stopDeadline);
  }

  velmora::testing::TempDirectory run;  // under /tmp: Chromium's socket paths stay short
  std::string home = run.path() + "/home";
  std::string temporary = run.path() + "/tmp";
  std::string profile = run.path() + "/profile";
  std::string extension = run.path() + "/extension";
  std::string hostDirectory = run.path() + "/host";
  std::string socketPath = run.path() + "/vm.sock";
  std::string bridgeLog = run.path() + "/bridge.log";
  std::string installer;
  bool allowedInSystemManifests = false;

  std::optional<ChildProcess> stub;
  std::optional<ChildProcess> chromium;
  std::vector<std::string> chromiumLog;
  std::vector<std::string> stubLog;
};

TEST_F(ChromiumHostTest, ExtensionHearsTheStubThroughTheBridge) {
  const auto program = findChromium();
  ASSERT_TRUE(program.has_value())
      << "Chromium is not installed: no executable at $VELMORA_CHROMIUM, /usr/lib/chromium/chromium, or chromium on "
         "PATH. Install Debian's chromium package (scripts/setup.sh does).";
  ASSERT_NO_FATAL_FAILURE(startStub());
  const std::string extensionID = writeExtension();
  ASSERT_TRUE(HostManifest::isValidExtensionID(extensionID)) << extensionID;
  if (usesSystemManifests()) {
    ASSERT_NO_FATAL_FAILURE(allowInSystemManifests(extensionID));
  } else {
    ASSERT_NO_FATAL_FAILURE(writeHost(extensionID));
  }

  const auto started = Clock::now();
  auto browser = startChromium(*program);
  ASSERT_TRUE(browser.has_value()) << "Chromium itself could not start: " << browser.error();
  chromium.emplace(std::move(*browser));

  const auto report = awaitReport();
  ASSERT_TRUE(report.has_value()) << report.error();
  std::cout << "[ chromium ] the extension reported after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() << " ms"
            << (usesSystemManifests() ? " (system manifest)" : "") << "\n";

  // What the extension received: the welcome answering its hello, then the
  // configuration the stub pushes, byte for byte as the stub sent them.
  const json& received = (*report)["body"]["received"];
  ASSERT_TRUE(received.is_array() && received.size() == 2) << report->dump();
  EXPECT_EQ(received[0]["kind"], "session.welcome");
  EXPECT_EQ(received[0]["re"], helloID);
  EXPECT_TRUE(received[0]["body"]["app"].is_object()) << received[0].dump();
  EXPECT_EQ(received[1]["kind"], "config.push");
  json expectedConfig = StubApp::defaultConfig();
  expectedConfig["rev"] = 1;
  EXPECT_EQ(received[1]["body"], expectedConfig);
  const auto sentWelcome = std::ranges::find_if(
      stubLog, [](const std::string& line) { return line.find(R"("kind":"session.welcome")") != std::string::npos; });
  ASSERT_NE(sentWelcome, stubLog.end());
  EXPECT_EQ(readJson(sentWelcome->substr(stubLogPrefix.size() + 3)), received[0]);

  // Chromium started the bridge for exactly this extension, and the bridge
  // ended cleanly when the extension disconnected.
  const std::string log = awaitBridgeLogLine("[velmora-bridge] exiting: endOfInput");
  EXPECT_NE(log.find("[velmora-bridge] started (caller: " + HostManifest::allowedOrigin(extensionID) +
                     ", socket: " + socketPath + ", app check: off (override))\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[velmora-bridge] exiting: endOfInput\n"), std::string::npos) << log << "Chromium's lines:\n"
                                                                                   << chromiumLogExcerpt();
}

}  // namespace
}  // namespace velmora
