#pragma once

// velmora-bridge run as a process, the way a browser runs it: the fixture
// that starts it (and the stub), and an application scripted by the test.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "VelmoraWire/testing/TimedFrames.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TempDirectory.h"
#include "tests/e2e/StandInApps.h"

namespace velmora::testing::bridge_process {

using platform::UniqueFd;
using testing::ChildProcess;
using testing::environmentWith;
using testing::ExitStatus;
using testing::TimedFrames;

inline constexpr std::chrono::milliseconds patience{5000};
inline const std::string logPrefix = "[velmora-bridge] ";
inline const std::string origin = "chrome-extension://kfbmhcjpaeodlgniebhafkcmpojdgiln/";

inline Bytes hello(std::string_view id = "h-1") {
  return R"({"v":1,"id":")" + std::string(id) + R"(","kind":"session.hello","body":{"ext":"1.0"}})";
}

// A valid envelope of `kind` of about `size` bytes, padded in its body.
inline Bytes paddedEnvelope(std::string_view id, std::string_view kind, std::size_t size) {
  const Bytes head =
      R"({"v":1,"id":")" + std::string(id) + R"(","kind":")" + std::string(kind) + R"(","body":{"pad":")";
  const Bytes tail = R"("}})";
  return head + Bytes(size - head.size() - tail.size(), 'x') + tail;
}

// Whole milliseconds since `start`, for a test's recorded figures.
inline int millisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

class BridgeProgramTest : public ::testing::Test {
 protected:
  // A bridge that has gone fails the test instead of ending it with SIGPIPE.
  BridgeProgramTest() { ::signal(SIGPIPE, SIG_IGN); }

  ChildProcess startBridge(std::vector<std::string> arguments = {origin}, std::vector<std::string> environment = {},
                           const std::string& program = VELMORA_BRIDGE_PATH) {
    if (environment.empty()) environment = {"VELMORA_SOCKET_PATH=" + socketPath};
    ChildProcess::Options options;
    options.arguments = std::move(arguments);
    options.environment = environmentWith(std::move(environment));
    options.input = ChildProcess::Stream::pipe;
    options.nonBlockingPipes = nonBlockingPipes;
    auto child = ChildProcess::start(program, options);
    if (!child) ADD_FAILURE() << child.error();
    return std::move(child.value());
  }

  // The opening most tests share: the bridge started (as startBridge
  // starts it), its streams framed, and the extension's hello sent.
  struct Opened {
    ChildProcess bridge;
    TimedFrames toBridge;
    TimedFrames fromBridge;
  };
  Opened startWithHello(std::vector<std::string> arguments = {origin}, std::vector<std::string> environment = {},
                        const std::string& program = VELMORA_BRIDGE_PATH) {
    ChildProcess bridge = startBridge(std::move(arguments), std::move(environment), program);
    TimedFrames toBridge(bridge.input(), Framing::maxMessageSize);
    TimedFrames fromBridge(bridge.output(), Framing::maxMessageSize);
    EXPECT_TRUE(toBridge.send(hello())) << "the bridge did not take its hello";
    return {std::move(bridge), std::move(toBridge), std::move(fromBridge)};
  }

  // The same opening against an application the test scripts: a fresh
  // socket, the application listening on it, the bridge started with its
  // hello, and the bridge's connection accepted with that hello read.
  struct OpenedWithApp;
  OpenedWithApp startWithScriptedApp();

  ChildProcess startStub() {
    auto stub = startListeningStub(VELMORA_STUB_APP_PATH, socketPath, {}, patience);
    if (!stub) ADD_FAILURE() << stub.error();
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
  bool nonBlockingPipes = false;  // hand the bridge its pipes as some launchers do
};

// An application scripted by the test, patient as the tests are.
class ScriptedApp : public testing::ScriptedApp {
 public:
  explicit ScriptedApp(const std::string& path) : testing::ScriptedApp(path, patience) {}
};

struct BridgeProgramTest::OpenedWithApp {
  ScriptedApp app;
  ChildProcess bridge;
  TimedFrames toBridge;
  TimedFrames fromBridge;
  platform::UniqueFd connection;
};

inline BridgeProgramTest::OpenedWithApp BridgeProgramTest::startWithScriptedApp() {
  ::unlink(socketPath.c_str());
  ScriptedApp app(socketPath);
  auto [bridge, toBridge, fromBridge] = startWithHello();
  platform::UniqueFd connection = app.acceptHello();
  return {std::move(app), std::move(bridge), std::move(toBridge), std::move(fromBridge), std::move(connection)};
}

}  // namespace velmora::testing::bridge_process
