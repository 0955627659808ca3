#include "safari-relay/SafariRelay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/testing/Frames.h"
#include "VelmoraWire/testing/TimedFrames.h"
#include "core/session/SocketChannel.h"
#include "core/stub/StubApp.h"
#include "core/testing/FakeApp.h"
#include "platform/testing/BlockedThread.h"
#include "platform/testing/FakeClock.h"
#include "platform/testing/ThreadSanitizer.h"
#include "platform/threads/DetachedThread.h"
#include "safari-relay/FrameReader.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeChannel;
using testing::FakeClock;
using testing::FakeConnector;
using testing::frameOf;
using Clock = std::chrono::steady_clock;

// A span as the relay counts it on its clock.
FakeClock::Duration ticks(std::chrono::duration<double> span) {
  // The cast drops any fraction of a clock tick, because fake time is counted in whole ticks while
  // the relay's spans are floating-point seconds. Instants a test waits for must be built through
  // this, or they may not match the relay's own to the tick.
  return std::chrono::duration_cast<FakeClock::Duration>(span);
}

Bytes envelope(std::string_view id, std::string_view kind, std::optional<std::string> re = std::nullopt,
               const json& body = json::object()) {
  // Without `re` the envelope is no reply to anything, which is how pushes and the script's own
  // envelopes are made here. The body defaults to an empty object.
  return Envelope::make(id, re, kind, body);
}

// A valid envelope of exactly `size` bytes, written the way Envelope::make
// writes it (members sorted), without its cost for megabytes of padding.
Bytes envelopeOfSize(std::size_t size, std::string_view id, const std::optional<std::string>& re = std::nullopt) {
  // The head is 16 bytes. With the identifier "a-3" and the re "f-1" the tail is 51, so a size of
  // 1048576 takes 1048509 bytes of padding.
  const Bytes head = R"({"body":{"pad":")";
  const Bytes tail = R"("},"id":")" + Bytes(id) + R"(","kind":"grab.batch",)" +
                     (re ? R"("re":")" + *re + R"(",)" : Bytes()) + R"("v":1})";
  Bytes envelope;
  envelope.reserve(size);
  envelope += head;
  // `size` must be at least the length of head and tail together: the subtraction is unsigned and
  // would wrap to a huge count below that.
  envelope.append(size - head.size() - tail.size(), 'x');
  envelope += tail;
  return envelope;
}

// The identifiers link the constants below: the welcome answers "h-1" and the verdict answers
// "f-1", while the push carries no "re". Changing an identifier here breaks that pairing and the
// expected "re" values throughout the tests.
const Bytes hello = envelope("h-1", "session.hello", std::nullopt, {{"client", "safari"}});
const Bytes offer = envelope("f-1", "grab.offer", std::nullopt, {{"url", "https://example.com/file.zip"}});
const Bytes welcome = envelope("a-1", "session.welcome", "h-1");
const Bytes push = envelope("a-2", "config.push", std::nullopt, {{"rev", 1}});
const Bytes verdict = envelope("a-3", "grab.verdict", "f-1", {{"decision", "take"}});

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

json parsed(const Bytes& envelope) {
  // Text that is not JSON throws here, which fails the running test.
  return json::parse(envelope);
}

std::string kindOf(const Bytes& envelope) {
  // A missing "kind" gives an empty string, so a comparison of kinds shows the gap instead of
  // throwing.
  return parsed(envelope).value("kind", "");
}

// One error envelope made by the relay; `re` absent means no "re" member.
void expectError(const Bytes& envelope, ErrorCode code, std::string_view message, const std::optional<std::string>& re,
                 std::string_view kind) {
  SCOPED_TRACE(envelope);
  const json value = parsed(envelope);
  // Accepts for example "s-0A1B2C3D-12": upper-case hex digits, then a number that starts at 1 and
  // has no leading zero. The prefix is random, so tests can check its shape but not its value.
  EXPECT_TRUE(std::regex_match(value.value("id", ""), std::regex("s-[0-9A-F]{8}-[1-9][0-9]*")));
  EXPECT_EQ(value["err"]["code"], rawValue(code));
  EXPECT_EQ(value["err"]["message"], message);
  EXPECT_EQ(value.value("kind", ""), kind);
  if (re) {
    EXPECT_EQ(value.value("re", ""), *re);
  } else {
    // An error that answers nothing must leave the member out altogether; a null "re" would fail
    // this too.
    EXPECT_FALSE(value.contains("re"));
  }
}

// Lines the relay logged, from any thread.
struct LogLines {
  // Guards `lines`. Both methods take it, since exchanges may log from several threads at once.
  std::mutex lock;
  std::vector<std::string> lines;

  void add(std::string_view line) {
    std::lock_guard guard(lock);
    lines.emplace_back(line);
  }
  // Returns a copy made under the lock, so a caller can walk the lines while other threads go on
  // adding to them.
  std::vector<std::string> all() {
    std::lock_guard guard(lock);
    return lines;
  }
};

// Gives each test a fresh clock, connector, log and relay. A test prepares a connection with
// appWrites(), runs exchange() or the relay's handle(), then inspects the channel and the log;
// tests that need another time-out or connector replace `relay` through makeRelay().
class SafariRelayTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::duration<double> timeout = 2s;

  std::shared_ptr<SafariRelay> makeRelay(std::shared_ptr<const AppConnector> appConnector,
                                         std::chrono::duration<double> exchangeTimeout) {
    // The callback holds its own reference to the log, so the lines stay valid for as long as the
    // relay can still call it.
    return SafariRelay::make(
        std::move(appConnector), exchangeTimeout, SafariRelay::configWait,
        [log = log](std::string_view line) { log->add(line); }, clock);
  }

  // The next connection, on which the application has already written
  // `payloads` (each in a frame of its own, all in one chunk).
  std::shared_ptr<FakeChannel> appWrites(const std::vector<Bytes>& payloads) {
    auto channel = connector->prepareChannel();
    std::size_t size = 0;
    // Each frame is a four-byte length followed by its payload. Summing first lets the stream be
    // reserved once, which matters for the tests that queue some 64 MiB.
    for (const Bytes& payload : payloads) size += 4 + payload.size();
    Bytes stream;
    stream.reserve(size);
    for (const Bytes& payload : payloads) {
      stream += testing::lengthPrefix(static_cast<std::uint32_t>(payload.size()));
      stream += payload;
    }
    // With no payloads nothing is delivered and the connection stays open and silent, which the
    // test of a missing welcome relies on.
    if (!stream.empty()) channel->deliver(std::move(stream));
    return channel;
  }

  struct Outcome {
    std::vector<Bytes> envelopes;
    FakeClock::Duration took;  // how far the test moved the clock meanwhile
  };
  // One exchange, while `steps` moves the clock.
  Outcome exchange(
      const Bytes& helloText, const std::optional<Bytes>& frame = std::nullopt, bool notify = false,
      const std::function<void()>& steps = [] {}) {
    // The start is read before the run, so `took` counts just what `steps` advanced. With the
    // default empty steps it is zero, and an exchange that needed time to pass would not finish.
    const auto start = clock->now();
    auto envelopes = clock->run([&] { return relay->exchange(helloText, frame, notify); }, steps);
    return {std::move(envelopes), clock->now() - start};
  }

  // The kinds of the frames the relay wrote to the application.
  static std::vector<std::string> kindsSent(FakeChannel& channel) {
    std::vector<std::string> kinds;
    for (const Bytes& payload : channel.sentPayloads()) kinds.push_back(kindOf(payload));
    return kinds;
  }

  // The order of these members matters: they are initialised from top to bottom, and makeRelay()
  // in the last one already reads the clock, the connector and the log.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  std::shared_ptr<SafariRelay> relay = makeRelay(connector, timeout);
};

// Message checks ---------------------------------------------------------------

TEST_F(SafariRelayTest, MessageChecksAnswerAloneAndOpenNoConnection) {
  const json helloJSON = parsed(hello);
  const json offerJSON = parsed(offer);
  json helloWithNaN = helloJSON;
  // JSON has no NaN, and the library would quietly write it as null, so the relay has to notice it
  // rather than forward a changed value.
  helloWithNaN["body"]["n"] = std::nan("");
  json helloWithBadText = helloJSON;
  // A lone 0xFF byte is never valid UTF-8, so this value can exist in memory but cannot be written
  // as JSON text.
  helloWithBadText["body"]["s"] = "\xff";
  json helloBadKind = helloJSON;
  helloBadKind["kind"] = "Session";
  json helloOtherKind = helloJSON;
  helloOtherKind["kind"] = "config.push";
  json helloWithRe = helloJSON;
  helloWithRe["re"] = "x-1";
  json frameBadVersion = offerJSON;
  frameBadVersion["v"] = 0;
  json frameWithRe = offerJSON;
  frameWithRe["re"] = "a-1";
  // A number one level below 1022 nested arrays in the body sits at level
  // 1025: deeper than any reader accepts, so it is never written.
  json deep = 1;
  for (int level = 0; level < 1022; ++level) deep = json::array({deep});
  json helloTooDeep = helloJSON;
  // The hello object is level 1 and its body level 2, so the 1022 arrays fill levels 3 to 1024 and
  // the number lands on 1025.
  helloTooDeep["body"]["x"] = deep;

  const std::string expected = "expected {hello, frame?}";
  // `re` and `kind` show how much of the faulty envelope could be used. Where none could be read,
  // the error has no "re" and the kind "bridge.error". A hello with a malformed kind still yields
  // its identifier "h-1", but that kind is not echoed. Where the kind is well formed, as in the
  // frame with version 0, both come back: "f-1" and "grab.offer".
  const struct {
    std::string_view name;
    std::optional<json> message;
    ErrorCode code;
    std::string_view text;
    std::optional<std::string> re;
    std::string_view kind;
  } kCases[] = {
      {"absent", std::nullopt, ErrorCode::badEnvelope, expected, std::nullopt, "bridge.error"},
      {"a string", json("hello"), ErrorCode::badEnvelope, expected, std::nullopt, "bridge.error"},
      {"an array", json::array({helloJSON}), ErrorCode::badEnvelope, expected, std::nullopt, "bridge.error"},
      {"empty", json::object(), ErrorCode::badEnvelope, expected, std::nullopt, "bridge.error"},
      {"no hello", json{{"frame", offerJSON}}, ErrorCode::badEnvelope, expected, std::nullopt, "bridge.error"},
      {"hello a string", json{{"hello", "session.hello"}}, ErrorCode::badEnvelope, expected, std::nullopt,
       "bridge.error"},
      {"hello with NaN", json{{"hello", helloWithNaN}}, ErrorCode::badEnvelope, expected, std::nullopt, "bridge.error"},
      {"hello with invalid UTF-8", json{{"hello", helloWithBadText}}, ErrorCode::badEnvelope, expected, std::nullopt,
       "bridge.error"},
      {"hello nested too deep", json{{"hello", helloTooDeep}}, ErrorCode::badEnvelope, expected, std::nullopt,
       "bridge.error"},
      {"frame null", json{{"hello", helloJSON}, {"frame", nullptr}}, ErrorCode::badEnvelope, "frame is not JSON",
       std::nullopt, "bridge.error"},
      {"frame a number", json{{"hello", helloJSON}, {"frame", 7}}, ErrorCode::badEnvelope, "frame is not JSON",
       std::nullopt, "bridge.error"},
      {"notify without frame", json{{"hello", helloJSON}, {"notify", true}}, ErrorCode::badEnvelope,
       "notify needs a frame", std::nullopt, "bridge.error"},
      {"hello not an envelope", json{{"hello", helloBadKind}}, ErrorCode::badEnvelope,
       "kind must look like area.action", "h-1", "bridge.error"},
      {"hello of another kind", json{{"hello", helloOtherKind}, {"frame", offerJSON}}, ErrorCode::badEnvelope,
       "hello must be session.hello", "h-1", "config.push"},
      {"hello with re", json{{"hello", helloWithRe}}, ErrorCode::badEnvelope, "hello must be session.hello", "h-1",
       "session.hello"},
      {"frame not an envelope", json{{"hello", helloJSON}, {"frame", frameBadVersion}}, ErrorCode::badEnvelope,
       "v must be a positive integer", "f-1", "grab.offer"},
      {"frame with re", json{{"hello", helloJSON}, {"frame", frameWithRe}}, ErrorCode::notAllowed,
       "replies are not relayed", "f-1", "grab.offer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const json reply = json::parse(relay->handle(c.message, std::nullopt));
    EXPECT_EQ(reply.size(), 1u);  // no "profileId"
    ASSERT_EQ(reply["frames"].size(), 1u);
    expectError(Bytes(reply["frames"][0].dump()), c.code, c.text, c.re, c.kind);
  }
  // Counted over all the cases together: none of these messages may get as far as connecting.
  EXPECT_EQ(connector->connects(), 0);
}

// A message the extension host hands over as JSON text is checked as the
// same message read into a value (the first of duplicate members counts).
TEST_F(SafariRelayTest, MessageTextChecksAnswerAsTheValueWouldAndOpenNoConnection) {
  const std::string expected = "expected {hello, frame?}";
  const struct {
    std::string_view name;
    std::string text;
    ErrorCode code;
    std::string_view message;
    std::optional<std::string> re;
    std::string_view kind;
  } kCases[] = {
      {"not JSON", "{", ErrorCode::badEnvelope, expected, std::nullopt, "bridge.error"},
      {"a string", R"("hello")", ErrorCode::badEnvelope, expected, std::nullopt, "bridge.error"},
      {"empty", "{}", ErrorCode::badEnvelope, expected, std::nullopt, "bridge.error"},
      {"no hello", R"({"frame":)" + offer + "}", ErrorCode::badEnvelope, expected, std::nullopt, "bridge.error"},
      {"first hello a string", R"({"hello":"x","hello":)" + hello + "}", ErrorCode::badEnvelope, expected, std::nullopt,
       "bridge.error"},
      {"frame null", R"({"hello":)" + hello + R"(,"frame":null})", ErrorCode::badEnvelope, "frame is not JSON",
       std::nullopt, "bridge.error"},
      {"notify without frame", R"({"hello":)" + hello + R"(,"notify":true})", ErrorCode::badEnvelope,
       "notify needs a frame", std::nullopt, "bridge.error"},
      {"frame with re", R"({"hello":)" + hello + R"(,"frame":)" + envelope("f-1", "grab.offer", "a-1") + "}",
       ErrorCode::notAllowed, "replies are not relayed", "f-1", "grab.offer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const json reply = json::parse(relay->handleText(c.text, std::nullopt));
    ASSERT_EQ(reply["frames"].size(), 1u);
    expectError(Bytes(reply["frames"][0].dump()), c.code, c.message, c.re, c.kind);
  }
  EXPECT_EQ(connector->connects(), 0);
}

TEST_F(SafariRelayTest, MessageTextIsExchangedAsTheValueWouldBe) {
  // Names escaped, blanks between tokens, and a member of its own the relay
  // never reads.
  const std::string text =
      R"( { "\u0068ello" : )" + hello + R"( , "frame":)" + offer + R"(, "pad": [)" + repeat("1,", 50000) + "1] } ";
  const auto profile = std::optional<std::string>("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  auto channel = appWrites({welcome, verdict});
  const Bytes fromText = relay->handleText(text, profile);
  EXPECT_EQ(kindsSent(*channel), (std::vector<std::string>{"session.hello", "grab.offer", "session.bye"}));
  ASSERT_GE(channel->sentPayloads().size(), 2u);
  EXPECT_EQ(channel->sentPayloads()[0], hello);
  EXPECT_EQ(channel->sentPayloads()[1], offer);
  EXPECT_EQ(json::parse(fromText)["frames"], json::array({parsed(welcome), parsed(verdict)}));
  appWrites({welcome, verdict});
  EXPECT_EQ(fromText, relay->handle(json{{"hello", parsed(hello)}, {"frame", parsed(offer)}}, profile));
}

// A hello or frame too large for the application is refused before
// connecting, once the checks before it have passed, whether the message
// is a value or text; one that fits to the byte is sent.
TEST_F(SafariRelayTest, ScriptEnvelopeTooLargeForTheAppIsRefusedBeforeConnecting) {
  const Bytes bigOffer = envelopeOfSize(1048577, "f-1");
  const Bytes bigHello = R"({"body":{"n":[)" + repeat("0,", 600000) + R"(0]},"id":"h-1","kind":"session.hello","v":1})";
  const Bytes numbersOffer =
      R"({"body":{"n":[)" + repeat("1,", 600000) + R"(1]},"id":"f-1","kind":"grab.batch","v":1})";
  const Bytes badBigOffer = R"({"v":0,"id":"f-1","kind":"grab.batch","body":{"pad":")" + Bytes(2000000, 'x') + "\"}}";
  const std::string tooLarge = "envelope exceeds 1048576 bytes";
  const auto message = [](const Bytes& helloText, const std::optional<Bytes>& frame) {
    return R"({"hello":)" + helloText + (frame ? R"(,"frame":)" + *frame : "") + "}";
  };
  const struct {
    std::string_view name;
    Bytes hello;
    std::optional<Bytes> frame;
    ErrorCode code;
    std::string_view text;
    std::string re;
    std::string_view kind;
  } kCases[] = {
      {"frame one byte over", hello, bigOffer, ErrorCode::tooLarge, tooLarge, "f-1", "grab.batch"},
      {"frame of small numbers", hello, numbersOffer, ErrorCode::tooLarge, tooLarge, "f-1", "grab.batch"},
      {"hello alone", bigHello, std::nullopt, ErrorCode::tooLarge, tooLarge, "h-1", "session.hello"},
      {"hello with a frame", bigHello, offer, ErrorCode::tooLarge, tooLarge, "f-1", "grab.offer"},
      {"frame over and not an envelope", hello, badBigOffer, ErrorCode::badEnvelope, "v must be a positive integer",
       "f-1", "grab.batch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = message(c.hello, c.frame);
    for (const Bytes& reply : {relay->handleText(text, std::nullopt), relay->handle(json::parse(text), std::nullopt)}) {
      const json frames = json::parse(reply)["frames"];
      ASSERT_EQ(frames.size(), 1u);
      expectError(Bytes(frames[0].dump()), c.code, c.text, c.re, c.kind);
    }
  }
  EXPECT_EQ(connector->connects(), 0);

  const Bytes fullOffer = envelopeOfSize(1048576, "f-1");
  const Bytes fullVerdict = envelope("a-3", "grab.verdict", "f-1");
  auto channel = appWrites({welcome, fullVerdict});
  const json reply = json::parse(relay->handleText(message(hello, fullOffer), std::nullopt));
  EXPECT_EQ(reply["frames"], json::array({parsed(welcome), parsed(fullVerdict)}));
  ASSERT_GE(channel->sentPayloads().size(), 2u);
  EXPECT_EQ(channel->sentPayloads()[1], fullOffer);
}

TEST_F(SafariRelayTest, ReplyHoldsTheParsedEnvelopesAndTheProfile) {
  // The push right behind the welcome lets this hello-only exchange finish without the clock
  // moving.
  auto channel = appWrites({welcome, push});
  const Bytes reply =
      relay->handle(json{{"hello", parsed(hello)}, {"other", 1}}, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  // Compares text, not values, so it also pins the compact form and the member order. The unknown
  // member "other" in the message must change nothing.
  EXPECT_EQ(reply,
            (json{{"frames", {parsed(welcome), parsed(push)}}, {"profileId", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"}})
                .dump());
  // What went to the application is the script's hello, re-serialised.
  ASSERT_GE(channel->sentPayloads().size(), 1u);
  // Byte equality holds because `hello` was itself written in the library's sorted, compact form;
  // a hello with another layout would come out rearranged.
  EXPECT_EQ(channel->sentPayloads()[0], hello);
}

// Connecting -------------------------------------------------------------------

TEST_F(SafariRelayTest, NotRunningAnswersTheAwaitedEnvelope) {
  // The error answers whichever envelope the exchange was waiting on. With a plain frame that is
  // the frame, "f-1"; with notify no reply to the frame is awaited, so it is the hello, "h-1",
  // although a frame was given.
  const struct {
    std::string_view name;
    std::optional<Bytes> frame;
    bool notify;
    std::string re;
    std::string_view kind;
  } kCases[] = {
      {"hello only", std::nullopt, false, "h-1", "session.hello"},
      {"with a frame", offer, false, "f-1", "grab.offer"},
      {"notify", offer, true, "h-1", "session.hello"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // No connection was prepared with appWrites(), so the fake connector refuses, and the exchange
    // ends with the relay's own envelope alone.
    const auto outcome = exchange(hello, c.frame, c.notify);
    ASSERT_EQ(outcome.envelopes.size(), 1u);
    expectError(outcome.envelopes[0], ErrorCode::appUnavailable, "Velmora is not running", c.re, c.kind);
    EXPECT_EQ(log->all().back(), "app unavailable: app not reachable at /fake.sock: connect: No such file");
  }
}

// Hello only: the config wait --------------------------------------------------

TEST_F(SafariRelayTest, HelloOnlyEndsWhenAPushFollowsTheWelcome) {
  auto channel = appWrites({welcome});
  const auto start = clock->now();
  const auto outcome = exchange(hello, std::nullopt, false, [&] {
    // The clock may move only once the relay is waiting for the end of the configuration wait;
    // moved earlier, that wait would begin late and end at another instant. A failed ASSERT here
    // leaves this lambda, not the test, so the checks below still run.
    ASSERT_TRUE(clock->awaitWaitsUntil(start + ticks(SafariRelay::configWait))) << "waiting for a push";
    clock->advance(200ms);
    channel->deliver(frameOf(push));
  });
  EXPECT_EQ(outcome.envelopes, (std::vector<Bytes>{welcome, push}));
  // The exchange ends at the push, 200 ms in, and does not sit out the rest of the one-second
  // wait.
  EXPECT_EQ(outcome.took, 200ms);
  EXPECT_EQ(kindsSent(*channel), (std::vector<std::string>{"session.hello", "session.bye"}));
  EXPECT_TRUE(channel->closed());
}

TEST_F(SafariRelayTest, HelloOnlyWithoutPushEndsAfterTheConfigWait) {
  auto channel = appWrites({welcome});
  const auto start = clock->now();
  const auto outcome = exchange(hello, std::nullopt, false, [&] {
    ASSERT_TRUE(clock->awaitWaitsUntil(start + ticks(SafariRelay::configWait))) << "waiting for a push";
    // One second is within the fixture's two-second time-out, so it is the configuration wait that
    // ends here. That is a normal end: no error envelope follows the welcome, and the goodbye is
    // still sent.
    clock->advance(ticks(SafariRelay::configWait));
  });
  EXPECT_EQ(outcome.envelopes, std::vector<Bytes>{welcome});
  EXPECT_EQ(outcome.took, ticks(SafariRelay::configWait));
  EXPECT_EQ(kindsSent(*channel), (std::vector<std::string>{"session.hello", "session.bye"}));
}

TEST_F(SafariRelayTest, PushBeforeTheWelcomeEndsAtTheWelcome) {
  // Without a frame, notify changes nothing: still the hello-only path.
  for (const bool notify : {false, true}) {
    SCOPED_TRACE(notify ? "notify" : "no notify");
    // The push counts although it came first, so the welcome completes the exchange and no time
    // passes.
    auto channel = appWrites({push, welcome});
    const auto outcome = exchange(hello, std::nullopt, notify);
    EXPECT_EQ(outcome.envelopes, (std::vector<Bytes>{push, welcome}));
    EXPECT_EQ(outcome.took, 0s);
    EXPECT_EQ(kindsSent(*channel), (std::vector<std::string>{"session.hello", "session.bye"}));
  }
}

// With a frame -----------------------------------------------------------------

TEST_F(SafariRelayTest, FrameGathersEverythingUntilItsReply) {
  // Has the kind of the awaited reply but answers "f-0", not "f-1". It must be gathered like any
  // other envelope without ending the exchange, because the match is on "re".
  const Bytes otherReply = envelope("a-4", "grab.verdict", "f-0");
  const Bytes late = envelope("a-5", "config.push");
  // `late` sits behind the verdict, so it must be missing from the result: gathering stops at the
  // reply even when more frames are already queued.
  auto channel = appWrites({push, welcome, otherReply, verdict, late});
  const auto outcome = exchange(hello, offer);
  EXPECT_EQ(outcome.envelopes, (std::vector<Bytes>{push, welcome, otherReply, verdict}));
  EXPECT_EQ(outcome.took, 0s);
  const auto sent = channel->sentPayloads();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], hello);
  EXPECT_EQ(sent[1], offer);
  EXPECT_EQ(kindOf(sent[2]), "session.bye");
  EXPECT_TRUE(channel->closed());
}

TEST_F(SafariRelayTest, NotifyTakesNoReplyButOnlyAsABoolean) {
  const struct {
    std::string_view name;
    // Held as JSON so a case can pass a value of the wrong type. The string "true" counts as no
    // notify at all, and the exchange then waits for the verdict.
    json notify;
    std::vector<Bytes> envelopes;
  } kCases[] = {
      {"true", true, {welcome}},
      {"a string", "true", {welcome, verdict}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The verdict is queued in both cases, so its absence from the first result shows that notify
    // ends the exchange at the welcome rather than for want of a frame.
    auto channel = appWrites({welcome, verdict});
    const json reply = json::parse(
        relay->handle(json{{"hello", parsed(hello)}, {"frame", parsed(offer)}, {"notify", c.notify}}, std::nullopt));
    json expected = json::array();
    for (const Bytes& envelope : c.envelopes) expected.push_back(parsed(envelope));
    EXPECT_EQ(reply["frames"], expected);
    EXPECT_EQ(kindsSent(*channel), (std::vector<std::string>{"session.hello", "grab.offer", "session.bye"}));
  }
}

TEST_F(SafariRelayTest, RefusedHelloEndsWithTheAppAnswerAndNoBye) {
  // Answers the hello by its "re", but with an error of kind "session.hello" instead of a welcome.
  // That ends the exchange before the offer is written, and the relay adds no error of its own.
  const Bytes refusal = Envelope::errorReply("a-1", "h-1", "session.hello", ErrorCode::notAllowed, "not paired");
  auto channel = appWrites({push, refusal});
  const auto outcome = exchange(hello, offer);
  EXPECT_EQ(outcome.envelopes, (std::vector<Bytes>{push, refusal}));
  EXPECT_EQ(kindsSent(*channel), std::vector<std::string>{"session.hello"});
  EXPECT_TRUE(channel->closed());
}

// Waits that end without the reply ---------------------------------------------

TEST_F(SafariRelayTest, NoAnswerTimesOutNamingWholeSeconds) {
  const struct {
    std::string_view name;
    double seconds;
    std::vector<Bytes> appWrites;
    std::string message;
    std::vector<std::string> sent;
  } kCases[] = {
      {"no welcome", 0.4, {}, "no reply within 0 s", {"session.hello"}},
      {"no reply after the welcome", 1.5, {welcome}, "no reply within 1 s", {"session.hello", "grab.offer"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    relay = makeRelay(connector, std::chrono::duration<double>(c.seconds));
    auto channel = appWrites(c.appWrites);
    const auto deadline = clock->now() + ticks(std::chrono::duration<double>(c.seconds));
    const auto outcome = exchange(hello, offer, false, [&] {
      // Once all is said, the exchange waits for its answer until the deadline.
      channel->waitForPayloads(c.sent.size(), testing::hangLimit);
      ASSERT_TRUE(clock->awaitWaitsUntil(deadline));
      clock->advance(deadline - clock->now());
    });
    ASSERT_EQ(outcome.envelopes.size(), c.appWrites.size() + 1);
    expectError(outcome.envelopes.back(), ErrorCode::timeout, c.message, "f-1", "grab.offer");
    EXPECT_EQ(outcome.took, ticks(std::chrono::duration<double>(c.seconds)));
    EXPECT_EQ(kindsSent(*channel), c.sent);
    EXPECT_TRUE(channel->closed());
  }
}

TEST_F(SafariRelayTest, NoFrameIsTakenOnceTheDeadlineHasPassed) {
  // Even frames already queued: an application that keeps sending must not
  // hold an exchange past its deadline.
  relay = makeRelay(connector, 0s);
  // Both frames are readable before the exchange starts, and with a time-out of zero the deadline
  // has already come. Not even the welcome may appear in the result.
  auto channel = appWrites({welcome, verdict});
  const auto outcome = exchange(hello, offer);
  ASSERT_EQ(outcome.envelopes.size(), 1u);
  expectError(outcome.envelopes[0], ErrorCode::timeout, "no reply within 0 s", "f-1", "grab.offer");
  EXPECT_TRUE(channel->closed());
}

TEST_F(SafariRelayTest, ConnectionClosedAfterTheWelcome) {
  auto channel = appWrites({welcome});
  // The end of the stream is queued behind the welcome, so the welcome is still read. The closing
  // shows up while the verdict is awaited, and is reported at once as a lost application, not as a
  // time-out.
  channel->endStream();
  const auto outcome = exchange(hello, offer);
  ASSERT_EQ(outcome.envelopes.size(), 2u);
  EXPECT_EQ(outcome.envelopes[0], welcome);
  expectError(outcome.envelopes[1], ErrorCode::appUnavailable, "Velmora closed the connection", "f-1", "grab.offer");
  EXPECT_EQ(outcome.took, 0s);
  EXPECT_EQ(kindsSent(*channel), (std::vector<std::string>{"session.hello", "grab.offer"}));
}

// What the application sends -----------------------------------------------------

TEST_F(SafariRelayTest, CookiesFetchIsAnsweredOnTheSocketAndNeverGathered) {
  const Bytes fetch = envelope("a-9", "cookies.fetch", std::nullopt, {{"url", "https://example.com/"}});
  auto channel = appWrites({welcome, fetch, verdict});
  const auto outcome = exchange(hello, offer);
  EXPECT_EQ(outcome.envelopes, (std::vector<Bytes>{welcome, verdict}));
  const auto sent = channel->sentPayloads();
  // Hello, offer, the refusal of the cookie request, goodbye. The refusal goes to the application
  // in the middle of the exchange, which then carries on to the verdict.
  ASSERT_EQ(sent.size(), 4u);
  expectError(sent[2], ErrorCode::unknownKind, "Safari sends cookies with the offer; cookies.fetch is not supported",
              "a-9", "cookies.fetch");
  EXPECT_EQ(kindOf(sent[3]), "session.bye");
}

TEST_F(SafariRelayTest, InvalidAppFramesAreRejectedOnTheSocket) {
  // Text that is not JSON has no identifier to answer, so its rejection has no "re"; the frame
  // with the malformed kind still has a usable "a-7". Neither ends the exchange.
  const struct {
    std::string_view name;
    Bytes frame;
    std::string message;
    std::optional<std::string> re;
  } kCases[] = {
      {"not JSON", "not json", "frame is not a JSON object", std::nullopt},
      {"bad kind", R"({"v":1,"id":"a-7","kind":"Grab","body":{}})", "kind must look like area.action", "a-7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto channel = appWrites({welcome, c.frame, verdict});
    const auto outcome = exchange(hello, offer);
    EXPECT_EQ(outcome.envelopes, (std::vector<Bytes>{welcome, verdict}));
    EXPECT_EQ(log->all().back(), "rejected app frame: " + c.message);
    const auto sent = channel->sentPayloads();
    ASSERT_EQ(sent.size(), 4u);
    expectError(sent[2], ErrorCode::badEnvelope, c.message, c.re, "bridge.error");
    EXPECT_EQ(kindOf(sent[3]), "session.bye");
  }
}

TEST_F(SafariRelayTest, ReplyOverTheBrowserLimitIsLeftOutButEndsTheWait) {
  const struct {
    std::string_view name;
    std::size_t size;
    bool gathered;
  } kCases[] = {
      {"at the limit", 1048576, true},
      {"one byte over", 1048577, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Over the limit the envelope itself is dropped, but its "re" is still read as the awaited
    // reply. Without that, the second case would hang until the deadline.
    const Bytes reply = envelopeOfSize(c.size, "a-3", "f-1");
    ASSERT_EQ(reply.size(), c.size);
    auto channel = appWrites({welcome, reply});
    const auto outcome = exchange(hello, offer);
    EXPECT_EQ(outcome.envelopes.size(), c.gathered ? 2u : 1u);
    // Compared to a boolean first, so a failure does not print a megabyte of padding.
    EXPECT_EQ(outcome.envelopes.back() == reply, c.gathered);
    EXPECT_EQ(outcome.took, 0s);
    EXPECT_EQ(kindsSent(*channel).back(), "session.bye");
  }
}

TEST_F(SafariRelayTest, GatheredEnvelopesStopAtSixtyFourMiB) {
  if (testing::underThreadSanitizer) GTEST_SKIP() << testing::sizeLimitLeftToOtherBuilds;
  std::vector<Bytes> stream = {welcome};
  // 65 envelopes of 1 MiB are 68157440 bytes, more than the cap of 67108864. Exactly 64 would fill
  // the cap on their own, but the welcome has already taken some of it, so the 64th no longer
  // fits.
  for (int i = 0; i < 65; ++i) stream.push_back(envelopeOfSize(1048576, "b-" + std::to_string(i)));
  stream.push_back(verdict);
  auto channel = appWrites(stream);
  const auto outcome = exchange(hello, offer);
  std::size_t total = 0;
  for (const Bytes& envelope : outcome.envelopes) total += envelope.size();
  EXPECT_LE(total, SafariRelay::maxGatheredBytes);
  // The welcome leaves room for 63 of the large ones; the small reply after
  // them still fits, and ends the exchange.
  ASSERT_EQ(outcome.envelopes.size(), 65u);
  EXPECT_EQ(outcome.envelopes.back(), verdict);
  EXPECT_EQ(kindsSent(*channel).back(), "session.bye");
}

TEST_F(SafariRelayTest, ReplyFitsTheHostFrameWhateverItsEnvelopesAndProfile) {
  if (testing::underThreadSanitizer) GTEST_SKIP() << testing::sizeLimitLeftToOtherBuilds;
  // 1E14 is written back as 100000000000000.0: 3.6 times as long.
  std::string numbers = "1E14";
  // 200001 numbers take 5 bytes each with their comma, about 1000000 in all, which stays under the
  // limit for one envelope. Written back they take 18 each, about 3600000.
  for (int n = 0; n < 200000; ++n) numbers += ",1E14";
  const auto growing = [&numbers](int i) {
    // Put together as text because writing it through the JSON library would expand the numbers
    // before the relay ever saw them.
    return R"({"v":1,"id":"n-)" + std::to_string(i) + R"(","kind":"grab.batch","body":{"n":[)" + numbers + "]}}";
  };
  struct Case {
    std::string_view name;
    std::vector<Bytes> stream;
    std::string profile;
  };
  std::vector<Case> cases(2);
  cases[0] = {"gathered to the cap, with a long profile", {welcome}, std::string(1 << 20, 'p')};
  // 63 times 1048575 is 66060225 bytes, and the profile's 1048576 bring that to 67108801, one more
  // than maxReplySize. So everything can be gathered, yet not all of it fits the reply.
  for (int i = 0; i < 63; ++i) cases[0].stream.push_back(envelopeOfSize(1048575, "b-" + std::to_string(i)));
  cases[1] = {"envelopes that grow when written", {welcome}, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"};
  // About 20 MB as received, far below the gathering cap, but about 72 MB once written back. The
  // limit has to be applied to the written size.
  for (int i = 0; i < 20; ++i) cases[1].stream.push_back(growing(i));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.stream.push_back(verdict);
    appWrites(c.stream);
    const Bytes text = clock->run([&] {
      return relay->handle(json{{"hello", parsed(hello)}, {"frame", parsed(offer)}}, c.profile);
    });
    EXPECT_LE(text.size(), SafariRelay::maxReplySize);
    const json reply = json::parse(text);
    EXPECT_EQ(reply["profileId"], c.profile);
    const json& frames = reply["frames"];
    ASSERT_GT(frames.size(), 1u);
    // At least one envelope must be missing, or the case never reached the limit and proves
    // nothing.
    EXPECT_LT(frames.size(), c.stream.size());
    EXPECT_EQ(frames[0], parsed(welcome));
    // Left out where the room ends; the small reply after them still fits.
    EXPECT_EQ(frames.back(), parsed(verdict));
  }
}

// Waits until no reader thread is left over from earlier exchanges, so the
// next exchange must start one.
bool readerThreadsHaveEnded() {
  // Measured in real time, as the threads end by themselves and the fake clock has no part in it
  // here.
  const auto deadline = Clock::now() + testing::hangLimit;
  while (FrameReader::threads() > 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(SafariRelayTest, NoReaderThreadIsAnsweredAndLogged) {
  auto channel = appWrites({welcome, verdict});
  // An idle reader left by an earlier exchange could serve this one, and then no thread would be
  // started and the failure below would hit nothing.
  ASSERT_TRUE(readerThreadsHaveEnded());
  platform::failThreadStarts(1);
  const auto outcome = exchange(hello, offer);
  // Reset before the first ASSERT, which could otherwise leave the test with thread starts still
  // set to fail.
  platform::failThreadStarts(0);
  ASSERT_EQ(outcome.envelopes.size(), 1u);
  expectError(outcome.envelopes[0], ErrorCode::internal, SafariRelay::noThreadMessage, "f-1", "grab.offer");
  EXPECT_TRUE(channel->closed());
  // Not even the hello is written: the reader has to be there before the conversation begins.
  EXPECT_EQ(channel->sentPayloads(), std::vector<Bytes>{});
  const auto lines = log->all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("no reader thread: ")) << lines[0];

  // The next exchange has its thread again.
  appWrites({welcome, verdict});
  EXPECT_EQ(exchange(hello, offer).envelopes, (std::vector<Bytes>{welcome, verdict}));
}

TEST_F(SafariRelayTest, ScriptFrameOverTheLimitLosesTheConnection) {
  // One byte over the limit. Its kind is "grab.batch", as envelopeOfSize() writes it, and the
  // error below echoes that kind.
  const Bytes bigOffer = envelopeOfSize(1048577, "f-1");
  auto channel = appWrites({welcome});
  const auto outcome = exchange(hello, bigOffer);
  ASSERT_EQ(outcome.envelopes.size(), 2u);
  EXPECT_EQ(outcome.envelopes[0], welcome);
  expectError(outcome.envelopes[1], ErrorCode::appUnavailable, "lost the connection to Velmora", "f-1", "grab.batch");
  EXPECT_EQ(log->all().back(), "app connection failed: " + Framing::Error::messageTooLarge(1048577).description());
  // The oversized frame is refused as a whole, so no part of it reaches the application, and no
  // goodbye follows.
  EXPECT_EQ(kindsSent(*channel), std::vector<std::string>{"session.hello"});
}

// Identifiers and threads --------------------------------------------------------

TEST_F(SafariRelayTest, IdentifiersCountFromOneAcrossEnvelopeTypes) {
  // A missing message is answered without a connection, yet it uses up number 1. The goodbye of
  // the next exchange then gets 2, as errors and goodbyes draw on one sequence.
  const json first = json::parse(relay->handle(std::nullopt, std::nullopt));
  auto channel = appWrites({welcome, push});
  exchange(hello);
  const std::string errorID = first["frames"][0]["id"];
  const std::string byeID = parsed(channel->sentPayloads().back())["id"];
  EXPECT_TRUE(std::regex_match(errorID, std::regex("s-[0-9A-F]{8}-1")));
  EXPECT_TRUE(std::regex_match(byeID, std::regex("s-[0-9A-F]{8}-2")));
}

TEST_F(SafariRelayTest, ConcurrentExchangesEachHaveTheirOwnConnection) {
  constexpr int exchanges = 8;
  std::vector<std::shared_ptr<FakeChannel>> channels;
  // All connections carry the same frames, because which exchange gets which of them depends on
  // how the threads are scheduled.
  for (int i = 0; i < exchanges; ++i) channels.push_back(appWrites({welcome, push}));
  std::vector<std::future<std::vector<Bytes>>> results;
  for (int i = 0; i < exchanges; ++i) {
    results.push_back(std::async(std::launch::async, [this] { return relay->exchange(hello, std::nullopt, false); }));
  }
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(testing::hangLimit), std::future_status::ready);
    EXPECT_EQ(result.get(), (std::vector<Bytes>{welcome, push}));
  }
  std::set<std::string> byeIDs;
  for (const auto& channel : channels) {
    EXPECT_TRUE(channel->closed());
    byeIDs.insert(parsed(channel->sentPayloads().back())["id"]);
  }
  // A set drops duplicates, so eight entries mean that no identifier was given out twice.
  EXPECT_EQ(byeIDs.size(), static_cast<std::size_t>(exchanges));
}

// Real sockets ----------------------------------------------------------------------

// Each connect() makes a socket pair: `serve` runs on a thread of its own
// with one end (closed when it returns), the relay gets a SocketChannel over
// the other.
class SocketPairConnector final : public AppConnector {
 public:
  using Serve = std::function<void(int fd)>;
  explicit SocketPairConnector(Serve serve) : serve_(std::move(serve)) {}

  // Joins every serving thread, so each `serve` has to return on its own, or the destructor
  // blocks.
  ~SocketPairConnector() override {
    for (auto& server : servers_) {
      if (server.joinable()) server.join();
    }
  }

  std::expected<std::shared_ptr<AppChannel>, AppUnavailable> connect() const override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return std::unexpected(AppUnavailable{"socketpair failed"});
    }
    // Held until the thread is in the list, since connect() may be called from several threads.
    // The new thread needs the same lock to count itself out.
    std::lock_guard guard(lock_);
    ++running_;
    servers_.emplace_back([this, fd = platform::UniqueFd(fds[1])]() mutable {
      serve_(fd.get());
      // Closed before the count goes down, so once serversEnded() returns true this end of each
      // pair is gone and descriptors can be counted.
      fd.reset();
      std::lock_guard guard(lock_);
      --running_;
      ended_.notify_all();
    });
    return SocketChannel::make(platform::UniqueFd(fds[0]));
  }

  // True when every serving thread has ended within `timeout`.
  bool serversEnded(std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    return ended_.wait_for(guard, timeout, [&] { return running_ == 0; });
  }

 private:
  Serve serve_;
  // Guards the members below. They are mutable because connect() is const in the interface.
  mutable std::mutex lock_;
  mutable std::condition_variable ended_;
  mutable int running_ = 0;
  mutable std::vector<std::thread> servers_;
};

std::size_t entriesIn(const char* directory) {
  std::size_t count = 0;
  // For /proc/self/fd the count includes the descriptor of the iteration itself. It is there in
  // every count, so two counts still compare.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

// Waits (bounded) for the process's thread count to come down to `count`;
// reader threads wait a second for another reader before they end.
bool threadsSettleAt(std::size_t count) {
  const auto limit = Clock::now() + testing::hangLimit;
  // Polled, because a thread can remain listed for a moment after its work is done.
  while (entriesIn("/proc/self/task") > count) {
    if (Clock::now() >= limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(SafariRelayTest, SendToAnAppThatStopsReadingIsCutAtTheDeadline) {
  std::promise<void> released;
  auto appMayGo = released.get_future().share();
  auto sockets = std::make_shared<SocketPairConnector>([appMayGo](int fd) {
    testing::TimedFrames frames(fd, StubApp::maxMessageSize);
    if (frames.receive(testing::hangLimit)) (void)frames.send(welcome);
    // Never reads again: the relay's frame fills the socket's buffer.
    appMayGo.wait_for(10s);
  });
  relay = makeRelay(sockets, 0.5s);
  const auto deadline = clock->now() + 500ms;
  std::promise<pid_t> exchangeThread;
  auto sender = exchangeThread.get_future();
  const Bytes bigFrame = envelopeOfSize(1048576, "f-1");
  const auto envelopes = clock->run(
      [&] {
        exchangeThread.set_value(::gettid());
        return relay->exchange(hello, bigFrame, false);
      },
      [&] {
        // The welcome is in, and the frame fills the socket: the send waits
        // for room, looking at the clock, until the deadline.
        ASSERT_TRUE(testing::awaitBlockedIn(sender.get(), {SYS_sendto, SYS_poll, SYS_write}));
        clock->advance(500ms);
      });
  released.set_value();
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_EQ(envelopes[0], welcome);
  expectError(envelopes[1], ErrorCode::timeout, "no reply within 0 s", "f-1", "grab.batch");
  EXPECT_EQ(clock->now(), deadline);
  EXPECT_TRUE(log->all().empty());
  EXPECT_TRUE(sockets->serversEnded(testing::hangLimit));
}

TEST_F(SafariRelayTest, ExchangesWithTheStubLeaveNoThreadOrDescriptorBehind) {
  StubApp::Options options;
  options.fetchCookiesURL = "https://example.com/";
  auto stub = StubApp::make(options);
  auto stubLog = std::make_shared<LogLines>();
  auto sockets = std::make_shared<SocketPairConnector>(
      [stub, stubLog](int fd) { stub->serve(fd, [&](std::string_view line) { stubLog->add(line); }); });
  relay = makeRelay(sockets, timeout);
  // A sanitizer starts a thread of its own with the process's first one
  // (the relay starts none any more): let it start before counting.
  std::thread([] {}).join();
  const std::size_t threads = entriesIn("/proc/self/task");

  // The first exchange may open what the process keeps (the random source).
  const auto warmUp = relay->exchange(hello, std::nullopt, false);
  ASSERT_EQ(warmUp.size(), 2u);
  EXPECT_EQ(kindOf(warmUp[0]), "session.welcome");
  EXPECT_EQ(kindOf(warmUp[1]), "config.push");
  ASSERT_TRUE(sockets->serversEnded(testing::hangLimit));
  EXPECT_TRUE(threadsSettleAt(threads));
  const std::size_t descriptors = entriesIn("/proc/self/fd");

  const auto outcome = exchange(hello, offer);
  ASSERT_EQ(outcome.envelopes.size(), 3u);
  EXPECT_EQ(kindOf(outcome.envelopes[0]), "session.welcome");
  EXPECT_EQ(kindOf(outcome.envelopes[1]), "config.push");
  EXPECT_EQ(parsed(outcome.envelopes[2])["re"], "f-1");
  EXPECT_EQ(kindOf(outcome.envelopes[2]), "grab.verdict");

  ASSERT_TRUE(sockets->serversEnded(testing::hangLimit));
  EXPECT_TRUE(threadsSettleAt(threads));
  EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
  // The stub saw the answer to its cookie request and the goodbye.
  std::string seen;
  for (const auto& line : stubLog->all()) seen += line + "\n";
  EXPECT_NE(seen.find("unknown_kind"), std::string::npos) << seen;
  EXPECT_NE(seen.find("session.bye"), std::string::npos) << seen;
}

}  // namespace
}  // namespace velmora
