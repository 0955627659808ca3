// velmora-bridge with the application check on, as it runs for every user
// who has not named a socket: it finds the application's socket under the
// home directory, loads its code-signing module when the application first
// answers, and trusts only a listener whose executable is signed into the
// trust store. The bridge under test is the build that trusts the test
// trust store in the build tree, which these tests write (one at a time).

#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/testing/CheckedApp.h"
#include "VelmoraWire/testing/TimedFrames.h"
#include "platform/codesigning/CodeSigningModule.h"
#include "platform/codesigning/Seal.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/TempDirectory.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ExitStatus;
using testing::TimedFrames;

constexpr auto patience = 5000ms;

class BridgeAppCheckTest : public ::testing::Test {
 protected:
  BridgeAppCheckTest() { ::signal(SIGPIPE, SIG_IGN); }

  void TearDown() override {
    if (stub) {
      stub->signal(SIGTERM);
      (void)stub->waitForExit(patience);
    }
  }

  // A copy of the stub application, signed by `identity` unless it is
  // null, listening where the bridge looks for the application.
  void startStub(const velmora::testing::TestIdentity* identity) {
    auto started = app.startStub(VELMORA_STUB_APP_PATH, directory.path() + "/velmora-stub-app", identity);
    ASSERT_TRUE(started.has_value()) << started.error();
    stub.emplace(std::move(*started));
  }

  ChildProcess startBridge(const std::string& program = VELMORA_CHECKING_BRIDGE_PATH) {
    ChildProcess::Options options;
    options.arguments = {"chrome-extension://kfbmhcjpaeodlgniebhafkcmpojdgiln/"};
    options.input = ChildProcess::Stream::pipe;
    // Nothing is launched: the application either listens or does not.
    options.environment = velmora::testing::environmentWith({"VELMORA_TEAM_ID=" + app.teamID(), "VELMORA_NO_LAUNCH=1"});
    auto started = ChildProcess::start(program, options);
    EXPECT_TRUE(started.has_value()) << started.error();
    return std::move(*started);
  }

  // Sends the hello and returns the bridge's answer to it.
  nlohmann::json answerToHello(ChildProcess& bridge) {
    TimedFrames frames(bridge.input(), Framing::maxMessageSize);
    TimedFrames replies(bridge.output(), Framing::maxMessageSize);
    EXPECT_TRUE(frames.send(R"({"v":1,"id":"h-1","kind":"session.hello","body":{"ext":"1.0"}})"));
    const auto reply = replies.receive(patience);
    if (!reply) return nullptr;
    return nlohmann::json::parse(*reply);
  }

  velmora::testing::CheckedApp app;
  velmora::testing::TempDirectory directory;
  std::optional<ChildProcess> stub;
};

TEST_F(BridgeAppCheckTest, TrustsOnlyAnApplicationSignedIntoTheTrustStore) {
  const auto stranger = velmora::testing::makeSigner(app.teamID(), "Another CA");
  const struct {
    std::string_view name;
    const velmora::testing::TestIdentity* signedBy;  // null: not signed
    bool trusted;
  } kCases[] = {
      {"signed into the trust store", &app.signer().leaf, true},
      {"signed by a stranger's authority", &stranger.leaf, false},
      {"not signed", nullptr, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    startStub(c.signedBy);
    ChildProcess bridge = startBridge();
    const nlohmann::json answer = answerToHello(bridge);
    if (c.trusted) {
      EXPECT_EQ(answer.value("re", ""), "h-1") << answer;
      EXPECT_FALSE(answer.contains("err")) << answer;
    } else {
      EXPECT_EQ(answer["err"]["code"], "app_unavailable") << answer;
    }
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
    const std::string log = bridge.errorToEnd(patience).value_or("");
    EXPECT_NE(log.find("app check: on)"), std::string::npos) << log;
    if (!c.trusted) {
      EXPECT_NE(log.find("peer on " + app.socketPath() + " failed verification"), std::string::npos) << log;
    }
    stub->signal(SIGTERM);
    EXPECT_EQ(stub->waitForExit(patience), ExitStatus::exited(0));
    stub.reset();
  }
}

// A bridge whose module is not beside it trusts nobody, and says why no
// application could be reached, as for any peer it cannot vouch for.
TEST_F(BridgeAppCheckTest, ABridgeWithoutItsCodeSigningModuleTrustsNobody) {
  const std::string alone = directory.path() + "/alone";
  fs::create_directory(alone);
  fs::copy_file(VELMORA_CHECKING_BRIDGE_PATH, alone + "/velmora-bridge");
  ASSERT_FALSE(fs::exists(alone + "/" + std::string(platform::CodeSigningModule::fileName)));
  startStub(&app.signer().leaf);
  ChildProcess bridge = startBridge(alone + "/velmora-bridge");
  EXPECT_EQ(answerToHello(bridge)["err"]["code"], "app_unavailable");
  bridge.closeInput();
  EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
}

// The module is the one that lay beside the bridge when it started: an
// upgrade that replaces the file before the application first answers does
// not hand the running bridge another build's code.
TEST_F(BridgeAppCheckTest, TheModuleIsTheOneThatLayBesideTheBridgeWhenItStarted) {
  const std::string installed = directory.path() + "/installed";
  fs::create_directory(installed);
  const std::string module = "/" + std::string(platform::CodeSigningModule::fileName);
  fs::copy_file(VELMORA_CHECKING_BRIDGE_PATH, installed + "/velmora-bridge");
  fs::copy_file(fs::path(VELMORA_CHECKING_BRIDGE_PATH).parent_path().string() + module, installed + module);
  startStub(&app.signer().leaf);
  ChildProcess bridge = startBridge(installed + "/velmora-bridge");
  // Started (and the module opened) once it says so.
  const auto started = bridge.errorLine(patience);
  ASSERT_TRUE(started && started->find("started (caller: ") != std::string::npos) << started.value_or("(nothing)");
  velmora::testing::writeFile(installed + "/replacement", "not a module");
  fs::rename(installed + "/replacement", installed + module);
  const nlohmann::json answer = answerToHello(bridge);
  EXPECT_EQ(answer.value("re", ""), "h-1") << answer;
  EXPECT_FALSE(answer.contains("err")) << answer;
  bridge.closeInput();
  EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
}

// A sealed application is trusted on its seal's word alone: even by a
// bridge that has no code-signing module to check it with. A seal that no
// longer holds is said once in the log and the full check decides, so it
// never makes an application pass that the full check refuses.
TEST_F(BridgeAppCheckTest, ASealedApplicationIsTrustedOnItsSealWhileTheSealHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's seals are honoured";
  const std::string alone = directory.path() + "/alone";
  fs::create_directory(alone);
  fs::copy_file(VELMORA_CHECKING_BRIDGE_PATH, alone + "/velmora-bridge");
  const struct {
    std::string_view name;
    std::function<void(const std::string& sealFile)> spoil;
    bool withModule;
    std::string_view reason;  // empty: the seal is honoured
    bool trusted;
  } cases[] = {
      {"sealed, no module", nullptr, false, "", true},
      {"sealed, with the module", nullptr, true, "", true},
      {"seal writable by others, with the module", [](const std::string& s) { fs::permissions(s, fs::perms(0666)); },
       true, platform::CodeSigning::SealReasons::sealWritable, true},
      {"seal writable by others, no module", [](const std::string& s) { fs::permissions(s, fs::perms(0666)); }, false,
       platform::CodeSigning::SealReasons::sealWritable, false},
      {"trust store replaced, no module",
       [](const std::string&) {
         const std::string store = platform::CodeSigning::TrustStore::systemPath();
         velmora::testing::writeFile(store + ".new", velmora::testing::readFile(store));
         fs::rename(store + ".new", store);
       },
       false, platform::CodeSigning::SealReasons::trustStoreChanged, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startStub(&app.signer().leaf);
    const auto sealed = platform::CodeSigning::sealExecutable(directory.path() + "/velmora-stub-app",
                                                              platform::CodeSigning::TrustStore::systemPath(),
                                                              platform::CodeSigning::systemSealFolder());
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    if (c.spoil) c.spoil(*sealed);
    ChildProcess bridge = startBridge(c.withModule ? VELMORA_CHECKING_BRIDGE_PATH : alone + "/velmora-bridge");
    const nlohmann::json answer = answerToHello(bridge);
    if (c.trusted) {
      EXPECT_EQ(answer.value("re", ""), "h-1") << answer;
    } else {
      EXPECT_EQ(answer["err"]["code"], "app_unavailable") << answer;
    }
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
    const std::string log = bridge.errorToEnd(patience).value_or("");
    const std::string notice = platform::CodeSigning::sealNotHonouredLine(*sealed, std::string(c.reason));
    if (c.reason.empty()) {
      EXPECT_EQ(log.find(" not honoured"), std::string::npos) << log;
    } else {
      const auto first = log.find(notice);
      EXPECT_NE(first, std::string::npos) << log;
      EXPECT_EQ(log.find(notice, first + 1), std::string::npos) << "said more than once: " << log;
    }
    stub->signal(SIGTERM);
    EXPECT_EQ(stub->waitForExit(patience), ExitStatus::exited(0));
    stub.reset();
    fs::remove(*sealed);
  }
}

}  // namespace
}  // namespace velmora
