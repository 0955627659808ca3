// --check and what it rests on: the look at the application's socket with
// real listeners (velmora-stub-app signed in each way the verifier refuses),
// and the whole program as a user runs it after installing.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "VelmoraWire/socket/Branding.h"
#include "native-messaging/BridgeCheck.h"
#include "native-messaging/ListenerCheck.h"
#include "platform/codesigning/CodeSigning.h"
#include "platform/codesigning/Seal.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TempDirectory.h"
#include "platform/testing/TestCertificates.h"
#include "tests/e2e/StandInApps.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::CodeSigning::SigningIdentity;
using platform::CodeSigning::TrustStore;
using testing::ChildProcess;
using testing::ExitStatus;
using Kind = ListenerCheck::Finding::Kind;

constexpr auto checkPatience = 15000ms;
constexpr std::string_view team = "AB12CD34EF";

class CheckTest : public ::testing::Test {
 protected:
  // A copy of velmora-stub-app signed with `identity` (none: unsigned).
  std::string appSignedBy(const std::string& name, const velmora::testing::TestIdentity* identity,
                          std::string_view identifier = Branding::appBundleID) {
    const std::string app = directory.path() + "/" + name;
    fs::copy_file(VELMORA_STUB_APP_PATH, app);
    if (identity != nullptr) {
      const auto signature = platform::CodeSigning::sign(
          app, identifier, SigningIdentity{identity->certificatePEM, identity->privateKeyPEM, {}});
      EXPECT_TRUE(signature.has_value()) << signature.error().description();
    }
    return app;
  }

  // `app`, a copy of the stub, listening on socketPath once it says so; or
  // what it said instead.
  std::expected<ChildProcess, std::string> listen(const std::string& app) const {
    return testing::startListeningStub(app, socketPath, {}, checkPatience);
  }

  ListenerCheck::Expectation expectation() const {
    return {::geteuid(), true, std::string(team), *TrustStore::fromPEM(signer.authority.certificatePEM)};
  }

  velmora::testing::TempDirectory directory;
  velmora::testing::TestSigner signer = velmora::testing::makeSigner(std::string(team));
  std::string socketPath = directory.path() + "/vm.sock";
};

TEST_F(CheckTest, SaysWhyTheBridgeWouldRefuseTheListener) {
  const auto otherTeam = velmora::testing::makeLeaf({"ZZ99ZZ99ZZ"}, &signer.authority);
  const auto selfSigned = velmora::testing::makeLeaf({std::string(team)}, nullptr);
  const struct {
    std::string_view name;
    std::string app;
    Kind kind;
    std::string_view reason;
  } kCases[] = {
      {"the signed application", appSignedBy("good", &signer.leaf), Kind::trusted, "is the signed application"},
      {"unsigned", appSignedBy("unsigned", nullptr), Kind::untrusted, "is not trusted: not signed"},
      {"wrong identifier", appSignedBy("other-id", &signer.leaf, "app.example.other"), Kind::untrusted,
       "is not trusted: signing identifier not allowed by the requirement"},
      {"wrong team", appSignedBy("other-team", &otherTeam), Kind::untrusted, "is not trusted: signed by another team"},
      {"chain outside the trust store", appSignedBy("self-signed", &selfSigned), Kind::untrusted,
       "is not trusted: signing certificate does not chain to the code-signing trust store"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto app = listen(c.app);
    ASSERT_TRUE(app.has_value()) << app.error();
    const auto finding = ListenerCheck::examine(socketPath, expectation());
    EXPECT_EQ(finding.kind, c.kind) << finding.text;
    EXPECT_NE(finding.text.find(c.reason), std::string::npos) << finding.text;
    app->signal(SIGTERM);
    EXPECT_EQ(app->waitForExit(checkPatience), ExitStatus::exited(0));
  }
}

TEST_F(CheckTest, SaysWhatIsAtThePathWhenNoVerifiedListenerIs) {
  EXPECT_EQ(ListenerCheck::examine(socketPath, expectation()).text, "there is no socket at " + socketPath);
  std::ofstream(socketPath) << "";
  EXPECT_EQ(ListenerCheck::examine(socketPath, expectation()).kind, Kind::notASocket);
  fs::remove(socketPath);

  auto app = listen(appSignedBy("good", &signer.leaf));
  ASSERT_TRUE(app.has_value()) << app.error();
  // Any other user than the one the bridge runs as: the listener is ours,
  // so pretend the bridge runs as someone else.
  ListenerCheck::Expectation otherUser = expectation();
  otherUser.uid = ::geteuid() + 1;
  const auto foreign = ListenerCheck::examine(socketPath, otherUser);
  EXPECT_EQ(foreign.kind, Kind::otherUser);
  EXPECT_NE(foreign.text.find("runs as user " + std::to_string(::geteuid())), std::string::npos) << foreign.text;

  ListenerCheck::Expectation malformedTeam = expectation();
  malformedTeam.teamID = "ab12cd34ef";
  EXPECT_NE(ListenerCheck::examine(socketPath, malformedTeam).text.find("\"ab12cd34ef\" is malformed"),
            std::string::npos);
  if (!fs::exists(TrustStore::systemPath())) {
    ListenerCheck::Expectation system = expectation();
    system.anchors.reset();
    EXPECT_NE(ListenerCheck::examine(socketPath, system)
                  .text.find("no code-signing trust store is installed at " + TrustStore::systemPath()),
              std::string::npos);
  }

  // The application stopped uncleanly: its socket file stays, nobody listens.
  app->signal(SIGKILL);
  (void)app->waitForExit(checkPatience);
  EXPECT_EQ(ListenerCheck::examine(socketPath, expectation()).kind, Kind::nothingListening);
}

// What the check of the application costs the bridge at every message: on
// its seal, or in full at its size, with how to seal it.
TEST_F(CheckTest, SaysWhetherTheApplicationIsSealedAndWhatItsFullCheckCosts) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's seals are honoured";
  const std::string app = appSignedBy("sealed", &signer.leaf);
  fs::permissions(app, fs::perms(0755));
  const std::string anchors = directory.path() + "/anchors.pem";
  std::ofstream(anchors) << signer.authority.certificatePEM;
  ListenerCheck::Expectation sealing = expectation();
  sealing.seals = platform::CodeSigning::SealPlaces{directory.path() + "/seals", anchors};
  auto listener = listen(app);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const std::string executable = "the application's executable " + app;

  const auto unsealed = ListenerCheck::describeCheckCost(socketPath, sealing);
  ASSERT_TRUE(unsealed.has_value());
  EXPECT_TRUE(unsealed->starts_with(executable + " is not sealed: the bridge checks its ")) << *unsealed;
  // Its size in MB to one decimal, rounded.
  char megabytes[32];
  std::snprintf(megabytes, sizeof megabytes, "%.1f", static_cast<double>(fs::file_size(app)) / 1e6);
  EXPECT_NE(unsealed->find(std::string(megabytes) + " MB in full at every message, "), std::string::npos) << *unsealed;
  EXPECT_TRUE(unsealed->ends_with(" ms here; as root, \"velmora-codesign seal " + app +
                                  "\" lets the bridge check it on a seal instead"))
      << *unsealed;

  const auto sealFile = platform::CodeSigning::sealExecutable(app, anchors, sealing.seals->folder);
  ASSERT_TRUE(sealFile.has_value()) << sealFile.error();
  EXPECT_EQ(ListenerCheck::describeCheckCost(socketPath, sealing),
            executable + " is sealed: the bridge checks it on its seal, at the same cost at any size");

  fs::permissions(*sealFile, fs::perms(0666));
  const auto ignored = ListenerCheck::describeCheckCost(socketPath, sealing);
  ASSERT_TRUE(ignored.has_value());
  EXPECT_TRUE(ignored->starts_with(executable + " has a seal the bridge does not honour (" + *sealFile + ": " +
                                   std::string(platform::CodeSigning::SealReasons::sealWritable) +
                                   "): the bridge checks its "))
      << *ignored;

  ListenerCheck::Expectation override = sealing;
  override.checksSignature = false;
  EXPECT_FALSE(ListenerCheck::describeCheckCost(socketPath, override).has_value()) << "nothing checked, nothing to say";
  listener->signal(SIGTERM);
  EXPECT_EQ(listener->waitForExit(checkPatience), ExitStatus::exited(0));
}

// Where the launcher was to start the application, what it said is the
// reason; the host here plays a bridge whose launcher found no application.
TEST_F(CheckTest, NamesTheLauncherWhenItStartedNothing) {
  const std::string host = directory.path() + "/host.sh";
  std::ofstream(host) << "#!/bin/sh\n"
                         "echo '[velmora-bridge] started' >&2\n"
                         "echo 'velmora-open: no desktop entry for app.velmora.mac' >&2\n"
                         "exec cat >/dev/null\n";
  fs::permissions(host, fs::perms::owner_all);
  BridgeCheck::Settings settings;
  settings.bridge = host;
  settings.caller = "chrome-extension://kfbmhcjpaeodlgniebhafkcmpojdgiln/";
  settings.socketPath = socketPath;
  settings.expectation = expectation();
  settings.replyTimeout = 500ms;
  const auto result = BridgeCheck::run(settings);
  EXPECT_FALSE(result.welcomed);
  EXPECT_NE(result.text.find("no welcome: the application was not started by the launcher: there is no socket at " +
                             socketPath +
                             " after the bridge asked for it (the launcher said: velmora-open: no desktop entry for "
                             "app.velmora.mac)\n"),
            std::string::npos)
      << result.text;
  EXPECT_NE(result.text.find("  [velmora-bridge] started\n"), std::string::npos) << result.text;

  // A host that prints to stdout is no bridge a browser can use.
  std::ofstream(host, std::ios::trunc) << "#!/bin/sh\necho 'debug: starting'\nexec cat >/dev/null\n";
  const auto stray = BridgeCheck::run(settings);
  EXPECT_FALSE(stray.welcomed);
  EXPECT_NE(stray.text.find("no welcome: bad frame from the host: its first bytes \"debug: starting\\n\""),
            std::string::npos)
      << stray.text;
}

// The whole program, as a user runs it after installing: the bridge the
// browser's manifest names, against the application at the socket override.
TEST_F(CheckTest, ProgramChecksTheInstalledBridgeAndExitsZeroOnlyForAWelcome) {
  const std::string home = directory.path() + "/home";
  fs::create_directories(home + "/.config/chromium");
  const auto run = [&](std::vector<std::string> arguments) {
    ChildProcess::Options options;
    options.arguments = std::move(arguments);
    options.environment = testing::environmentWith(
        {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "VELMORA_SOCKET_PATH=" + socketPath});
    return testing::runToEnd(VELMORA_BRIDGE_INSTALL_PATH, options, checkPatience);
  };
  const auto nowhere = run({"--check"});
  EXPECT_EQ(nowhere.status, ExitStatus::exited(1));
  EXPECT_NE(nowhere.output.find("No welcome: no browser can start a host for com.velmora.bridge"), std::string::npos)
      << nowhere.output;

  ASSERT_EQ(run({"--user", "--bridge", VELMORA_BRIDGE_PATH}).status, ExitStatus::exited(0));
  const auto absent = run({"--check", "--browser", "chromium"});
  EXPECT_EQ(absent.status, ExitStatus::exited(1));
  EXPECT_NE(absent.output.find("Chromium reads a manifest that starts " + std::string(VELMORA_BRIDGE_PATH)),
            std::string::npos)
      << absent.output;
  EXPECT_NE(absent.output.find("\"message\":\"Velmora is not running\""), std::string::npos) << absent.output;
  EXPECT_NE(absent.output.find("no welcome: there is no socket at " + socketPath), std::string::npos) << absent.output;
  EXPECT_NE(absent.output.find("  [velmora-bridge] started (caller: chrome-extension://"), std::string::npos)
      << absent.output;

  auto app = listen(VELMORA_STUB_APP_PATH);
  ASSERT_TRUE(app.has_value()) << app.error();
  const std::string unpacked(32, 'c');
  const auto welcomed = run({"--check", "--extension-id", unpacked});
  EXPECT_EQ(welcomed.status, ExitStatus::exited(0)) << welcomed.output;
  EXPECT_NE(welcomed.output.find("welcome: Velmora answered through " + std::string(VELMORA_BRIDGE_PATH)),
            std::string::npos)
      << welcomed.output;
  EXPECT_NE(welcomed.output.find("caller: chrome-extension://" + unpacked + "/"), std::string::npos) << welcomed.output;

  app->signal(SIGKILL);
  (void)app->waitForExit(checkPatience);
  const auto stale = run({"--check"});
  EXPECT_EQ(stale.status, ExitStatus::exited(1));
  EXPECT_NE(stale.output.find("no welcome: nothing listens on " + socketPath), std::string::npos) << stale.output;
}

// Firefox starts the host with the manifest's path and the add-on id; the
// check does the same, so the bridge's start line names the add-on.
TEST_F(CheckTest, ChecksAFirefoxInstallAsFirefoxStartsTheBridge) {
  const std::string home = directory.path() + "/home";
  fs::create_directories(home + "/.mozilla/firefox");
  fs::create_directories(home + "/.config/chromium");
  const std::string wrapper = directory.path() + "/run-bridge";
  std::ofstream(wrapper) << "#!/bin/sh\necho \"arguments: $# [$1] [$2]\" >&2\nexec " << VELMORA_BRIDGE_PATH
                         << " \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  const auto run = [&](std::vector<std::string> arguments) {
    ChildProcess::Options options;
    options.arguments = std::move(arguments);
    // Only this home: Firefox's manifests lie below it.
    std::vector<std::string> environment = testing::environmentWith({});
    std::erase_if(environment, [](const std::string& entry) {
      return entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("CHROME_CONFIG_HOME=");
    });
    environment.push_back("HOME=" + home);
    environment.push_back("VELMORA_SOCKET_PATH=" + socketPath);
    options.environment = std::move(environment);
    return testing::runToEnd(VELMORA_BRIDGE_INSTALL_PATH, options, checkPatience);
  };
  const auto installed = run({"--user", "--bridge", wrapper});
  ASSERT_EQ(installed.status, ExitStatus::exited(0)) << installed.output << installed.error;
  auto app = listen(VELMORA_STUB_APP_PATH);
  ASSERT_TRUE(app.has_value()) << app.error();

  const auto checked = run({"--check", "--browser", "firefox"});
  EXPECT_EQ(checked.status, ExitStatus::exited(0)) << checked.output;
  const std::string manifest = home + "/.mozilla/native-messaging-hosts/com.velmora.bridge.json";
  const std::string addon(Branding::geckoAddonID);
  for (const std::string& line : {
           "Firefox reads a manifest that starts " + wrapper + "\n",
           "started " + wrapper + " for " + addon + " and sent a session.hello\n",
           "welcome: Velmora answered through " + wrapper + "\n",
           "  arguments: 2 [" + manifest + "] [" + addon + "]\n",
           "  [velmora-bridge] started (caller: " + addon + ", socket: " + socketPath +
               ", app check: off (override))\n",
       }) {
    EXPECT_NE(checked.output.find(line), std::string::npos) << "missing: " << line << checked.output;
  }
  // Without --browser, the first browser ready for the extension given.
  const auto firstReady = run({"--check"});
  EXPECT_NE(firstReady.output.find("Chromium reads a manifest"), std::string::npos) << firstReady.output;
  const auto byAddon = run({"--check", "--extension-id", "dev@example.org"});
  EXPECT_NE(byAddon.output.find("  arguments: 2 [" + manifest + "] [dev@example.org]\n"), std::string::npos)
      << byAddon.output;
  const auto chromeForm = run({"--check", "--browser", "firefox", "--extension-id", std::string(32, 'c')});
  EXPECT_EQ(chromeForm.status, ExitStatus::exited(2));
}

}  // namespace
}  // namespace velmora
