#include "core/stub/StubApp.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "VelmoraWire/framing/FrameDecoder.h"
#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "VelmoraWire/testing/Frames.h"
#include "platform/testing/BlockedThread.h"
#include "platform/testing/ThreadSanitizer.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;
using testing::frameOf;
using Verdict = StubApp::Verdict;

// The push of the default configuration with "rev" 1, up to its id.
constexpr std::string_view defaultPushStart =
    R"({"body":{"capture":{"enabled":true,"excludeHosts":[],"excludeUrlGlobs":[],)"
    R"("extensions":["zip","dmg","pkg","iso","7z","rar","tar","gz","mp4","mkv","mp3","pdf"],)"
    R"("includeHosts":[],"mediaExtensions":["mp4","webm","m3u8","mpd"],"minSizeBytes":1048576,)"
    R"("noOverlayHosts":[]},"modifiers":{"force":"alt+shift","skip":"alt"},"rev":1,"siteRules":[],)"
    R"("ui":{"contextMenus":true,"mediaOverlay":false}},)";

// `reMember` is empty or a whole member such as "re":"c-1", with its comma.
std::string defaultPush(std::string_view id, std::string_view reMember = "") {
  return std::string(defaultPushStart) + R"("id":")" + std::string(id) + R"(","kind":"config.push",)" +
         std::string(reMember) + R"("v":1})";
}

// The "instance" of a welcome with exactly this id and re, or nothing when
// the reply is anything else. The instance must be an upper-case version 4 UUID.
std::optional<std::string> welcomeInstance(const Bytes& reply, std::string_view id, std::string_view re) {
  const std::regex welcome(
      R"re(\{"body":\{"app":\{"protocolMax":1,"protocolMin":1,"version":"0\.0\.0-stub"\},)re"
      R"re("instance":"([0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})"\},)re"
      R"re("id":")re" +
      std::string(id) + R"re(","kind":"session\.welcome","re":")re" + std::string(re) + R"re(","v":1\})re");
  std::smatch match;
  if (!std::regex_match(reply, match, welcome)) return std::nullopt;
  return match[1].str();
}

StubApp::Options withVerdict(Verdict verdict) {
  StubApp::Options options;
  options.verdict = verdict;
  return options;
}

TEST(StubAppTest, HelloIsWelcomedThenPushedThenAskedForCookies) {
  StubApp::Options options;
  options.fetchCookiesURL = "https://example.com/a/b";
  const auto app = StubApp::make(options);
  const Bytes hello = R"({"v":1,"id":"h-1","kind":"session.hello","body":{"ext":"x"}})";

  const std::vector<Bytes> first = app->handle(hello);
  ASSERT_EQ(first.size(), 3u);
  const auto firstInstance = welcomeInstance(first[0], "a-1", "h-1");
  EXPECT_TRUE(firstInstance) << first[0];
  EXPECT_EQ(first[1], defaultPush("a-2"));
  EXPECT_EQ(first[2], R"({"body":{"url":"https://example.com/a/b"},"id":"a-3","kind":"cookies.fetch","v":1})");

  // Options are read on every call; each hello gets an instance of its own.
  app->options.fetchCookiesURL.reset();
  const std::vector<Bytes> second = app->handle(hello);
  ASSERT_EQ(second.size(), 2u);
  const auto secondInstance = welcomeInstance(second[0], "a-4", "h-1");
  EXPECT_TRUE(secondInstance) << second[0];
  EXPECT_NE(firstInstance, secondInstance);
  EXPECT_EQ(second[1], defaultPush("a-5"));
}

TEST(StubAppTest, AnswersEachKindOnAFreshInstance) {
  const struct {
    std::string_view name;
    StubApp::Options options;
    Bytes request;
    std::vector<Bytes> replies;
  } cases[] = {
      {"ping",
       {},
       R"({"v":1,"id":"p","kind":"session.ping","body":{}})",
       {R"({"body":{},"id":"a-1","kind":"session.pong","re":"p","v":1})"}},
      {"bye", {}, R"({"v":1,"id":"x","kind":"session.bye","body":{}})", {}},
      {"config ack", {}, R"({"v":1,"id":"x","kind":"config.ack","body":{"rev":1}})", {}},
      // The bridge reports what it rejected; a report asks for no answer.
      {"diagnostic from the bridge",
       {},
       R"({"v":1,"id":"b-3","kind":"diag.error","body":{"side":"browser"},"err":{"code":"bad_envelope","message":"m"}})",
       {}},
      {"config get", {}, R"({"v":1,"id":"c-1","kind":"config.get","body":{}})", {defaultPush("a-1", R"("re":"c-1",)")}},
      {"offer taken",
       {},
       R"({"v":1,"id":"o","kind":"grab.offer","body":{"url":"u"}})",
       {R"({"body":{"decision":"take","jobId":"J-201"},"id":"a-1","kind":"grab.verdict","re":"o","v":1})"}},
      {"offer declined",
       withVerdict(Verdict::decline),
       R"({"v":1,"id":"o","kind":"grab.offer","body":{}})",
       {R"({"body":{"decision":"decline"},"id":"a-1","kind":"grab.verdict","re":"o","v":1})"}},
      {"offer unanswered", withVerdict(Verdict::silent), R"({"v":1,"id":"o","kind":"grab.offer","body":{}})", {}},
      {"offer failed",
       withVerdict(Verdict::error),
       R"({"v":1,"id":"o","kind":"grab.offer","body":{}})",
       {R"({"body":{},"err":{"code":"internal","message":"stub error"},"id":"a-1","kind":"grab.verdict","re":"o","v":1})"}},
      {"batch in one envelope",
       {},
       R"({"v":1,"id":"b","kind":"grab.batch","body":{"batchId":"B7","items":[1,{},"x"]}})",
       {R"({"body":{"accepted":3,"complete":true,"received":1,"ref":"B7","seq":0,"total":1},"id":"a-1","kind":"grab.batch.ack","re":"b","v":1})"}},
      {"batch chunk null",
       {},
       R"({"v":1,"id":"b","kind":"grab.batch","chunk":null,"body":{"batchId":"B","items":[]}})",
       {R"({"body":{"accepted":0,"complete":true,"received":1,"ref":"B","seq":0,"total":1},"id":"a-1","kind":"grab.batch.ack","re":"b","v":1})"}},
      {"first chunk of two",
       {},
       R"({"v":1,"id":"b","kind":"grab.batch","chunk":{"seq":0,"total":2,"ref":"r"},"body":{"batchId":"B","items":[1,2]}})",
       {R"({"body":{"complete":false,"received":1,"ref":"B","seq":0,"total":2},"id":"a-1","kind":"grab.batch.ack","re":"b","v":1})"}},
      {"last chunk written as doubles",
       {},
       R"({"v":1,"id":"b","kind":"grab.batch","chunk":{"seq":1.0,"total":2e0,"ref":"r"},"body":{"batchId":"B","items":[1]}})",
       {R"({"body":{"accepted":1,"complete":true,"received":2,"ref":"B","seq":1,"total":2},"id":"a-1","kind":"grab.batch.ack","re":"b","v":1})"}},
      {"batch without batchId or item array",
       {},
       R"({"v":1,"id":"b","kind":"grab.batch","body":{"batchId":5,"items":{"a":1}}})",
       {R"({"body":{"accepted":0,"complete":true,"received":1,"ref":"","seq":0,"total":1},"id":"a-1","kind":"grab.batch.ack","re":"b","v":1})"}},
      // The validator reads the first of duplicate members; so must the stub.
      {"batch with duplicate members",
       {},
       R"({"v":1,"id":"b","kind":"grab.batch","body":{"batchId":"first","items":[1],"batchId":"second","items":[1,2,3]},"body":{"batchId":"other"}})",
       {R"({"body":{"accepted":1,"complete":true,"received":1,"ref":"first","seq":0,"total":1},"id":"a-1","kind":"grab.batch.ack","re":"b","v":1})"}},
      {"body that is not an object",
       {},
       R"({"v":1,"id":"b","kind":"grab.batch","body":[]})",
       {R"({"body":{},"err":{"code":"bad_envelope","message":"body must be an object"},"id":"a-1","kind":"grab.batch","re":"b","v":1})"}},
      {"unknown kind",
       {},
       R"({"v":1,"id":"u","kind":"foo.bar","body":{}})",
       {R"({"body":{},"err":{"code":"unknown_kind","message":"unknown kind foo.bar"},"id":"a-1","kind":"foo.bar","re":"u","v":1})"}},
      {"a reply, even to a hello", {}, R"({"v":1,"id":"h","re":"a-9","kind":"session.hello","body":{}})", {}},
      {"bad kind",
       {},
       R"({"v":1,"id":"k","kind":"Session.hello","body":{}})",
       {R"({"body":{},"err":{"code":"bad_envelope","message":"kind must look like area.action"},"id":"a-1","kind":"bridge.error","re":"k","v":1})"}},
      {"bad version with usable id and kind",
       {},
       R"({"v":0,"id":"k","kind":"grab.offer","body":{}})",
       {R"({"body":{},"err":{"code":"bad_envelope","message":"v must be a positive integer"},"id":"a-1","kind":"grab.offer","re":"k","v":1})"}},
      {"not JSON",
       {},
       "{\"v\":1,",
       {R"({"body":{},"err":{"code":"bad_envelope","message":"frame is not a JSON object"},"id":"a-1","kind":"bridge.error","v":1})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StubApp::make(c.options)->handle(c.request), c.replies);
  }
}

// The parser counts up to 0xFFFFFF elements itself; the rest are counted.
TEST(StubAppTest, BatchOfManyItemsIsCountedInFull) {
  if (testing::underThreadSanitizer) GTEST_SKIP() << testing::sizeLimitLeftToOtherBuilds;
  for (const std::size_t count : {std::size_t{0xFFFFFF}, std::size_t{0x1000000}}) {
    SCOPED_TRACE(count);
    Bytes batch = R"({"v":1,"id":"b","kind":"grab.batch","body":{"items":[0)";
    batch.reserve(batch.size() + 2 * count + 8);
    for (std::size_t i = 1; i < count; ++i) batch += ",0";
    batch += "]}}";
    const std::vector<Bytes> replies = StubApp::make({})->handle(batch);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].starts_with(R"({"body":{"accepted":)" + std::to_string(count) + ",")) << replies[0];
  }
}

TEST(StubAppTest, IdentifiersAdvanceOnlyForRepliesSent) {
  const auto app = StubApp::make(withVerdict(Verdict::silent));
  const Bytes offer = R"({"v":1,"id":"o","kind":"grab.offer","body":{}})";
  const Bytes ping = R"({"v":1,"id":"p","kind":"session.ping","body":{}})";
  EXPECT_TRUE(app->handle(offer).empty());
  EXPECT_TRUE(app->handle(R"({"v":1,"id":"r","re":"a-1","kind":"session.pong","body":{}})").empty());
  EXPECT_TRUE(app->handle(R"({"v":1,"id":"x","kind":"session.bye","body":{}})").empty());
  EXPECT_EQ(app->handle(ping), std::vector<Bytes>{R"({"body":{},"id":"a-1","kind":"session.pong","re":"p","v":1})"});

  app->options.verdict = Verdict::take;
  EXPECT_EQ(app->handle(offer),
            std::vector<Bytes>{
                R"({"body":{"decision":"take","jobId":"J-201"},"id":"a-2","kind":"grab.verdict","re":"o","v":1})"});
  EXPECT_EQ(
      app->handle("[]"),
      std::vector<Bytes>{
          R"({"body":{},"err":{"code":"bad_envelope","message":"frame is not a JSON object"},"id":"a-3","kind":"bridge.error","v":1})"});
  EXPECT_EQ(app->handle(offer),
            std::vector<Bytes>{
                R"({"body":{"decision":"take","jobId":"J-202"},"id":"a-4","kind":"grab.verdict","re":"o","v":1})"});
}

TEST(StubAppTest, PushCarriesTheCurrentConfigurationAndRevision) {
  StubApp::Options options;
  options.config = {{"b", {{"x", "/"}}}, {"rev", "old"}, {"a", 1}};
  options.rev = 7;
  const auto app = StubApp::make(options);
  EXPECT_EQ(app->configPush("c-1"),
            R"({"body":{"a":1,"b":{"x":"/"},"rev":7},"id":"a-1","kind":"config.push","re":"c-1","v":1})");
  EXPECT_EQ(app->options.config["rev"], "old");  // the options keep their own copy

  app->options.rev = -3;
  app->options.config = nlohmann::json::array();  // not an object: pushed as an empty one
  EXPECT_EQ(app->configPush(std::nullopt), R"({"body":{"rev":-3},"id":"a-2","kind":"config.push","v":1})");

  app->options = StubApp::Options();
  EXPECT_EQ(app->configPush(std::nullopt), defaultPush("a-3"));
}

TEST(StubAppTest, VerdictTexts) {
  for (Verdict verdict : StubApp::allVerdicts) {
    EXPECT_EQ(StubApp::verdict(StubApp::rawValue(verdict)), verdict);
  }
  EXPECT_EQ(StubApp::rawValue(Verdict::decline), "decline");
  for (std::string_view text : {"", "Take", "take ", "declined", "none"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(StubApp::verdict(text), std::nullopt);
  }
}

TEST(StubAppTest, IdentifiersStayUniqueAcrossThreads) {
  const auto app = StubApp::make({});
  constexpr int threadCount = 8;
  constexpr int requestsPerThread = 100;
  std::vector<std::vector<Bytes>> repliesByThread(threadCount);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&app, &replies = repliesByThread[t]] {
        for (int i = 0; i < requestsPerThread; ++i) {
          for (Bytes& reply : app->handle(R"({"v":1,"id":"o","kind":"grab.offer","body":{}})")) {
            replies.push_back(std::move(reply));
          }
        }
      });
    }
  }
  std::set<std::string> replyIDs;
  std::set<std::string> jobIDs;
  const std::regex verdict(R"re(\{"body":\{"decision":"take","jobId":"(J-\d+)"\},"id":"(a-\d+)".*)re");
  for (const auto& replies : repliesByThread) {
    for (const Bytes& reply : replies) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(reply, match, verdict)) << reply;
      jobIDs.insert(match[1]);
      replyIDs.insert(match[2]);
    }
  }
  constexpr int total = threadCount * requestsPerThread;
  EXPECT_EQ(replyIDs.size(), std::size_t{total});
  EXPECT_EQ(jobIDs.size(), std::size_t{total});
  EXPECT_TRUE(replyIDs.contains("a-" + std::to_string(total)));
  EXPECT_TRUE(jobIDs.contains("J-" + std::to_string(200 + total)));
}

// One StubApp serving one end of a socket pair on its own thread; the test
// plays the client on the other end.
class StubAppServeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Ends serve() whatever state the test left it in.
    ::shutdown(client.get(), SHUT_RDWR);
    if (server.joinable()) server.join();
  }

  void start(StubApp::Options options = {}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client.reset(fds[0]);
    served.reset(fds[1]);
    app = StubApp::make(std::move(options));
    server = std::thread([this, done = std::move(servePromise)]() mutable {
      app->serve(served.get(), [this](std::string_view line) {
        const std::lock_guard hold(linesLock);
        lines.emplace_back(line);
      });
      done.set_value();
    });
  }

  void send(std::string_view bytes) { ASSERT_TRUE(UnixSocket::writeAll(client.get(), bytes).has_value()); }

  // The next frame's payload from the stub, or nothing after two seconds or
  // at the end of the stream.
  std::optional<Bytes> receive() {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (;;) {
      auto next = decoder.next();
      if (!next) return std::nullopt;
      if (*next) return std::move(**next);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{client.get(), POLLIN, 0};
      if (left <= 0ms || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      const auto bytes = UnixSocket::read(client.get(), UnixSocket::readChunkSize);
      if (!bytes) return std::nullopt;
      decoder.append(*bytes);
    }
  }

  bool serveReturnsSoon() { return serveEnded.wait_for(testing::hangLimit) == std::future_status::ready; }

  std::vector<std::string> logLines() {
    const std::lock_guard hold(linesLock);
    return lines;
  }

  UniqueFd client;
  UniqueFd served;
  std::shared_ptr<StubApp> app;
  std::thread server;
  std::promise<void> servePromise;
  std::future<void> serveEnded = servePromise.get_future();
  FrameDecoder decoder{StubApp::maxMessageSize};
  std::mutex linesLock;
  std::vector<std::string> lines;
};

TEST_F(StubAppServeTest, AnswersFramesInOrderHoweverTheyArrive) {
  start();
  send(frameOf(R"({"v":1,"id":"p1","kind":"session.ping","body":{}})") +
       frameOf(R"({"v":1,"id":"p2","kind":"session.ping","body":{}})"));
  EXPECT_EQ(receive(), R"({"body":{},"id":"a-1","kind":"session.pong","re":"p1","v":1})");
  EXPECT_EQ(receive(), R"({"body":{},"id":"a-2","kind":"session.pong","re":"p2","v":1})");

  // One frame a byte at a time, then an empty frame and a ping in one write.
  for (char byte : frameOf(R"({"v":1,"id":"p3","kind":"session.ping","body":{}})")) {
    send(std::string_view(&byte, 1));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(receive(), R"({"body":{},"id":"a-3","kind":"session.pong","re":"p3","v":1})");
  send(frameOf("") + frameOf(R"({"v":1,"id":"p4","kind":"session.ping","body":{}})"));
  EXPECT_EQ(
      receive(),
      R"({"body":{},"err":{"code":"bad_envelope","message":"frame is not a JSON object"},"id":"a-4","kind":"bridge.error","v":1})");
  EXPECT_EQ(receive(), R"({"body":{},"id":"a-5","kind":"session.pong","re":"p4","v":1})");
}

TEST_F(StubAppServeTest, PeerThatClosesEndsServeWithoutALogLine) {
  start();
  send(frameOf("").substr(0, 3));  // half a header is left unread
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_TRUE(serveReturnsSoon());
  EXPECT_EQ(logLines(), std::vector<std::string>{});
}

TEST_F(StubAppServeTest, HeaderOverTheLimitEndsServe) {
  start();
  const auto header = [](std::uint32_t size) {
    return Bytes{static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                 static_cast<char>((size >> 16) & 0xFF), static_cast<char>(size >> 24)};
  };
  send(header(67108865));
  EXPECT_TRUE(serveReturnsSoon());
  EXPECT_EQ(logLines(), std::vector<std::string>{"connection error: message of 67108865 bytes is too large"});
}

TEST_F(StubAppServeTest, HeaderAtTheLimitWaitsForItsPayload) {
  start();
  send(Bytes{'\x00', '\x00', '\x00', '\x04'});  // 67108864
  EXPECT_EQ(serveEnded.wait_for(100ms), std::future_status::timeout);
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_TRUE(serveReturnsSoon());
  EXPECT_EQ(logLines(), std::vector<std::string>{});
}

TEST_F(StubAppServeTest, FailedWriteEndsServe) {
  start();
  ::shutdown(client.get(), SHUT_RD);
  send(frameOf(R"({"v":1,"id":"p","kind":"session.ping","body":{}})"));
  EXPECT_TRUE(serveReturnsSoon());
  const auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), std::string("connection error: write: ") + std::strerror(EPIPE));
}

TEST_F(StubAppServeTest, LogShowsEnvelopesOnOneLineWithoutCookies) {
  // A configuration may name cookies too; the push is logged redacted but
  // sent as it is.
  StubApp::Options options;
  options.config = {{"Cookies", {"session=1"}}, {"ok", true}};
  start(options);
  send(
      frameOf("{\"v\":1,\"id\":\"o\",\n \"kind\":\"grab.offer\",\"body\":{\"url\":\"u\",\"cookies\":[{\"name\":\"s\","
              "\"value\":\"SECRET1\"}],\"page\":{\"COOKIE\":\"SECRET2\",\"note\":\"a\\nb\"}}}"));
  send(frameOf(R"({"v":1,"id":"g","kind":"config.get","body":{"list":[{"cookie":"SECRET3"}]}})"));
  send(frameOf(std::string("{\"cookie\":\"SECRET4\xff\"}")));
  EXPECT_EQ(receive(),
            R"({"body":{"decision":"take","jobId":"J-201"},"id":"a-1","kind":"grab.verdict","re":"o","v":1})");
  EXPECT_EQ(receive(),
            R"({"body":{"Cookies":["session=1"],"ok":true,"rev":1},"id":"a-2","kind":"config.push","re":"g","v":1})");
  ASSERT_TRUE(receive());
  ::shutdown(client.get(), SHUT_WR);
  ASSERT_TRUE(serveReturnsSoon());

  const std::vector<std::string> expected = {
      R"(<- {"body":{"cookies":"[redacted]","page":{"COOKIE":"[redacted]","note":"a\nb"},"url":"u"},"id":"o","kind":"grab.offer","v":1})",
      R"(-> {"body":{"decision":"take","jobId":"J-201"},"id":"a-1","kind":"grab.verdict","re":"o","v":1})",
      R"(<- {"body":{"list":[{"cookie":"[redacted]"}]},"id":"g","kind":"config.get","v":1})",
      R"(-> {"body":{"Cookies":"[redacted]","ok":true,"rev":1},"id":"a-2","kind":"config.push","re":"g","v":1})",
      "<- [21 bytes, not JSON]",
      R"(-> {"body":{},"err":{"code":"bad_envelope","message":"frame is not a JSON object"},"id":"a-3","kind":"bridge.error","v":1})",
  };
  EXPECT_EQ(logLines(), expected);
}

TEST_F(StubAppServeTest, LogCutsALargeEnvelope) {
  start();
  std::string batch = R"({"v":1,"id":"b","kind":"grab.batch","body":{"items":[0)";
  for (int i = 0; i < 500000; ++i) batch += ",0";
  batch += "]}}";
  send(frameOf(batch));
  EXPECT_EQ(
      receive(),
      R"({"body":{"accepted":500001,"complete":true,"received":1,"ref":"","seq":0,"total":1},"id":"a-1","kind":"grab.batch.ack","re":"b","v":1})");
  ::shutdown(client.get(), SHUT_WR);
  ASSERT_TRUE(serveReturnsSoon());
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(R"(<- {"body":{"items":[0,0,0,)"));
  EXPECT_TRUE(lines[0].ends_with(" ... [" + std::to_string(batch.size()) + " bytes]"));
  EXPECT_LT(lines[0].size(), 4200u);
}

}  // namespace
}  // namespace velmora
