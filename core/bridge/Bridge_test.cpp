#include "core/bridge/Bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/testing/Frames.h"
#include "core/session/SocketChannel.h"
#include "core/testing/FakeApp.h"
#include "platform/testing/FakeClock.h"
#include "platform/threads/DetachedThread.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeChannel;
using testing::FakeClock;
using testing::FakeConnector;
using testing::frameOf;
using testing::lengthPrefix;

Bytes envelope(std::string_view id, std::string_view kind, std::string_view extra = "") {
  return R"({"v":1,"id":")" + std::string(id) + R"(","kind":")" + std::string(kind) + R"(","body":{})" +
         std::string(extra) + "}";
}

// A valid envelope of exactly `size` bytes.
Bytes envelopeOfSize(std::size_t size, std::string_view id = "big") {
  const Bytes head = R"({"v":1,"id":")" + std::string(id) + R"(","kind":"grab.batch","body":{"pad":")";
  const Bytes tail = R"("}})";
  return head + Bytes(size - head.size() - tail.size(), 'x') + tail;
}

// A browser stream the test hands out chunk by chunk (nothing or an empty
// chunk at the end), read into the bridge's buffer a piece at a time when a
// chunk does not fit.
Bridge::Read chunks(std::function<std::optional<Bytes>()> next) {
  auto pending = std::make_shared<Bytes>();
  return [next = std::move(next), pending](std::span<char> into) -> std::size_t {
    if (pending->empty()) {
      auto chunk = next();
      if (!chunk || chunk->empty()) return 0;
      *pending = std::move(*chunk);
    }
    const std::size_t count = std::min(pending->size(), into.size());
    std::copy_n(pending->data(), count, into.data());
    pending->erase(0, count);
    return count;
  };
}

// What the bridge wrote to the browser and to its log. Shared with the
// bridge's threads, which may outlive a test body.
struct Sinks {
  std::mutex lock;
  std::condition_variable changed;
  Bytes browser;
  std::vector<std::string> log;
  bool failBrowserWrites = false;

  std::vector<Bytes> browserPayloads() {
    std::lock_guard guard(lock);
    FrameDecoder decoder(1 << 30);
    decoder.append(browser);
    std::vector<Bytes> payloads;
    (void)decoder.drain([&](Bytes payload) { payloads.push_back(std::move(payload)); });
    return payloads;
  }

  bool waitForLog(std::string_view line, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, timeout, [&] { return std::find(log.begin(), log.end(), line) != log.end(); });
  }

  std::vector<std::string> lines() {
    std::lock_guard guard(lock);
    return log;
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() { bridge = makeBridge(); }

  std::shared_ptr<Bridge> makeBridge(std::shared_ptr<const platform::Clock> clock = platform::Clock::steady()) {
    return Bridge::make(
        connector,
        [sinks = sinks](std::string_view bytes) -> std::expected<void, std::string> {
          std::lock_guard guard(sinks->lock);
          if (sinks->failBrowserWrites) return std::unexpected("write: Broken pipe");
          sinks->browser.append(bytes);
          sinks->changed.notify_all();
          return {};
        },
        [sinks = sinks](std::string_view line) {
          std::lock_guard guard(sinks->lock);
          sinks->log.emplace_back(line);
          sinks->changed.notify_all();
        },
        std::move(clock));
  }

  ~BridgeTest() override {
    platform::failThreadStarts(0);
    // Let every reader thread end before the next test.
    for (auto& channel : channels) channel->close();
  }

  std::shared_ptr<FakeChannel> prepareChannel() {
    channels.push_back(connector->prepareChannel());
    return channels.back();
  }

  void fromBrowser(std::string_view payload) { bridge->receiveFromBrowser(frameOf(payload)); }

  // Waits for the bridge to stop on its own.
  std::optional<Bridge::Exit> waitForExit(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!bridge->exit() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return bridge->exit();
  }

  // Sends a hello on a fresh channel and waits until it reached the app.
  std::shared_ptr<FakeChannel> connectWithHello() {
    auto channel = prepareChannel();
    fromBrowser(envelope("h-1", "session.hello"));
    channel->waitForPayloads(1);
    return channel;
  }

  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<Sinks> sinks = std::make_shared<Sinks>();
  std::vector<std::shared_ptr<FakeChannel>> channels;
  std::shared_ptr<Bridge> bridge;
};

TEST_F(BridgeTest, RunEndsWithEndOfInputWithoutConnecting) {
  for (auto end : {std::optional<Bytes>{}, std::optional<Bytes>{""}}) {
    auto fresh = Bridge::make(
        connector, [](std::string_view) -> std::expected<void, std::string> { return {}; }, [](std::string_view) {});
    EXPECT_EQ(fresh->run(chunks([end] { return end; })), Bridge::Exit::endOfInput);
  }
  EXPECT_EQ(connector->connects(), 0);
}

TEST_F(BridgeTest, RelaysValidEnvelopesByteForByteOverOneConnection) {
  auto channel = prepareChannel();
  const Bytes hello = R"({ "v" : 1, "id":"h-1","kind":"session.hello","body":{"x":"a\/b"}})";
  const Bytes offer = envelope("o-1", "grab.offer");
  const Bytes third = envelope("o-2", "grab.offer");
  const Bytes stream = frameOf(hello) + frameOf(offer) + frameOf(third);
  bridge->receiveFromBrowser(stream.substr(0, stream.size() - 5));  // two and a half frames
  EXPECT_EQ(channel->sentPayloads(), (std::vector<Bytes>{hello, offer}));
  bridge->receiveFromBrowser(stream.substr(stream.size() - 5));
  EXPECT_EQ(channel->sentPayloads(), (std::vector<Bytes>{hello, offer, third}));
  EXPECT_EQ(connector->connects(), 1);
  EXPECT_EQ(sinks->lines(), std::vector<std::string>{"connected to app"});

  const Bytes reply = envelope("a-1", "session.welcome", R"(,"re":"h-1","z":[1,2.50,"\u00e9"])");
  channel->deliver(frameOf(reply));
  const Bytes push = envelope("a-2", "config.push");
  channel->deliver(frameOf(push).substr(0, 3));
  channel->deliver(frameOf(push).substr(3));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sinks->browserPayloads().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sinks->browserPayloads(), (std::vector<Bytes>{reply, push}));
}

TEST_F(BridgeTest, OversizeBrowserHeaderStopsTheBridge) {
  auto channel = prepareChannel();
  bridge->receiveFromBrowser(frameOf(envelope("x-1", "grab.offer")) + lengthPrefix(1048577));
  EXPECT_EQ(bridge->exit(), Bridge::Exit::protocolViolation);
  EXPECT_EQ(connector->connects(), 0);  // the frame before the bad header was not relayed
  EXPECT_EQ(sinks->lines(), std::vector<std::string>{"browser frame over 1048576 bytes; closing"});
  EXPECT_EQ(sinks->browserPayloads(),
            std::vector<Bytes>{R"({"body":{},"err":{"code":"too_large","message":"frame exceeds 1048576 bytes"},)"
                               R"("id":"b-1","kind":"bridge.error","v":1})"});
  fromBrowser(envelope("x-2", "grab.offer"));
  EXPECT_EQ(connector->connects(), 0);  // nothing relayed once stopped
}

TEST_F(BridgeTest, FrameOfExactlyTheLimitIsAccepted) {
  auto channel = prepareChannel();
  const Bytes payload = envelopeOfSize(1048576);
  bridge->receiveFromBrowser(lengthPrefix(1048576));
  EXPECT_FALSE(bridge->exit().has_value());
  bridge->receiveFromBrowser(payload);
  EXPECT_EQ(channel->sentPayloads(), std::vector<Bytes>{payload});
}

TEST_F(BridgeTest, InvalidBrowserEnvelopesAreAnsweredToTheBrowser) {
  fromBrowser(R"({"v":0,"id":"r-7","kind":"grab.offer","body":{}})");
  fromBrowser("");
  fromBrowser(R"({"v":1,"id":"r-8","kind":"Bad","body":{}})");
  EXPECT_EQ(connector->connects(), 0);
  EXPECT_EQ(sinks->browserPayloads(),
            (std::vector<Bytes>{
                R"({"body":{},"err":{"code":"bad_envelope","message":"v must be a positive integer"},)"
                R"("id":"b-1","kind":"grab.offer","re":"r-7","v":1})",
                R"({"body":{},"err":{"code":"bad_envelope","message":"frame is not a JSON object"},)"
                R"("id":"b-2","kind":"bridge.error","v":1})",
                R"({"body":{},"err":{"code":"bad_envelope","message":"kind must look like area.action"},)"
                R"("id":"b-3","kind":"bridge.error","re":"r-8","v":1})",
            }));
  EXPECT_EQ(sinks->lines(), (std::vector<std::string>{"rejected browser frame: v must be a positive integer",
                                                      "rejected browser frame: frame is not a JSON object",
                                                      "rejected browser frame: kind must look like area.action"}));
  EXPECT_FALSE(bridge->exit().has_value());
}

TEST_F(BridgeTest, UnreachableAppAnswersOnlyRequests) {
  fromBrowser(envelope("o-1", "grab.offer"));
  fromBrowser(envelope("o-2", "grab.verdict", R"(,"re":"a-9")"));
  EXPECT_EQ(connector->connects(), 2);  // every payload tries again
  EXPECT_EQ(sinks->browserPayloads(),
            std::vector<Bytes>{R"({"body":{},"err":{"code":"app_unavailable","message":"Velmora is not running"},)"
                               R"("id":"b-1","kind":"grab.offer","re":"o-1","v":1})"});
  EXPECT_EQ(sinks->lines(),
            (std::vector<std::string>{"app unavailable: app not reachable at /fake.sock: connect: No such file",
                                      "app unavailable: app not reachable at /fake.sock: connect: No such file"}));
}

TEST_F(BridgeTest, AppFramesAreCheckedBeforeTheBrowserSeesThem) {
  auto channel = connectWithHello();
  const Bytes exactlyTheLimit = envelopeOfSize(1048576, "fits");
  const Bytes overTheLimit = envelopeOfSize(1048577, "huge");
  channel->deliver(frameOf(R"({"v":1,"id":"a-1","kind":"nope","body":{}})") + frameOf(overTheLimit) +
                   frameOf(exactlyTheLimit));
  // Each bad frame: an error reply to the app, then a diagnostic.
  const auto toApp = channel->waitForPayloads(5);
  ASSERT_EQ(toApp.size(), 5u);
  EXPECT_EQ(toApp[1], R"({"body":{},"err":{"code":"bad_envelope","message":"kind must look like area.action"},)"
                      R"("id":"b-1","kind":"bridge.error","re":"a-1","v":1})");
  EXPECT_EQ(toApp[2], R"({"body":{"browser":"other","code":"app_frame_rejected","count":1,)"
                      R"("message":"The bridge rejected a frame from the app.","source":"bridge"},)"
                      R"("id":"b-2","kind":"diag.error","v":1})");
  EXPECT_EQ(toApp[3], R"({"body":{},"err":{"code":"too_large","message":"browser-bound frames are limited to )"
                      R"(1048576 bytes; use chunk"},"id":"b-3","kind":"grab.batch","re":"huge","v":1})");
  EXPECT_EQ(toApp[4], R"({"body":{"browser":"other","code":"app_frame_too_large","count":1,)"
                      R"("message":"A frame from the app was too large for the browser.","source":"bridge"},)"
                      R"("id":"b-4","kind":"diag.error","v":1})");
  ASSERT_TRUE(sinks->waitForLog("app frame huge is 1048577 bytes; not forwarded"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sinks->browserPayloads().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sinks->browserPayloads(), std::vector<Bytes>{exactlyTheLimit});
  EXPECT_TRUE(sinks->waitForLog("rejected app frame: kind must look like area.action"));
}

TEST_F(BridgeTest, DiagnosticsNeedAHelloOnTheCurrentChannelAndStopAtFive) {
  auto channel = prepareChannel();
  fromBrowser(envelope("o-1", "grab.offer"));
  fromBrowser(envelope("h-0", "session.hello", R"(,"re":"x")"));  // a reply does not arm
  fromBrowser("not json");
  fromBrowser(envelope("h-1", "session.hello"));
  for (int i = 0; i < 7; ++i) fromBrowser("not json");
  fromBrowser(envelope("p-1", "session.ping"));
  // Diagnostics about browser frames go out in the browser's order: a sixth
  // would come before the ping.
  const auto sent = channel->waitForPayloads(9);
  const auto diagnostics = std::count_if(sent.begin(), sent.end(), [](const Bytes& p) {
    return Envelope::validate(paddedBytes(p))->kind == "diag.error";
  });
  EXPECT_EQ(diagnostics, 5);
  EXPECT_EQ(sent.size(), 4u + 5u);  // offer, reply-hello, hello, ping and five diagnostics
}

TEST_F(BridgeTest, AHelloThatIsItselfAReplyDoesNotArmDiagnostics) {
  auto channel = prepareChannel();
  const Bytes replyHello = envelope("h-0", "session.hello", R"(,"re":"x")");
  fromBrowser(replyHello);
  fromBrowser("not json");  // armed, its diagnostic would come next
  fromBrowser(envelope("p-1", "session.ping"));
  EXPECT_EQ(channel->waitForPayloads(2), (std::vector<Bytes>{replyHello, envelope("p-1", "session.ping")}));
}

TEST_F(BridgeTest, DiagnosticsAboutBrowserFramesKeepTheBrowsersOrder) {
  auto channel = connectWithHello();
  fromBrowser("not json");
  fromBrowser(envelope("o-1", "grab.offer"));
  const auto sent = channel->waitForPayloads(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Envelope::validate(paddedBytes(sent[1]))->kind, "diag.error");
  EXPECT_EQ(sent[2], envelope("o-1", "grab.offer"));
}

TEST_F(BridgeTest, ReconnectNeedsANewHelloForDiagnostics) {
  auto first = connectWithHello();
  first->failSends();
  auto second = prepareChannel();
  fromBrowser(envelope("o-1", "grab.offer"));  // fails on the first channel, which is dropped
  EXPECT_TRUE(first->closed());
  fromBrowser(envelope("o-2", "grab.offer"));  // reconnects
  fromBrowser("not json");                     // no hello on this channel yet: no diagnostic
  fromBrowser(envelope("o-3", "grab.offer"));
  EXPECT_EQ(second->waitForPayloads(2),
            (std::vector<Bytes>{envelope("o-2", "grab.offer"), envelope("o-3", "grab.offer")}));
  EXPECT_FALSE(bridge->exit().has_value());  // the old reader ended silently
  const auto lines = sinks->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "connected to app"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "app disconnected"), 0);
  EXPECT_EQ(lines[1], "app unavailable: write: " + std::string(std::strerror(EPIPE)));
  EXPECT_EQ(sinks->browserPayloads().front(),
            R"({"body":{},"err":{"code":"app_unavailable","message":"Velmora is not running"},)"
            R"("id":"b-1","kind":"grab.offer","re":"o-1","v":1})");
}

TEST_F(BridgeTest, TheAppEndingItsStreamStopsTheBridge) {
  const struct {
    std::string_view name;
    Bytes lastBytes;
    std::vector<std::string> lines;
  } kCases[] = {
      {"closed", "", {"connected to app", "app disconnected"}},
      {"header over 64 MiB",
       lengthPrefix(67108865),
       {"connected to app", "app frame over 67108864 bytes; dropping app connection", "app disconnected"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fresh = Bridge::make(
        connector, [](std::string_view) -> std::expected<void, std::string> { return {}; },
        [sinks = sinks](std::string_view line) {
          std::lock_guard guard(sinks->lock);
          sinks->log.emplace_back(line);
        });
    sinks->log.clear();
    auto channel = prepareChannel();
    std::promise<void> browserDone;
    auto running = std::async(std::launch::async, [&] {
      bool sent = false;
      return fresh->run(chunks([&]() -> std::optional<Bytes> {
        if (!std::exchange(sent, true)) return frameOf(envelope("o-1", "grab.offer"));
        browserDone.get_future().wait();  // the browser stays quiet
        return std::nullopt;
      }));
    });
    channel->waitForPayloads(1);
    if (c.lastBytes.empty())
      channel->endStream();
    else
      channel->deliver(c.lastBytes);
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(running.get(), Bridge::Exit::appDisconnected);
    EXPECT_TRUE(channel->closed());
    EXPECT_EQ(sinks->lines(), c.lines);
    browserDone.set_value();
  }
}

TEST_F(BridgeTest, AFailedBrowserWriteStopsEverything) {
  auto channel = connectWithHello();
  sinks->failBrowserWrites = true;
  channel->deliver(frameOf(envelope("a-1", "session.welcome", R"(,"re":"h-1")")));
  ASSERT_EQ(waitForExit(), Bridge::Exit::outputFailed);
  // The reason is set first; the last diagnostic goes out, then the channel closes.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!channel->closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(channel->closed());
  const auto toApp = channel->sentPayloads();
  ASSERT_EQ(toApp.size(), 2u);  // the hello, then the last diagnostic
  EXPECT_EQ(toApp[1], R"({"body":{"browser":"other","code":"output_failed","count":1,)"
                      R"("message":"Writing to the browser failed; the bridge stopped.","source":"bridge"},)"
                      R"("id":"b-1","kind":"diag.error","v":1})");
  sinks->failBrowserWrites = false;
  fromBrowser(envelope("o-1", "grab.offer"));
  EXPECT_EQ(channel->sentPayloads().size(), 2u);
  EXPECT_TRUE(sinks->browserPayloads().empty());
}

TEST_F(BridgeTest, ErrorIDsCountAcrossRepliesAndDiagnostics) {
  auto channel = connectWithHello();
  fromBrowser("[]");                // diagnostic b-1, reply b-2
  channel->deliver(frameOf("{}"));  // reply to the app b-3, diagnostic b-4
  channel->waitForPayloads(4);
  fromBrowser(R"({"v":1,"id":"q","kind":"x"})");  // diagnostic b-5, reply b-6
  const auto browser = sinks->browserPayloads();
  ASSERT_EQ(browser.size(), 2u);
  EXPECT_EQ(Envelope::validate(paddedBytes(browser[0]))->id, "b-2");
  EXPECT_EQ(Envelope::validate(paddedBytes(browser[1]))->id, "b-6");
  std::vector<std::string> appIDs;
  for (const auto& payload : channel->waitForPayloads(5))
    appIDs.push_back(Envelope::validate(paddedBytes(payload))->id);
  EXPECT_EQ(appIDs, (std::vector<std::string>{"h-1", "b-1", "b-3", "b-4", "b-5"}));
}

TEST_F(BridgeTest, AnErrorReplyTooLargeForTheBrowserIsDroppedNotFatal) {
  // One character with many combining marks: a valid id, but the reply
  // carrying it twice would not fit a browser frame.
  const std::string prefix = R"({"v":0,"id":"a)";
  const std::string suffix = R"(","kind":"grab.offer","body":{}})";
  std::string payload = prefix;
  while (payload.size() + suffix.size() + 2 <= 1048576) payload += "\u0301";
  payload += suffix;
  fromBrowser(payload);
  EXPECT_FALSE(bridge->exit().has_value());
  EXPECT_TRUE(sinks->browserPayloads().empty());
  ASSERT_EQ(sinks->lines().size(), 2u);
  EXPECT_TRUE(sinks->lines()[1].ends_with("is too large for the browser; not sent"));
  fromBrowser("[]");
  EXPECT_EQ(sinks->browserPayloads().size(), 1u);
}

// The app floods the bridge with bad frames without reading, while the
// browser sends large frames the bridge must write to the app. The bridge's
// app reader must keep draining (its replies to the bad frames may not wait
// for the blocked write), or both sides wait for each other for ever.
TEST_F(BridgeTest, AnAppThatWritesWithoutReadingCannotDeadlockTheBridge) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  platform::UniqueFd app(fds[1]);
  struct OneChannel final : AppConnector {
    std::shared_ptr<AppChannel> channel;
    std::expected<std::shared_ptr<AppChannel>, AppUnavailable> connect() const override { return channel; }
  };
  auto connector = std::make_shared<OneChannel>();
  connector->channel = SocketChannel::make(platform::UniqueFd(fds[0]));
  auto real = Bridge::make(
      connector, [](std::string_view) -> std::expected<void, std::string> { return {}; }, [](std::string_view) {});

  const Bytes badFrame = frameOf(R"({"v":1,"id":"a","kind":"x","pad":")" + Bytes(20000, 'p') + R"("})");
  auto appSide = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) {
      if (!UnixSocket::writeAll(app.get(), badFrame)) return false;
    }
    while (UnixSocket::read(app.get(), 1 << 20)) {
    }
    return true;
  });
  auto browserSide = std::async(std::launch::async, [&] {
    for (int i = 0; i < 40; ++i) real->receiveFromBrowser(frameOf(envelopeOfSize(200000, "b" + std::to_string(i))));
  });
  ASSERT_EQ(browserSide.wait_for(20s), std::future_status::ready) << "deadlock";
  connector->channel->close();
  ASSERT_EQ(appSide.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(appSide.get());
}

// The browser closes its input while the browser reader is stuck in a write
// to an application that stopped reading: the bridge must not outlive the
// browser.
TEST_F(BridgeTest, StopsSoonAfterTheBrowserLeavesWhileAWriteToTheAppIsStuck) {
  auto clock = std::make_shared<FakeClock>();
  bridge = makeBridge(clock);
  auto channel = prepareChannel();
  channel->stallSends();
  std::promise<void> hangup;
  std::shared_future<void> hungUp = hangup.get_future().share();
  auto firstRead = std::make_shared<std::atomic<bool>>(true);
  auto running = std::async(std::launch::async, [&] {
    return bridge->run(chunks([firstRead]() -> std::optional<Bytes> {
                         if (firstRead->exchange(false)) return frameOf(envelope("o-1", "grab.offer"));
                         return std::nullopt;
                       }),
                       [hungUp] {
                         hungUp.wait();
                         return true;
                       });
  });
  ASSERT_TRUE(channel->waitForStalledSend());
  const auto closedAt = clock->now();
  hangup.set_value();
  // The watcher looks at the reader every 50 ms of the clock; it first gives
  // the reader its chance to reach the end by itself.
  constexpr auto step = 50ms;
  for (auto waited = step; waited <= Bridge::inputStallLimit; waited += step) {
    ASSERT_TRUE(clock->awaitWaitsUntil(closedAt + waited));
    EXPECT_FALSE(bridge->exit().has_value()) << "stopped after " << (waited - step).count() << " ms";
    clock->advance(step);
  }
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(running.get(), Bridge::Exit::endOfInput);
  EXPECT_GE(clock->now() - closedAt, Bridge::inputStallLimit);
  EXPECT_TRUE(sinks->waitForLog("browser input closed while the relay was blocked; stopping"));
  EXPECT_TRUE(channel->closed());
}

TEST_F(BridgeTest, NoThreadForTheAppReaderIsAnUnreachableApp) {
  auto starved = makeBridge();
  auto channel = prepareChannel();
  platform::failThreadStarts(1);
  starved->receiveFromBrowser(frameOf(envelope("o-1", "grab.offer")));
  EXPECT_TRUE(channel->closed());
  EXPECT_EQ(sinks->lines(),
            (std::vector<std::string>{"connected to app", "app unavailable: no thread to read the app connection"}));
  EXPECT_EQ(sinks->browserPayloads(),
            (std::vector<Bytes>{R"({"body":{},"err":{"code":"app_unavailable","message":"Velmora is not running"},)"
                                R"("id":"b-1","kind":"grab.offer","re":"o-1","v":1})"}));
  EXPECT_FALSE(starved->exit().has_value());
}

TEST_F(BridgeTest, NoThreadForTheAppWriterDropsItsFrameAndSaysSo) {
  auto channel = connectWithHello();
  platform::failThreadStarts(1);
  channel->deliver(frameOf("{}"));  // its error reply has no thread to go out on
  EXPECT_TRUE(sinks->waitForLog("no thread to write to the app: frame dropped"));
  channel->deliver(frameOf("[]"));  // the next ones have
  const auto sent = channel->waitForPayloads(4);
  ASSERT_EQ(sent.size(), 4u);  // the hello, then a diagnostic, the reply to "[]" and its diagnostic
  EXPECT_EQ(Envelope::validate(paddedBytes(sent[1]))->kind, "diag.error");
  EXPECT_EQ(Envelope::validate(paddedBytes(sent[2]))->kind, "bridge.error");
  EXPECT_FALSE(bridge->exit().has_value());
}

TEST_F(BridgeTest, NoThreadForTheBrowserReaderReadsOnTheCaller) {
  auto starved = makeBridge();
  auto channel = prepareChannel();
  platform::failThreadStarts(1);
  auto reads = std::make_shared<int>(0);
  EXPECT_EQ(starved->run(chunks([reads]() -> std::optional<Bytes> {
    if ((*reads)++ == 0) return frameOf(envelope("o-1", "grab.offer"));
    return std::nullopt;
  })),
            Bridge::Exit::endOfInput);
  EXPECT_EQ(channel->sentPayloads(), (std::vector<Bytes>{envelope("o-1", "grab.offer")}));
  EXPECT_EQ(sinks->lines().front(), "no thread for the browser reader: reading on the main thread");
}

}  // namespace
}  // namespace velmora
