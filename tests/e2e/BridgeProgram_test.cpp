// velmora-bridge run as a process, the way a browser runs it, against the
// stub application and against an application scripted by the test: what
// reaches stdout, the log on stderr, the exit statuses.

#include <gtest/gtest.h>

#include <filesystem>

#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/socket/SocketLocation.h"
#include "tests/e2e/BridgeProcess.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace testing::bridge_process;

TEST_F(BridgeProgramTest, RelaysAHelloToTheStubAndBack) {
  ChildProcess stub = startStub();
  auto [bridge, toBridge, fromBridge] = startWithHello();
  const auto welcome = fromBridge.receive(patience);
  const auto push = fromBridge.receive(patience);
  ASSERT_TRUE(welcome && push);
  EXPECT_EQ(Envelope::validate(paddedBytes(*welcome))->re, "h-1");
  EXPECT_EQ(Envelope::validate(paddedBytes(*welcome))->kind, "session.welcome");
  EXPECT_EQ(Envelope::validate(paddedBytes(*push))->kind, "config.push");
  bridge.closeInput();
  EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
  EXPECT_EQ(logLines(bridge),
            (std::vector<std::string>{startLine(origin, "off (override)"), logPrefix + "connected to app",
                                      logPrefix + "exiting: endOfInput"}));
}

TEST_F(BridgeProgramTest, InputClosedAtOnceEndsCleanlyWithoutConnecting) {
  // Without the override the application is checked; nothing is contacted.
  ChildProcess bridge = startBridge({}, {"VELMORA_NO_LAUNCH=1"});
  bridge.closeInput();
  EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
  const auto lines = logLines(bridge);
  ASSERT_EQ(lines.size(), 2u);
  // The home directory comes from the user database, not $HOME.
  EXPECT_EQ(lines[0], logPrefix + "started (caller: unknown, socket: " + SocketLocation::userHomeDirectory() +
                          "/Library/Application Support/Velmora/vm.sock, app check: on)");
  EXPECT_EQ(lines[1], logPrefix + "exiting: endOfInput");
  EXPECT_EQ(bridge.outputToEnd(patience), "");
}

// A Firefox-family browser passes the manifest's path and the add-on id;
// the add-on is the caller. Anything else is logged as the browser gave it.
TEST_F(BridgeProgramTest, TheStartLineNamesTheCallerOfEitherBrowserFamily) {
  const std::string manifest = "/home/ada/.mozilla/native-messaging-hosts/com.velmora.bridge.json";
  const struct {
    std::string_view name;
    std::vector<std::string> arguments;
    std::string_view caller;
  } kCases[] = {
      {"Chromium origin", {origin}, origin},
      {"Firefox manifest and add-on id", {manifest, "extension@velmora.app"}, "extension@velmora.app"},
      {"Firefox GUID add-on id",
       {manifest, "{0b9a7c2e-1d3f-4a5b-8c6d-7e8f9a0b1c2d}"},
       "{0b9a7c2e-1d3f-4a5b-8c6d-7e8f9a0b1c2d}"},
      {"relative path is no manifest", {"com.velmora.bridge.json", "extension@velmora.app"}, "com.velmora.bridge.json"},
      {"absolute path that is no manifest", {"/usr/bin/velmora", "extension@velmora.app"}, "/usr/bin/velmora"},
      {"manifest path alone", {manifest}, manifest},
      {"UTF-8 origin", {"chrome-extension://\xC3\xA9t\xC3\xA9/"}, "chrome-extension://\xC3\xA9t\xC3\xA9/"},
      {"origin that is not UTF-8", {"chrome-extension://\xFF\xC3(/"}, "chrome-extension://\\xff\\xc3(/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildProcess bridge = startBridge(c.arguments);
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
    const auto lines = logLines(bridge);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], startLine(c.caller, "off (override)"));
  }
}

// Removing the package (its program and manifests) while a browser runs the
// bridge leaves that bridge relaying until the browser goes.
TEST_F(BridgeProgramTest, ARunningBridgeOutlivesTheRemovalOfItsProgram) {
  const std::string installed = directory.path() + "/libexec/velmora";
  std::filesystem::create_directories(installed);
  const std::string program = installed + "/velmora-bridge";
  std::filesystem::copy_file(VELMORA_BRIDGE_PATH, program);
  ChildProcess stub = startStub();
  auto [bridge, toBridge, fromBridge] = startWithHello({origin}, {}, program);
  ASSERT_TRUE(fromBridge.receive(patience) && fromBridge.receive(patience));  // welcome, config push

  std::filesystem::remove_all(directory.path() + "/libexec");
  ASSERT_TRUE(toBridge.send(R"({"v":1,"id":"p-1","kind":"session.ping","body":{}})"));
  const auto pong = fromBridge.receive(patience);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(Envelope::validate(paddedBytes(*pong))->re, "p-1");
  bridge.closeInput();
  EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
  EXPECT_EQ(logLines(bridge).back(), logPrefix + "exiting: endOfInput");
}

TEST_F(BridgeProgramTest, OversizeBrowserFrameIsAProtocolViolation) {
  ChildProcess bridge = startBridge();
  const Bytes header("\x01\x00\x10\x00", 4);  // 1048577
  ASSERT_TRUE(UnixSocket::writeAll(bridge.input(), header).has_value());
  TimedFrames fromBridge(bridge.output(), Framing::maxMessageSize);
  EXPECT_EQ(fromBridge.receive(patience),
            R"({"body":{},"err":{"code":"too_large","message":"frame exceeds 1048576 bytes"},)"
            R"("id":"b-1","kind":"bridge.error","v":1})");
  EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(1));
  const auto lines = logLines(bridge);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], logPrefix + "browser frame over 1048576 bytes; closing");
  EXPECT_EQ(lines[2], logPrefix + "exiting: protocolViolation");
}

TEST_F(BridgeProgramTest, TheAppClosingEndsTheBridgeWithStatusZero) {
  auto [app, bridge, toBridge, fromBridge, connection] = startWithScriptedApp();
  EXPECT_EQ(app.hello(), hello());  // byte for byte
  connection.reset();
  EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
  const auto lines = logLines(bridge);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], logPrefix + "app disconnected");
  EXPECT_EQ(lines.back(), logPrefix + "exiting: appDisconnected");
}

TEST_F(BridgeProgramTest, ABrowserThatStopsReadingEndsTheBridgeWithOutputFailed) {
  auto [app, bridge, toBridge, fromBridge, connection] = startWithScriptedApp();
  // The hello arms the diagnostics once its write has returned: a later
  // frame reaching the app shows that it has.
  ASSERT_TRUE(toBridge.send(R"({"v":1,"id":"p-1","kind":"session.ping","body":{}})"));
  TimedFrames toBridgeFromApp(connection.get(), 67108864);
  ASSERT_TRUE(toBridgeFromApp.receive(patience).has_value());
  bridge.closeOutput();  // the browser goes away; the bridge's next write meets a closed pipe
  ASSERT_TRUE(toBridgeFromApp.send(R"({"v":1,"id":"a-1","re":"h-1","kind":"session.welcome","body":{}})"));
  EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(1));  // not killed by SIGPIPE
  // The app hears why, once a hello has armed the diagnostics.
  const auto diagnostic = toBridgeFromApp.receive(patience);
  ASSERT_TRUE(diagnostic.has_value());
  EXPECT_NE(diagnostic->find(R"("code":"output_failed")"), std::string::npos) << *diagnostic;
  EXPECT_EQ(logLines(bridge).back(), logPrefix + "exiting: outputFailed");
}

TEST_F(BridgeProgramTest, NothingButFramesReachesStdout) {
  ChildProcess probe = [] {
    ChildProcess::Options options;
    auto child = ChildProcess::start(VELMORA_STRAY_PRINT_PROBE_PATH, options);
    if (!child) ADD_FAILURE() << child.error();
    return std::move(child.value());
  }();
  EXPECT_EQ(probe.waitForExit(patience), ExitStatus::exited(0));
  const auto out = probe.outputToEnd(patience);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, *Framing::encode("{}", Framing::maxMessageSize));
  EXPECT_EQ(probe.errorToEnd(patience), "/home/stray print\n");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

using namespace testing::bridge_process;

// How the hosts of sandboxed Firefox-family browsers are started: by the
// desktop's native-messaging proxy (the browser's arguments, working in "/",
// a minimal environment) or by Flatpak's session helper (the manifest's path
// as the sandbox sees it, which need not exist here, in the helper's folder
// and environment). Either way the bridge names the add-on, relays, and ends
// at the end of its input or on the SIGINT the helper sends when the
// sandbox goes.
TEST_F(BridgeProgramTest, StartedByTheProxyOrFlatpaksHelperItRelaysAndEnds) {
  const std::string addon = "extension@velmora.app";
  const std::string sandboxManifest =
      directory.path() + "/.var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts/com.velmora.bridge.json";
  ASSERT_FALSE(std::filesystem::exists(sandboxManifest));
  const std::vector<std::string> minimal = {"VELMORA_SOCKET_PATH=" + socketPath};
  const std::vector<std::string> helpers = environmentWith({"VELMORA_SOCKET_PATH=" + socketPath});
  const struct {
    std::string_view name;
    const std::vector<std::string>& environment;
    bool inRoot;  // its own session, working in "/"
    int signal;   // 0: the input ends
    std::string_view lastLine;
  } kCases[] = {
      {"the proxy, input ends", minimal, true, 0, "exiting: endOfInput"},
      {"the proxy, SIGINT", minimal, true, SIGINT, "exiting: SIGINT"},
      {"Flatpak's helper, input ends", helpers, false, 0, "exiting: endOfInput"},
      {"Flatpak's helper, SIGINT", helpers, false, SIGINT, "exiting: SIGINT"},
  };
  ChildProcess stub = startStub();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildProcess::Options options;
    options.arguments = {sandboxManifest, addon};
    options.environment = c.environment;
    options.input = ChildProcess::Stream::pipe;
    options.ownSession = c.inRoot;
    auto started = ChildProcess::start(VELMORA_BRIDGE_PATH, options);
    ASSERT_TRUE(started.has_value()) << started.error();
    ChildProcess& bridge = *started;
    TimedFrames toBridge(bridge.input(), Framing::maxMessageSize);
    TimedFrames fromBridge(bridge.output(), Framing::maxMessageSize);
    ASSERT_TRUE(toBridge.send(hello()));
    const auto welcome = fromBridge.receive(patience);
    ASSERT_TRUE(welcome.has_value());
    EXPECT_EQ(Envelope::validate(paddedBytes(*welcome))->kind, "session.welcome");
    if (c.signal == 0) {
      bridge.closeInput();
    } else {
      ASSERT_TRUE(bridge.signal(c.signal));
    }
    EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(c.signal == 0 ? 0 : 128 + c.signal));
    const auto lines = logLines(bridge);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), startLine(addon, "off (override)"));
    EXPECT_EQ(lines.back(), logPrefix + std::string(c.lastLine));
  }
}

}  // namespace
}  // namespace velmora
