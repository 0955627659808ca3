// VelmoraSafari run as a process under its extension-host stand-in: request
// frames on stdin, reply frames on stdout, against velmora-stub-app or an
// application the test plays itself.

#include <gtest/gtest.h>
#include <poll.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "VelmoraWire/testing/TimedFrames.h"
#include "platform/system/StandardStreams.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/ProcessStatus.h"
#include "platform/testing/TempDirectory.h"
#include "platform/testing/ThreadSanitizer.h"
#include "tests/e2e/StandInApps.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::UniqueFd;
using testing::ChildProcess;
using testing::environmentWith;
using testing::ExitStatus;
using testing::TimedFrames;

constexpr std::int64_t hostMaxFrameSize = 67108864;
constexpr auto patience = 10000ms;
// Frames of 64 MiB take a while to copy and read, most of all under the
// sanitizers.
constexpr auto bigFramePatience = 90000ms;

const std::string relayLogPrefix = "[app.velmora.mac.safari-extension:relay] ";
const std::string hostLogPrefix = "[VelmoraSafari:host] ";
const std::string lowerProfile = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
const std::string upperProfile = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

json envelope(std::string_view id, std::string_view kind, json body = json::object()) {
  return {{"v", 1}, {"id", id}, {"kind", kind}, {"body", std::move(body)}};
}

const json offerMessage = {
    {"hello", envelope("h-1", "session.hello")},
    {"frame", envelope("o-1", "grab.offer", {{"url", "https://example.com/a.zip"}})},
};

// The kinds of the envelopes in a reply frame; empty for anything else.
std::vector<std::string> kinds(const json& reply) {
  std::vector<std::string> result;
  if (!reply.is_object() || !reply.contains("message") || !reply["message"].is_object()) return result;
  const json& frames = reply["message"].value("frames", json());
  if (!frames.is_array()) return result;
  for (const json& frame : frames) result.push_back(frame.is_object() ? frame.value("kind", "") : "");
  return result;
}

// The request number and envelope kinds of a reply of tens of megabytes,
// read with the fast parser, which the sanitizers do not slow down.
struct ReplySummary {
  std::int64_t request = 0;
  std::vector<std::string> kinds;
};

ReplySummary summaryOf(const Bytes& payload) {
  ReplySummary summary;
  simdjson::dom::parser parser;
  simdjson::dom::element reply;
  if (parser.parse(payload).get(reply)) return summary;
  if (reply["request"].get(summary.request)) summary.request = 0;
  simdjson::dom::array frames;
  if (reply["message"]["frames"].get(frames)) return summary;
  for (const auto frame : frames) {
    std::string_view kind;
    summary.kinds.emplace_back(frame["kind"].get(kind) ? "" : kind);
  }
  return summary;
}

// The "err"."code" of the last envelope of a reply, read as summaryOf reads.
std::string lastErrorCode(const Bytes& payload) {
  simdjson::dom::parser parser;
  simdjson::dom::array frames;
  if (parser.parse(payload)["message"]["frames"].get(frames) || frames.size() == 0) return "";
  std::string_view code;
  return frames.at(frames.size() - 1)["err"]["code"].get(code) ? "" : std::string(code);
}

// The most memory process `pid` has held resident so far, in bytes.
std::size_t peakResidentBytes(pid_t pid) {
  return testing::processStatusBytes(pid, "VmHWM");
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZED 1
#endif
// Times and memory are held to the plain build's figures; the sanitizers
// slow the relay down and keep freed memory in quarantine.
#ifdef VELMORA_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

class SafariProgramTest : public ::testing::Test {
 protected:
  // A host that has gone fails the test instead of ending it with SIGPIPE.
  SafariProgramTest() { ::signal(SIGPIPE, SIG_IGN); }

  // velmora-stub-app on socketPath, once it listens.
  ChildProcess startStub(std::vector<std::string> arguments = {}) {
    auto stub = testing::startListeningStub(VELMORA_STUB_APP_PATH, socketPath, std::move(arguments), patience);
    if (!stub) ADD_FAILURE() << stub.error();
    return std::move(*stub);
  }

  // With `nonBlockingPipes`, its pipes are handed over as some launchers do.
  ChildProcess startSafari(bool nonBlockingPipes = false) {
    ChildProcess::Options options;
    options.environment = environmentWith({"VELMORA_SOCKET_PATH=" + socketPath});
    options.input = ChildProcess::Stream::pipe;
    options.nonBlockingPipes = nonBlockingPipes;
    auto safari = ChildProcess::start(VELMORA_SAFARI_PATH, options);
    if (!safari) ADD_FAILURE() << safari.error();
    return std::move(*safari);
  }

  static bool send(ChildProcess& safari, const std::string& request) {
    TimedFrames frames(safari.input(), hostMaxFrameSize);
    return frames.send(request);
  }

  // The next reply frame, parsed; null when none comes.
  static json reply(TimedFrames& replies) {
    const auto payload = replies.receive(patience);
    return payload ? json::parse(*payload, nullptr, false) : json();
  }

  testing::TempDirectory directory;
  const std::string socketPath = directory.path() + "/vm.sock";
};

TEST_F(SafariProgramTest, ExchangesEachRequestWithTheAppAndEndsWithItsInput) {
  ChildProcess stub = startStub();
  ChildProcess safari = startSafari();
  TimedFrames replies(safari.output(), hostMaxFrameSize);
  ASSERT_TRUE(send(safari, json{{"message", offerMessage}, {"profile", lowerProfile}}.dump()));

  const json answer = reply(replies);
  EXPECT_EQ(answer["request"], 1);
  EXPECT_EQ(kinds(answer), (std::vector<std::string>{"session.welcome", "config.push", "grab.verdict"}));
  EXPECT_EQ(answer["message"]["frames"][2]["re"], "o-1");
  EXPECT_EQ(answer["message"]["profileId"], upperProfile);

  safari.closeInput();
  EXPECT_EQ(safari.waitForExit(patience), ExitStatus::exited(0));
  EXPECT_TRUE(replies.endsWithin(patience));
  const std::string log = safari.errorToEnd(patience).value_or("");
  EXPECT_NE(log.find(relayLogPrefix + "socket " + socketPath + " (override), team "), std::string::npos) << log;
}

TEST_F(SafariProgramTest, NumbersRequestsInArrivalOrderWhateverTheirShape) {
  ChildProcess stub = startStub();
  ChildProcess safari = startSafari();
  const std::vector<std::string> exchanged = {"session.welcome", "config.push", "grab.verdict"};
  const std::vector<std::string> refused = {"bridge.error"};
  const struct {
    std::string_view name;
    std::string request;
    std::vector<std::string> kinds;
    std::optional<std::string> profileID;
  } kCases[] = {
      {"not JSON", "{", refused, std::nullopt},
      {"not an object", json::array({json{{"message", offerMessage}}}).dump(), refused, std::nullopt},
      {"empty object", "{}", refused, std::nullopt},
      {"profile that is no UUID", json{{"message", offerMessage}, {"profile", "E621E1F8"}}.dump(), exchanged,
       std::nullopt},
      {"upper-case profile", json{{"message", offerMessage}, {"profile", upperProfile}}.dump(), exchanged,
       upperProfile},
      {"profile without message", json{{"profile", lowerProfile}}.dump(), refused, upperProfile},
      {"message without profile", json{{"message", offerMessage}}.dump(), exchanged, std::nullopt},
  };
  for (const auto& c : kCases) ASSERT_TRUE(send(safari, c.request));
  safari.closeInput();

  TimedFrames replies(safari.output(), hostMaxFrameSize);
  std::map<int, json> byRequest;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const json answer = reply(replies);
    ASSERT_TRUE(answer.is_object()) << "reply " << i + 1 << " of " << std::size(kCases);
    byRequest[answer.value("request", 0)] = answer;
  }
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.name);
    json& answer = byRequest[static_cast<int>(i + 1)];
    EXPECT_EQ(kinds(answer), c.kinds) << answer.dump();
    if (c.kinds == refused) {
      EXPECT_EQ(answer["message"]["frames"][0]["err"]["message"], "expected {hello, frame?}");
    }
    if (c.profileID) {
      EXPECT_EQ(answer["message"]["profileId"], *c.profileID);
    } else {
      EXPECT_FALSE(answer["message"].contains("profileId"));
    }
  }
  EXPECT_EQ(safari.waitForExit(patience), ExitStatus::exited(0));
}

// The test plays the application, so it decides which exchange ends first.
class ScriptedApp : public testing::ScriptedApp {
 public:
  explicit ScriptedApp(const std::string& path) : testing::ScriptedApp(path, patience) {}
};

// Takes the next envelope on `app` and answers it as a reply of `kind`.
void answer(TimedFrames& app, std::string_view id, std::string_view kind) {
  const auto received = app.receive(patience);
  ASSERT_TRUE(received.has_value());
  const auto header = Envelope::validate(*received);
  ASSERT_TRUE(header.has_value());
  ASSERT_TRUE(app.send(Envelope::make(id, header->id, kind, json::object())));
}

TEST_F(SafariProgramTest, RepliesLeaveInCompletionOrderAndTheLastIsAwaitedAfterTheInputEnds) {
  ScriptedApp app(socketPath);
  ChildProcess safari = startSafari();
  TimedFrames replies(safari.output(), hostMaxFrameSize);

  ASSERT_TRUE(send(safari, json{{"message", offerMessage}}.dump()));
  const UniqueFd slow = app.accept();
  ASSERT_TRUE(slow);
  TimedFrames slowApp(slow.get(), hostMaxFrameSize);
  answer(slowApp, "a-1", "session.welcome");

  ASSERT_TRUE(send(safari, json{{"message", offerMessage}}.dump()));
  const UniqueFd quick = app.accept();
  ASSERT_TRUE(quick);
  TimedFrames quickApp(quick.get(), hostMaxFrameSize);
  answer(quickApp, "a-2", "session.welcome");
  answer(quickApp, "a-3", "grab.verdict");

  const json first = reply(replies);
  EXPECT_EQ(first["request"], 2);
  EXPECT_EQ(kinds(first), (std::vector<std::string>{"session.welcome", "grab.verdict"}));

  safari.closeInput();
  EXPECT_EQ(safari.waitForExit(200ms), std::nullopt) << "request 1 is still running";
  answer(slowApp, "a-4", "grab.verdict");
  const json second = reply(replies);
  EXPECT_EQ(second["request"], 1);
  EXPECT_EQ(kinds(second), (std::vector<std::string>{"session.welcome", "grab.verdict"}));
  EXPECT_EQ(safari.waitForExit(patience), ExitStatus::exited(0));
}

TEST_F(SafariProgramTest, AnswersEvenWhenTheAppSaysMoreThanFits) {
  if (testing::underThreadSanitizer) GTEST_SKIP() << testing::sizeLimitLeftToOtherBuilds;
  ScriptedApp app(socketPath);
  ChildProcess safari = startSafari();
  TimedFrames replies(safari.output(), hostMaxFrameSize);
  ASSERT_TRUE(send(safari, json{{"message", offerMessage}, {"profile", lowerProfile}}.dump()));
  const UniqueFd connection = app.accept();
  ASSERT_TRUE(connection);
  TimedFrames appSide(connection.get(), hostMaxFrameSize);
  answer(appSide, "a-1", "session.welcome");
  ASSERT_TRUE(appSide.receive(patience).has_value());  // the offer
  // 20 MiB of envelopes whose numbers are written back 3.6 times as long
  // (1E14 becomes 100000000000000.0): more than a host frame once rewritten.
  std::string numbers = "1E14";
  for (int n = 0; n < 200000; ++n) numbers += ",1E14";
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(appSide.send(R"({"v":1,"id":"b-)" + std::to_string(i) + R"(","kind":"grab.batch","body":{"n":[)" +
                             numbers + "]}}"));
  }
  const Bytes verdict = Envelope::make("a-2", "o-1", "grab.verdict", {{"decision", "take"}});
  ASSERT_TRUE(appSide.send(verdict));

  const auto payload = replies.receive(bigFramePatience);
  ASSERT_TRUE(payload.has_value());
  const ReplySummary reply = summaryOf(*payload);
  EXPECT_EQ(reply.request, 1);
  const std::vector<std::string>& got = reply.kinds;
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "session.welcome");
  EXPECT_EQ(got.back(), "grab.verdict");
  safari.closeInput();
  EXPECT_EQ(safari.waitForExit(patience), ExitStatus::exited(0));
  const std::string log = safari.errorToEnd(patience).value_or("");
  EXPECT_EQ(log.find("not sent"), std::string::npos) << log;
}

TEST_F(SafariProgramTest, AnAppFloodingTheExchangeGetsTheTimeoutByTheDeadline) {
  ScriptedApp app(socketPath);
  ChildProcess safari = startSafari();
  // As wide as a browser's own pipe may be: with the default 64 KiB, moving
  // 64 MiB through it takes longer than writing them on a busy machine.
  (void)platform::widenPipe(safari.output(), 1 << 20);
  TimedFrames replies(safari.output(), hostMaxFrameSize);
  ASSERT_TRUE(send(safari, json{{"message", offerMessage}}.dump()));
  const UniqueFd connection = app.accept();
  ASSERT_TRUE(connection);
  // The exchange's 10 s count from the open connection, a moment before this.
  const auto opened = std::chrono::steady_clock::now();
  TimedFrames appSide(connection.get(), hostMaxFrameSize);
  answer(appSide, "a-1", "session.welcome");
  ASSERT_TRUE(appSide.receive(patience).has_value());  // the offer

  // 70 MiB of 57-byte envelopes and never the verdict, written on a thread
  // of its own until the relay stops reading; a write the relay leaves
  // unread fails after 20 s. Under TSan, whose shadow memory makes the
  // 70 MiB cost ten seconds of CPU, 8 MiB (still twice what the relay
  // queues from the socket at once) run the same threads to the deadline;
  // the 64 MiB cap is the plain and ASan builds' to check.
  constexpr std::size_t floodBytes = testing::underThreadSanitizer ? (8u << 20) : (70u << 20);
  const std::string noise = R"({"body":{},"id":"n-0000001","kind":"grab.progress","v":1})";
  ASSERT_EQ(noise.size(), 57u);
  std::jthread flood([fd = connection.get(), frame = *Framing::encode(noise, hostMaxFrameSize)] {
    std::string block;
    while (block.size() < (1u << 20)) block += frame;
    for (std::size_t sent = 0; sent < floodBytes; sent += block.size()) {
      if (!UnixSocket::writeAll(fd, block, testing::roomWithin(fd, 20s))) return;
    }
  });

  // The reply starts when its first byte can be read; how long 64 MiB then
  // take through the pipe is the reader's business as much as ours.
  pollfd replying{safari.output(), POLLIN, 0};
  ASSERT_EQ(::poll(&replying, 1, static_cast<int>(bigFramePatience.count())), 1);
  const auto started = std::chrono::steady_clock::now() - opened;
  const auto payload = replies.receive(bigFramePatience);
  const auto ended = std::chrono::steady_clock::now() - opened;
  const std::size_t peak = peakResidentBytes(safari.pid());
  ASSERT_TRUE(payload.has_value());
  const auto inMilliseconds = [](auto span) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
  };
  std::printf(
      "flood: reply of %zu bytes started after %lld ms, complete after %lld ms, peak resident %zu bytes "
      "(%.2f times the reply)\n",
      payload->size(), inMilliseconds(started), inMilliseconds(ended), peak,
      static_cast<double>(peak) / static_cast<double>(payload->size()));
  EXPECT_LE(payload->size(), static_cast<std::size_t>(hostMaxFrameSize));
  EXPECT_EQ(summaryOf(*payload).kinds.front(), "session.welcome");
  EXPECT_EQ(lastErrorCode(*payload), "timeout");
  if (!sanitized) {
    // The relay keeps up with the flood: the reply is as full as it may be.
    EXPECT_GT(payload->size(), 60u << 20);
    // The deadline, and a margin of 2 s for making the 64 MiB reply: it takes
    // 0.7 to 0.9 s on a machine busy compiling (the relay before it took 9 s).
    EXPECT_LE(started, 12s);
    EXPECT_LT(peak, 3 * payload->size());
  }
  safari.closeInput();
  EXPECT_EQ(safari.waitForExit(patience), ExitStatus::exited(0));
}

TEST_F(SafariProgramTest, FramesOnTheHostStreamMayHold64MiBEachWay) {
  // A configuration near the application's envelope limit, sent twice for a
  // hello and a config.get: a reply frame of about 2 MB.
  const std::string configPath = directory.path() + "/config.json";
  std::ofstream(configPath) << json{{"notes", std::string(1000000, 'n')}}.dump();
  ChildProcess stub = startStub({"--config", configPath});
  ChildProcess safari = startSafari();
  TimedFrames replies(safari.output(), hostMaxFrameSize);
  const json configMessage = {{"hello", envelope("h-1", "session.hello")}, {"frame", envelope("g-1", "config.get")}};
  ASSERT_TRUE(send(safari, json{{"message", configMessage}}.dump()));
  const auto big = replies.receive(bigFramePatience);
  ASSERT_TRUE(big.has_value());
  EXPECT_GT(big->size(), 2000000u);
  EXPECT_EQ(summaryOf(*big).kinds, (std::vector<std::string>{"session.welcome", "config.push", "config.push"}));

  // The 64 MiB frames each way are the plain and ASan builds' to check.
  if (testing::underThreadSanitizer) return;

  // A request of exactly the limit is taken (its message is no dictionary).
  std::string request = R"({"message":")";
  request.resize(hostMaxFrameSize - 2, 'm');
  request += R"("})";
  ASSERT_EQ(request.size(), static_cast<std::size_t>(hostMaxFrameSize));
  ASSERT_TRUE(send(safari, request));
  const auto answer = replies.receive(bigFramePatience);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(summaryOf(*answer).kinds, std::vector<std::string>{"bridge.error"});

  // One byte more ends the host's reading; it fails once the rest is done.
  const std::string tooLarge = {'\x01', '\x00', '\x00', '\x04'};
  ASSERT_TRUE(UnixSocket::writeAll(safari.input(), tooLarge));
  EXPECT_EQ(safari.waitForExit(bigFramePatience), ExitStatus::exited(1));
  const std::string log = safari.errorToEnd(patience).value_or("");
  EXPECT_NE(log.find("request frame refused: message of 67108865 bytes is too large"), std::string::npos) << log;
}

// A request of 64 MiB costs about twice its size whatever it holds: one
// whose envelope is too large for the application is refused before any of
// it is read into values (small numbers read into values took 2.8 GB), and
// one whose bulk is a member of the message's own is exchanged without
// reading that member.
TEST_F(SafariProgramTest, ALargeRequestCostsAboutTwiceItsSize) {
  // Under TSan the same paths with 4 MiB, still read as text.
  const std::size_t requestSize =
      testing::underThreadSanitizer ? std::size_t{4} << 20 : static_cast<std::size_t>(hostMaxFrameSize) - 4096;
  ChildProcess stub = startStub();
  const std::string helloText = offerMessage["hello"].dump();
  const std::string offerText = offerMessage["frame"].dump();
  // Small numbers between `head` and `tail`, up to the request's size.
  const auto numbers = [&](const std::string& head, std::string_view tail) {
    std::string request = head;
    request.reserve(requestSize);
    while (request.size() + tail.size() + 2 < requestSize) request += "0,";
    return request + "0" + std::string(tail);
  };
  const struct {
    std::string_view name;
    std::string request;
    std::vector<std::string> kinds;
    std::string lastErrorCode;
  } kCases[] = {
      {"frame of small numbers",
       numbers(
           R"({"message":{"hello":)" + helloText + R"(,"frame":{"v":1,"id":"f-1","kind":"grab.batch","body":{"n":[)",
           "]}}}}"),
       {"grab.batch"},
       "too_large"},
      {"hello of small numbers",
       numbers(R"({"message":{"hello":{"v":1,"id":"h-1","kind":"session.hello","body":{"n":[)", "]}}}}"),
       {"session.hello"},
       "too_large"},
      {"a member of the message's own",
       numbers(R"({"message":{"hello":)" + helloText + R"(,"frame":)" + offerText + R"(,"pad":[)", "]}}"),
       {"session.welcome", "config.push", "grab.verdict"},
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildProcess safari = startSafari();
    TimedFrames replies(safari.output(), hostMaxFrameSize);
    ASSERT_TRUE(send(safari, c.request));
    const auto payload = replies.receive(bigFramePatience);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(summaryOf(*payload).kinds, c.kinds);
    EXPECT_EQ(lastErrorCode(*payload), c.lastErrorCode);
    const std::size_t peak = peakResidentBytes(safari.pid());
    std::printf("%s: request of %zu bytes, peak resident %zu bytes (%.2f times the request)\n",
                std::string(c.name).c_str(), c.request.size(), peak,
                static_cast<double>(peak) / static_cast<double>(c.request.size()));
    if (!sanitized) {
      EXPECT_LT(peak, 200000000u);
    }
    EXPECT_GT(c.request.size(), std::size_t{1} << 20);  // handed over as text, not read into values
    safari.closeInput();
    EXPECT_EQ(safari.waitForExit(bigFramePatience), ExitStatus::exited(0));
  }
}

// Pipes handed over non-blocking, as some launchers and wrappers do: the
// host waits for its requests and for room for a reply many times what the
// pipe holds, read 1.5 s late.
TEST_F(SafariProgramTest, NonBlockingPipesAreWaitedOnLikeBlockingOnes) {
  ScriptedApp app(socketPath);
  ChildProcess safari = startSafari(true);
  std::this_thread::sleep_for(300ms);  // the host meets an empty input first
  ASSERT_TRUE(send(safari, json{{"message", offerMessage}}.dump()));
  const UniqueFd connection = app.accept();
  ASSERT_TRUE(connection) << "the host took its empty input for the end";
  TimedFrames appSide(connection.get(), hostMaxFrameSize);
  answer(appSide, "a-1", "session.welcome");
  const auto offer = appSide.receive(patience);
  ASSERT_TRUE(offer.has_value());
  ASSERT_TRUE(appSide.send(Envelope::make("a-2", "o-1", "grab.verdict", {{"pad", std::string(1000000, 'x')}})));

  std::this_thread::sleep_for(1500ms);
  TimedFrames replies(safari.output(), hostMaxFrameSize);
  const auto payload = replies.receive(patience);
  ASSERT_TRUE(payload.has_value());
  const ReplySummary summary = summaryOf(*payload);
  EXPECT_EQ(summary.request, 1);
  EXPECT_EQ(summary.kinds, (std::vector<std::string>{"session.welcome", "grab.verdict"}));
  safari.closeInput();
  EXPECT_EQ(safari.waitForExit(patience), ExitStatus::exited(0));
  const std::string log = safari.errorToEnd(patience).value_or("");
  EXPECT_EQ(log.find("cannot write replies"), std::string::npos) << log;
}

// A stop signal: no request is taken any more, an exchange that ends within
// the second is still answered, one that does not is counted, and the host
// ends as a shell expects of a program the signal ended.
TEST_F(SafariProgramTest, AStopSignalAnswersWhatEndsWithinASecondAndNoMore) {
  const struct {
    std::string_view name;
    int signal;
    bool appAnswers;
    std::vector<std::string> lastLines;
  } kCases[] = {
      {"the exchange ends in time", SIGTERM, true, {hostLogPrefix + "exiting: SIGTERM"}},
      {"the exchange does not end",
       SIGTERM,
       false,
       {hostLogPrefix + "requests left unanswered: 1", hostLogPrefix + "exiting: SIGTERM"}},
      // Signals whose default action would end the host mid-reply stop it alike.
      {"SIGUSR1", SIGUSR1, true, {hostLogPrefix + "exiting: SIGUSR1"}},
      {"SIGUSR2", SIGUSR2, true, {hostLogPrefix + "exiting: SIGUSR2"}},
      {"SIGALRM", SIGALRM, true, {hostLogPrefix + "exiting: SIGALRM"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(socketPath.c_str());
    ScriptedApp app(socketPath);
    ChildProcess safari = startSafari();
    TimedFrames replies(safari.output(), hostMaxFrameSize);
    ASSERT_TRUE(send(safari, json{{"message", offerMessage}}.dump()));
    const UniqueFd connection = app.accept();
    ASSERT_TRUE(connection);
    TimedFrames appSide(connection.get(), hostMaxFrameSize);
    answer(appSide, "a-1", "session.welcome");

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(safari.signal(c.signal));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(send(safari, json{{"message", "taken too late"}}.dump()));
    if (c.appAnswers) {
      std::this_thread::sleep_for(200ms);
      answer(appSide, "a-2", "grab.verdict");
    }
    EXPECT_EQ(safari.waitForExit(patience), ExitStatus::exited(128 + c.signal));
    RecordProperty(std::string(c.name) + "_exit_ms",
                   static_cast<int>((std::chrono::steady_clock::now() - signalled) / 1ms));
    std::vector<std::int64_t> answered;
    while (const auto payload = replies.receive(patience)) answered.push_back(summaryOf(*payload).request);
    EXPECT_TRUE(replies.endsWithin(0ms));
    EXPECT_EQ(answered, c.appAnswers ? std::vector<std::int64_t>{1} : std::vector<std::int64_t>{});

    std::istringstream log(safari.errorToEnd(patience).value_or(""));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), c.lastLines.size());
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(c.lastLines.size()));
    EXPECT_EQ(lines, c.lastLines);
  }
}

}  // namespace
}  // namespace velmora
