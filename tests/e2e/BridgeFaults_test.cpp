// velmora-bridge as a process against peers that misbehave: an application
// that stops reading, is stopped or floods the bridge with bad frames, a
// browser that stops reading, reads late through non-blocking pipes or
// leaves in the middle of a frame. Nothing may hang, the bridge may not
// outlive its browser, and every request still gets its answer.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "VelmoraWire/envelope/Envelope.h"
#include "platform/testing/ProcessStatus.h"
#include "platform/testing/Sanitizers.h"
#include "tests/e2e/BridgeProcess.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace testing::bridge_process;

// Long enough for the bridge's one-second grace after the browser leaves,
// plus a slow start under the sanitizers; far below any hang.
constexpr auto exitSoon = 6000ms;

// A valid request of about `size` bytes.
Bytes batch(std::string_view id, std::size_t size) {
  return paddedEnvelope(id, "grab.batch", size);
}

// Writes `payload` as frames to the bridge's input until the pipe takes no
// more, without ever blocking the test: the bridge has stopped reading.
// Returns how many whole frames went in.
int fillInput(ChildProcess& bridge, std::string_view payload) {
  ::fcntl(bridge.input(), F_SETFL, ::fcntl(bridge.input(), F_GETFL) | O_NONBLOCK);
  const Bytes frame = *Framing::encode(payload, Framing::maxMessageSize);
  int frames = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string_view rest = frame;
    auto idleSince = std::chrono::steady_clock::now();
    while (!rest.empty()) {
      const ssize_t written = ::write(bridge.input(), rest.data(), rest.size());
      if (written > 0) {
        rest.remove_prefix(static_cast<std::size_t>(written));
        idleSince = std::chrono::steady_clock::now();
        continue;
      }
      if (written < 0 && errno != EAGAIN) return frames;
      // The pipe is full; it stays full once the bridge is stuck.
      if (std::chrono::steady_clock::now() - idleSince > 300ms) return frames;
      std::this_thread::sleep_for(5ms);
    }
    ++frames;
  }
  ADD_FAILURE() << "the bridge kept reading its input";
  return frames;
}

class BridgeFaultsTest : public BridgeProgramTest {
 protected:
  // Closes the browser's end of the input and expects the bridge to end
  // soon, with the usual status and last line.
  void expectExitSoonAfterInputCloses(ChildProcess& bridge) {
    bridge.closeInput();
    EXPECT_EQ(bridge.waitForExit(exitSoon), ExitStatus::exited(0))
        << "still running " << exitSoon.count() << " ms after the browser left";
    lines = logLines(bridge);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), logPrefix + "exiting: endOfInput");
  }

  std::vector<std::string> lines;  // the bridge's log, once it has ended
};

TEST_F(BridgeFaultsTest, ExitsSoonAfterTheBrowserLeavesWhileTheAppDoesNotRead) {
  auto [app, bridge, toBridge, fromBridge, connection] = startWithScriptedApp();
  // The connection is accepted and never read again.
  ASSERT_TRUE(app.hello().has_value());
  EXPECT_GT(fillInput(bridge, batch("o-1", 512 * 1024)), 0);
  expectExitSoonAfterInputCloses(bridge);
}

TEST_F(BridgeFaultsTest, ExitsSoonAfterTheBrowserLeavesWhileTheAppIsStopped) {
  ChildProcess stub = startStub();
  auto [bridge, toBridge, fromBridge] = startWithHello();
  ASSERT_TRUE(fromBridge.receive(patience).has_value());  // the welcome: connected
  ASSERT_TRUE(stub.signal(SIGSTOP));
  EXPECT_GT(fillInput(bridge, batch("o-1", 512 * 1024)), 0);
  expectExitSoonAfterInputCloses(bridge);
  stub.signal(SIGCONT);
}

// Error replies wait for a browser that does not read its end of stdout,
// on pipes handed over blocking or not.
TEST_F(BridgeFaultsTest, ExitsSoonAfterTheBrowserLeavesWithoutReadingItsReplies) {
  // Each gets an error reply of about the same size, carrying the id back:
  // 128 characters of many combining marks each, so a few hundred replies
  // fill the pipe (and the log stays short).
  Bytes id;
  for (int i = 0; i < 128; ++i) {
    id += "a";
    for (int mark = 0; mark < 40; ++mark) id += "\u0301";
  }
  const Bytes bad = R"({"v":0,"id":")" + id + R"(","kind":"grab.offer","body":{}})";
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking pipes" : "blocking pipes");
    nonBlockingPipes = nonBlocking;
    ChildProcess bridge = startBridge();
    EXPECT_GT(fillInput(bridge, bad), 0);
    expectExitSoonAfterInputCloses(bridge);
  }
}

// The application accepts the connection and then stops reading: after the
// stall limit the write fails like any other, and the request is answered.
TEST_F(BridgeFaultsTest, AWriteTheAppStopsTakingFailsAndIsAnswered) {
  auto [app, bridge, toBridge, fromBridge, connection] = startWithScriptedApp();
  // More than the socket holds, whatever room the system grants the
  // bridge's send buffer (a browser frame's worth, at most twice that): one
  // of the writes stalls, and the batches after it wait in the pipe.
  const std::vector<std::string> ids = {"o-1", "o-2", "o-3"};
  for (const auto& id : ids) ASSERT_TRUE(toBridge.send(batch(id, Framing::maxMessageSize)));
  const auto reply = fromBridge.receive(15s);
  ASSERT_TRUE(reply.has_value());
  const auto answers = [&](const std::string& id) {
    return *reply == R"({"body":{},"err":{"code":"app_unavailable","message":"Velmora is not running"},)"
                     R"("id":"b-1","kind":"grab.batch","re":")" +
                         id + R"(","v":1})";
  };
  EXPECT_TRUE(std::any_of(ids.begin(), ids.end(), answers)) << *reply;
  expectExitSoonAfterInputCloses(bridge);
  EXPECT_NE(std::find(lines.begin(), lines.end(), logPrefix + "app unavailable: write: Connection timed out"),
            lines.end());
}

// An application that reads slowly but steadily is never cut off, however
// long one write takes.
TEST_F(BridgeFaultsTest, ASlowAppThatKeepsReadingIsNotCut) {
  auto [app, bridge, toBridge, fromBridge, connection] = startWithScriptedApp();
  const Bytes big = batch("o-1", 1000 * 1024);
  ASSERT_TRUE(toBridge.send(big));
  // About 160 KB/s: the megabyte takes longer than the stall limit.
  Bytes received;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (received.size() < big.size() + 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    const auto bytes = UnixSocket::read(connection.get(), 16 * 1024);
    if (!bytes) break;
    received += *bytes;
  }
  EXPECT_EQ(received, *Framing::encode(big, Framing::maxMessageSize));
  bridge.closeInput();
  EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
  for (const auto& line : logLines(bridge)) EXPECT_FALSE(line.starts_with(logPrefix + "app unavailable")) << line;
}

TEST_F(BridgeFaultsTest, ABrowserLeavingInTheMiddleOfAFrameEndsCleanly) {
  auto [app, bridge, toBridge, fromBridge, connection] = startWithScriptedApp();
  const Bytes frame = *Framing::encode(hello("h-2"), Framing::maxMessageSize);
  ASSERT_TRUE(UnixSocket::writeAll(bridge.input(), std::string_view(frame).substr(0, frame.size() / 2)));
  bridge.closeInput();
  EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
  EXPECT_EQ(logLines(bridge).back(), logPrefix + "exiting: endOfInput");
  TimedFrames atApp(connection.get(), Framing::maxAppMessageSize);
  EXPECT_TRUE(atApp.endsWithin(patience));  // nothing of the half frame reached the app
}

TEST_F(BridgeFaultsTest, AnAppLeavingInTheMiddleOfAFrameOrOverTheLimitEndsTheBridge) {
  const struct {
    std::string_view name;
    Bytes lastBytes;
    std::vector<std::string> lastLines;
  } kCases[] = {
      {"half a frame",
       Bytes("\x20\x00\x00\x00{\"v\":1", 10),
       {logPrefix + "app disconnected", logPrefix + "exiting: appDisconnected"}},
      {"header over 64 MiB",
       Bytes("\x01\x00\x00\x04", 4),
       {logPrefix + "app frame over 67108864 bytes; dropping app connection", logPrefix + "app disconnected",
        logPrefix + "exiting: appDisconnected"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [app, bridge, toBridge, fromBridge, connection] = startWithScriptedApp();
    ASSERT_TRUE(UnixSocket::writeAll(connection.get(), c.lastBytes));
    connection.reset();
    EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
    auto lines = logLines(bridge);
    ASSERT_GE(lines.size(), c.lastLines.size());
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(c.lastLines.size()));
    EXPECT_EQ(lines, c.lastLines);
    EXPECT_EQ(bridge.outputToEnd(patience), "");  // nothing reached the browser
  }
}

// Pipes handed over non-blocking, as some launchers and wrappers do: "no
// bytes yet" is not the end of the input, and "no room yet" on the output is
// waited out, so a browser that reads late still gets every frame.
TEST_F(BridgeFaultsTest, NonBlockingPipesAreWaitedOnLikeBlockingOnes) {
  ScriptedApp app(socketPath);
  nonBlockingPipes = true;
  ChildProcess bridge = startBridge();
  std::this_thread::sleep_for(300ms);  // the bridge meets an empty input first
  TimedFrames toBridge(bridge.input(), Framing::maxMessageSize);
  ASSERT_TRUE(toBridge.send(hello()));
  UniqueFd connection = app.acceptHello();
  ASSERT_TRUE(app.hello().has_value()) << "the bridge took its empty input for the end";

  // Three times what the browser's pipe holds, read only 1.5 s later.
  constexpr int frameCount = 31;
  Bytes appFrames;
  for (int i = 1; i <= frameCount; ++i) {
    appFrames += *Framing::encode(batch("a-" + std::to_string(i), 100 * 1024), Framing::maxMessageSize);
  }
  std::thread appWriter(
      [&] { (void)UnixSocket::writeAll(connection.get(), appFrames, testing::roomWithin(connection.get(), 10s)); });
  std::this_thread::sleep_for(1500ms);
  TimedFrames fromBridge(bridge.output(), Framing::maxMessageSize);
  const auto readingFrom = std::chrono::steady_clock::now();
  int received = 0;
  while (received < frameCount) {
    const auto frame = fromBridge.receive(patience);
    if (!frame) break;
    ++received;
    EXPECT_TRUE(frame->starts_with(R"({"v":1,"id":"a-)" + std::to_string(received) + R"(")")) << frame->substr(0, 40);
  }
  RecordProperty("read_ms", millisecondsSince(readingFrom));
  appWriter.join();
  EXPECT_EQ(received, frameCount);
  expectExitSoonAfterInputCloses(bridge);
}

// Bad frames from the application in one write while the write to it is held
// up: the replies its best-effort queue has no room for are dropped, and the
// log says how many, once for the burst.
TEST_F(BridgeFaultsTest, RepliesDroppedFromABurstOfBadAppFramesAreCountedOnce) {
  ScriptedApp app(socketPath);
  ChildProcess bridge = startBridge();
  // No hello, so no diagnostics join the replies. More batches than the
  // socket holds keep the write to the application, and every reply behind
  // it, waiting while the application does not read.
  constexpr int batchCount = 5;
  Bytes batches;
  for (int i = 1; i <= batchCount; ++i) {
    batches += *Framing::encode(batch("o-" + std::to_string(i), 1000 * 1024), Framing::maxMessageSize);
  }
  std::thread browserWriter(
      [&] { (void)UnixSocket::writeAll(bridge.input(), batches, testing::roomWithin(bridge.input(), 10s)); });
  UniqueFd connection = app.accept();
  ASSERT_TRUE(connection);
  std::this_thread::sleep_for(300ms);

  constexpr int badCount = 40;
  Bytes bad;
  for (int i = 1; i <= badCount; ++i) {
    bad += *Framing::encode(R"({"v":0,"id":"x-)" + std::to_string(i) + R"(","kind":"grab.offer","body":{}})",
                            Framing::maxMessageSize);
  }
  ASSERT_TRUE(UnixSocket::writeAll(connection.get(), bad));
  std::this_thread::sleep_for(300ms);

  TimedFrames fromBridge(connection.get(), 67108864);
  int batchesReceived = 0;
  int repliesReceived = 0;
  while (const auto frame = fromBridge.receive(batchesReceived < batchCount ? patience : 1000ms)) {
    if (frame->find(R"("kind":"grab.batch")") != std::string::npos && frame->find(R"("re":)") == std::string::npos) {
      ++batchesReceived;
    } else if (frame->find(R"("re":"x-)") != std::string::npos) {
      ++repliesReceived;
    }
  }
  browserWriter.join();
  EXPECT_EQ(batchesReceived, batchCount);
  expectExitSoonAfterInputCloses(bridge);

  const std::string droppedSuffix = " replies to the application dropped";
  std::vector<int> dropped;
  for (const auto& line : lines) {
    if (!line.starts_with(logPrefix) || !line.ends_with(droppedSuffix)) continue;
    const std::string count = line.substr(logPrefix.size(), line.size() - logPrefix.size() - droppedSuffix.size());
    dropped.push_back(std::stoi(count));
  }
  ASSERT_EQ(dropped.size(), 1u) << "one line for the burst; replies received: " << repliesReceived;
  RecordProperty("dropped", dropped[0]);
  EXPECT_GT(dropped[0], 0);
  EXPECT_EQ(dropped[0] + repliesReceived, badCount);
}

// Under a limit on its address space 100 MiB above what it holds, the
// bridge still answers a 64 MiB frame from the application (checking it in
// the parser's tree took 13 times its size, and the bridge ended with "out
// of memory"): checked where it lies and answered "use chunk", or, when
// even that cannot have its memory, refused as too large to check. Either
// way it goes on relaying in both directions.
TEST_F(BridgeFaultsTest, UnderAnAddressSpaceLimitALargeAppFrameIsAnsweredAndTheRelayGoesOn) {
  if (testing::addressSpaceIsTheSanitizers) GTEST_SKIP() << testing::addressSpaceLimitLeftToThePlainBuild;
  constexpr std::size_t mebibyte = 1 << 20;
  constexpr std::size_t frameSize = 64 * mebibyte - 1024;
  const auto filled = [&](std::string head, std::string_view piece, std::string_view tail) {
    head.reserve(frameSize);
    while (head.size() + piece.size() + tail.size() <= frameSize) head += piece;
    return head + std::string(tail);
  };
  const struct {
    std::string_view name;
    Bytes frame;
    std::string_view message;
    std::string re;
    std::string logLine;
  } kCases[] = {
      {"small numbers", filled(R"({"v":1,"id":"big-1","kind":"grab.batch","body":{"n":[0)", ",0", "]}}"),
       "browser-bound frames are limited to 1048576 bytes; use chunk", "big-1", "app frame big-1 is "},
      {"an id that cannot be decoded", filled(R"({"v":1,"kind":"grab.batch","body":{},"id":")", "i", R"("})"),
       Envelope::tooLargeToCheckMessage, "", "rejected app frame: frame too large to check"},
  };
  const Bytes push = R"({"v":1,"id":"a-9","kind":"config.push","body":{}})";
  const Bytes ping = R"({"v":1,"id":"p-1","kind":"session.ping","body":{}})";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(socketPath.c_str());
    ScriptedApp app(socketPath);
    ChildProcess bridge = startBridge();
    TimedFrames toBridge(bridge.input(), Framing::maxMessageSize);
    TimedFrames fromBridge(bridge.output(), Framing::maxMessageSize);
    ASSERT_TRUE(toBridge.send(hello()));
    UniqueFd connection = app.acceptHello();
    ASSERT_TRUE(app.hello().has_value());
    TimedFrames appSide(connection.get(), 64 * mebibyte);
    // A frame each way first: every thread of the bridge has started and
    // holds its stack before the limit is measured.
    ASSERT_TRUE(appSide.send(push));
    ASSERT_EQ(fromBridge.receive(patience), push);
    const std::size_t held = testing::processStatusBytes(bridge.pid(), "VmSize");
    ASSERT_GT(held, 0u);
    const rlimit limit{held + 100 * mebibyte, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(bridge.pid(), RLIMIT_AS, &limit, nullptr), 0);

    ASSERT_GE(c.frame.size(), frameSize - 1);
    ASSERT_TRUE(appSide.send(c.frame));
    // The bridge's next frame to the application that is no diagnostic.
    const auto nextToApp = [&]() -> nlohmann::json {
      for (int frames = 0; frames < 10; ++frames) {
        const auto payload = appSide.receive(patience);
        if (!payload) return nullptr;
        auto value = nlohmann::json::parse(*payload);
        if (value.value("kind", "") != "diag.error") return value;
      }
      return nullptr;
    };
    const nlohmann::json answer = nextToApp();
    ASSERT_TRUE(answer.is_object()) << "no answer to the large frame";
    EXPECT_EQ(answer["err"]["code"], "too_large");
    EXPECT_EQ(answer["err"]["message"], c.message);
    EXPECT_EQ(answer.value("re", ""), c.re);
    std::printf("%s: answered with the bridge's memory peaking at %zu bytes\n", std::string(c.name).c_str(),
                testing::processStatusBytes(bridge.pid(), "VmHWM"));

    ASSERT_TRUE(appSide.send(push));
    EXPECT_EQ(fromBridge.receive(patience), push);
    ASSERT_TRUE(toBridge.send(ping));
    EXPECT_EQ(nextToApp(), nlohmann::json::parse(ping));
    expectExitSoonAfterInputCloses(bridge);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.starts_with(logPrefix + c.logLine); }));
  }
}

}  // namespace
}  // namespace velmora
