// velmora-bridge run as a process, the way a browser runs it, against the
// stub application and against an application scripted by the test: what
// reaches stdout, the log on stderr, the exit statuses.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "VelmoraWire/Envelope.h"
#include "VelmoraWire/SocketLocation.h"
#include "VelmoraWire/UnixSocket.h"
#include "VelmoraWire/testing/TempDirectory.h"
#include "tests/e2e/ChildProcess.h"
#include "tests/e2e/TimedFrames.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;
using testing::ChildProcess;
using testing::environmentWith;
using testing::ExitStatus;
using testing::TimedFrames;

constexpr auto patience = 5000ms;
const std::string logPrefix = "[velmora-bridge] ";
const std::string origin = "chrome-extension://kfbmhcjpaeodlgniebhafkcmpojdgiln/";

Bytes hello(std::string_view id = "h-1") {
  return R"({"v":1,"id":")" + std::string(id) + R"(","kind":"session.hello","body":{"ext":"1.0"}})";
}

class BridgeProgramTest : public ::testing::Test {
 protected:
  ChildProcess startBridge(std::vector<std::string> arguments = {origin},
                           std::vector<std::string> environment = {}) {
    if (environment.empty()) environment = {"VELMORA_SOCKET_PATH=" + socketPath};
    ChildProcess::Options options;
    options.arguments = std::move(arguments);
    options.environment = environmentWith(std::move(environment));
    options.input = ChildProcess::Stream::pipe;
    auto child = ChildProcess::start(VELMORA_BRIDGE_PATH, options);
    if (!child) ADD_FAILURE() << child.error();
    return std::move(child.value());
  }

  ChildProcess startStub() {
    ChildProcess::Options options;
    options.arguments = {"--socket", socketPath};
    auto stub = ChildProcess::start(VELMORA_STUB_APP_PATH, options);
    if (!stub) ADD_FAILURE() << stub.error();
    EXPECT_TRUE(stub->errorLine(patience).has_value());  // "listening on ..."
    return std::move(stub.value());
  }

  // Every log line until the bridge's stderr ends.
  static std::vector<std::string> logLines(ChildProcess& bridge) {
    std::vector<std::string> lines;
    while (auto line = bridge.errorLine(patience)) lines.push_back(*line);
    return lines;
  }

  std::string startLine(std::string_view caller, std::string_view check) {
    return logPrefix + "started (caller: " + std::string(caller) + ", socket: " + socketPath +
           ", app check: " + std::string(check) + ")";
  }

  velmora::testing::TempDirectory directory;
  std::string socketPath = directory.path() + "/vm.sock";
};

TEST_F(BridgeProgramTest, RelaysAHelloToTheStubAndBack) {
  ChildProcess stub = startStub();
  ChildProcess bridge = startBridge();
  TimedFrames toBridge(bridge.input(), Framing::maxMessageSize);
  TimedFrames fromBridge(bridge.output(), Framing::maxMessageSize);
  ASSERT_TRUE(toBridge.send(hello()));
  const auto welcome = fromBridge.receive(patience);
  const auto push = fromBridge.receive(patience);
  ASSERT_TRUE(welcome && push);
  EXPECT_EQ(Envelope::validate(paddedBytes(*welcome))->re, "h-1");
  EXPECT_EQ(Envelope::validate(paddedBytes(*welcome))->kind, "session.welcome");
  EXPECT_EQ(Envelope::validate(paddedBytes(*push))->kind, "config.push");
  bridge.closeInput();
  EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
  EXPECT_EQ(logLines(bridge), (std::vector<std::string>{startLine(origin, "off (override)"),
                                                        logPrefix + "connected to app",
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

// An application scripted by the test: accepts one connection, reads the
// hello, then does what the test says.
class ScriptedApp {
 public:
  explicit ScriptedApp(const std::string& path) : listener_(std::move(*UnixSocket::listen(path, 4))) {}

  // The accepted connection with the hello read from it.
  UniqueFd acceptHello() {
    auto connection = UnixSocket::accept(listener_.get());
    if (!connection) return UniqueFd();
    TimedFrames frames(connection->get(), appReadLimit);
    hello_ = frames.receive(patience);
    return std::move(*connection);
  }

  const std::optional<Bytes>& hello() const { return hello_; }

 private:
  static constexpr std::int64_t appReadLimit = 67108864;
  UniqueFd listener_;
  std::optional<Bytes> hello_;
};

TEST_F(BridgeProgramTest, TheAppClosingEndsTheBridgeWithStatusZero) {
  ScriptedApp app(socketPath);
  ChildProcess bridge = startBridge();
  TimedFrames toBridge(bridge.input(), Framing::maxMessageSize);
  ASSERT_TRUE(toBridge.send(hello()));
  UniqueFd connection = app.acceptHello();
  EXPECT_EQ(app.hello(), hello());  // byte for byte
  connection.reset();
  EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
  const auto lines = logLines(bridge);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], logPrefix + "app disconnected");
  EXPECT_EQ(lines.back(), logPrefix + "exiting: appDisconnected");
}

TEST_F(BridgeProgramTest, ABrowserThatStopsReadingEndsTheBridgeWithOutputFailed) {
  ScriptedApp app(socketPath);
  ChildProcess bridge = startBridge();
  TimedFrames toBridge(bridge.input(), Framing::maxMessageSize);
  ASSERT_TRUE(toBridge.send(hello()));
  UniqueFd connection = app.acceptHello();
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
