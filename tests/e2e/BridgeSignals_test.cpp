// velmora-bridge as a process told to stop: SIGTERM, SIGINT, SIGHUP and the
// other signals whose default action would end it (SIGUSR1, SIGUSR2,
// SIGALRM) end it with an "exiting: " line naming the signal and the status
// a shell gives a program that signal ended, after the frame under way to
// the browser has gone out whole, if the browser takes it in time.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tests/e2e/BridgeProcess.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace testing::bridge_process;

// The bridge gives the frame under way one second; the rest is a slow start
// under the sanitizers.
constexpr auto exitAfterStop = 4000ms;

TEST_F(BridgeProgramTest, AStopSignalIsLoggedAndEndsTheBridgeAsAShellExpects) {
  const struct {
    int signal;
    std::string_view name;
  } kCases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"},   {SIGHUP, "SIGHUP"},
                {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}};
  ChildProcess stub = startStub();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [bridge, toBridge, fromBridge] = startWithHello();
    ASSERT_TRUE(fromBridge.receive(patience).has_value());  // the welcome: relaying
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(bridge.signal(c.signal));
    EXPECT_EQ(bridge.waitForExit(exitAfterStop), ExitStatus::exited(128 + c.signal));
    RecordProperty(std::string(c.name) + "_exit_ms", millisecondsSince(signalled));
    const auto lines = logLines(bridge);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), logPrefix + "exiting: " + std::string(c.name));
    while (fromBridge.receive(patience)) {
    }
    EXPECT_TRUE(fromBridge.endsWithin(0ms)) << "the stream ends inside a frame";
  }
}

// The application's frames fill the browser's pipe and the bridge is in the
// middle of writing one when the signal comes. A browser that reads within
// the second gets whole frames up to the end of the stream; one that never
// reads does not keep the bridge.
TEST_F(BridgeProgramTest, AStopSignalLetsTheFrameUnderWayFinishWithinOneSecond) {
  const struct {
    std::string_view name;
    std::optional<std::chrono::milliseconds> readAfter;  // nothing: never
    int signal;
    std::string_view signalName;
  } kCases[] = {{"browser reads soon", 300ms, SIGTERM, "SIGTERM"},
                {"browser never reads", std::nullopt, SIGTERM, "SIGTERM"},
                {"SIGUSR1, browser reads soon", 300ms, SIGUSR1, "SIGUSR1"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [app, bridge, toBridge, fromBridge, connection] = startWithScriptedApp();
    ASSERT_TRUE(connection);
    // Three times what the browser's pipe holds.
    Bytes appFrames;
    for (int i = 1; i <= 3; ++i) {
      appFrames += *Framing::encode(paddedEnvelope("a-" + std::to_string(i), "config.push", 1000 * 1024),
                                    Framing::maxMessageSize);
    }
    std::thread appWriter(
        [&] { (void)UnixSocket::writeAll(connection.get(), appFrames, testing::roomWithin(connection.get(), 10s)); });
    std::this_thread::sleep_for(300ms);

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(bridge.signal(c.signal));
    if (c.readAfter) {
      std::this_thread::sleep_for(*c.readAfter);
      TimedFrames fromBridge(bridge.output(), Framing::maxMessageSize);
      int frames = 0;
      while (fromBridge.receive(patience)) ++frames;
      EXPECT_GE(frames, 1);
      EXPECT_TRUE(fromBridge.endsWithin(0ms)) << "the stream ends inside a frame";
    }
    EXPECT_EQ(bridge.waitForExit(exitAfterStop), ExitStatus::exited(128 + c.signal));
    appWriter.join();  // the bridge's end has closed, or the stall limit ends the write
    RecordProperty(std::string(c.name) + "_exit_ms", millisecondsSince(signalled));
    const auto lines = logLines(bridge);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), logPrefix + "exiting: " + std::string(c.signalName));
  }
}

}  // namespace
}  // namespace velmora
