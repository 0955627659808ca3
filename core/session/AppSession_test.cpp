#include "core/session/AppSession.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <future>
#include <thread>

#include "VelmoraWire/testing/Frames.h"
#include "core/session/SocketChannel.h"
#include "core/testing/FakeApp.h"
#include "platform/testing/BlockedThread.h"
#include "platform/testing/FakeClock.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using End = AppSession::End;
using testing::FakeChannel;
using testing::FakeClock;
using testing::frameOf;
using testing::lengthPrefix;

// What one read() handed out: the payloads, and after which chunk it was
// told of a header over the limit.
struct Reading {
  std::vector<Bytes> payloads;
  std::vector<bool> chunks;  // overLimit, one per chunk
  End end = End::closed;
};

// Reads `session` to its end; `framesSeen` counts the frames as they come.
Reading readToTheEnd(AppSession& session, std::atomic<int>* framesSeen = nullptr) {
  Reading reading;
  reading.end = session.read(
      [&](const FrameDecoder::FrameInPlace& frame) {
        reading.payloads.emplace_back(frame.payload.bytes());
        if (framesSeen != nullptr) ++*framesSeen;
      },
      [&](bool overLimit) { reading.chunks.push_back(overLimit); });
  return reading;
}

// True once `count` reaches `at least` (bounded).
bool reaches(const std::atomic<int>& count, int atLeast) {
  const auto giveUp = std::chrono::steady_clock::now() + testing::hangLimit;
  while (count.load() < atLeast) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(AppSessionTest, ReadingEndsWithWhatEndedTheSession) {
  const struct {
    std::string_view name;
    std::function<void(FakeChannel&, AppSession&)> ending;
    End end;
    std::vector<Bytes> payloads;
  } kCases[] = {
      {"the application closes its end", [](FakeChannel& c, AppSession&) { c.endStream(); }, End::closed, {"a"}},
      {"a header over the limit",
       [](FakeChannel& c, AppSession&) {
         c.deliver(frameOf("b") + lengthPrefix(static_cast<std::uint32_t>(AppSession::maxFrameSize + 1)));
       },
       End::overLimit,
       {"a", "b"}},
      {"a read fails", [](FakeChannel& c, AppSession&) { c.failReads(); }, End::readFailed, {"a"}},
      {"the owner interrupts", [](FakeChannel&, AppSession& s) { s.interrupt(); }, End::interrupted, {"a"}},
      {"the owner closes", [](FakeChannel&, AppSession& s) { s.close(); }, End::interrupted, {"a"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto channel = std::make_shared<FakeChannel>();
    auto session = AppSession::make(channel);
    channel->deliver(frameOf("a"));
    std::atomic<int> framesSeen = 0;
    auto reading = std::async(std::launch::async, [&] { return readToTheEnd(*session, &framesSeen); });
    // The first frame is read before the end comes.
    ASSERT_TRUE(reaches(framesSeen, 1));
    c.ending(*channel, *session);
    ASSERT_EQ(reading.wait_for(testing::hangLimit), std::future_status::ready);
    const Reading read = reading.get();
    EXPECT_EQ(read.end, c.end);
    EXPECT_EQ(read.payloads, c.payloads);
    EXPECT_EQ(session->end(), c.end);
    // Told of the limit after the frames before the bad header.
    EXPECT_EQ(read.chunks.back(), c.end == End::overLimit);
    // The session leaves the channel to its owner unless told to close it.
    EXPECT_EQ(channel->closed(), std::string_view(c.name) == "the owner closes");
  }
}

TEST(AppSessionTest, TheFirstEndIsTheSessions) {
  auto channel = std::make_shared<FakeChannel>();
  auto session = AppSession::make(channel);
  EXPECT_EQ(session->end(), std::nullopt);
  channel->endStream();
  EXPECT_EQ(readToTheEnd(*session).end, End::closed);
  session->close();
  EXPECT_EQ(session->end(), End::closed);
}

// A failed send ends the session, and the relay that sent decides what it
// means; the reader still says how the stream ended, so that a relay whose
// reader learns of the application closing acts on that.
TEST(AppSessionTest, AFailedSendIsTheSessionsEndButNotHowReadingEnded) {
  const struct {
    std::string_view name;
    std::function<void(FakeChannel&, AppSession&)> ending;
    End reading;
  } kCases[] = {
      {"the application closes its end", [](FakeChannel& c, AppSession&) { c.endStream(); }, End::closed},
      {"a read fails", [](FakeChannel& c, AppSession&) { c.failReads(); }, End::readFailed},
      {"the owner closes", [](FakeChannel&, AppSession& s) { s.close(); }, End::interrupted},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto channel = std::make_shared<FakeChannel>();
    auto session = AppSession::make(channel);
    channel->failSends();
    const auto sent = session->send(frameOf("x"));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(AppSession::endOf(sent.error()), End::sendFailed);
    EXPECT_EQ(sent.error().description(), "write: Broken pipe");
    EXPECT_EQ(session->end(), End::sendFailed);
    c.ending(*channel, *session);
    EXPECT_EQ(readToTheEnd(*session).end, c.reading);
    EXPECT_EQ(session->end(), End::sendFailed);
  }
}

// The stall rule, on a socket whose peer the test controls and a clock the
// test steps.
class SendStallTest : public ::testing::Test {
 protected:
  SendStallTest() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    channel = SocketChannel::make(platform::UniqueFd(ends[0]));
    peer.reset(ends[1]);
  }
  ~SendStallTest() override { channel->close(); }

  // Sends far more than the socket holds on a thread of its own, and
  // returns once that thread waits for room.
  std::future<std::expected<void, AppChannel::SendFailure>> sendTooMuch(AppSession& session) {
    std::promise<pid_t> thread;
    auto sender = thread.get_future();
    auto sent = std::async(std::launch::async, [&session, &thread, this] {
      thread.set_value(::gettid());
      return session.send(tooMuch);
    });
    EXPECT_TRUE(testing::awaitBlockedIn(sender.get(), {SYS_poll, SYS_ppoll}));
    return sent;
  }

  // Bytes sent to the peer that it has not read.
  int waiting() const {
    int bytes = 0;
    return ::ioctl(peer.get(), FIONREAD, &bytes) == 0 ? bytes : -1;
  }

  // The peer reads what waits for it: how much.
  int takeWhatWaits() {
    const int count = waiting();
    Bytes taken(static_cast<std::size_t>(std::max(count, 0)), '\0');
    for (std::size_t read = 0; read < taken.size();) {
      const std::size_t got = UnixSocket::readInto(peer.get(), std::span(taken).subspan(read));
      if (got == 0) return -1;
      read += got;
    }
    return count;
  }

  // True once bytes wait for the peer again after it took them all
  // (bounded).
  bool peerReceivesMore() {
    const auto giveUp = std::chrono::steady_clock::now() + testing::hangLimit;
    while (waiting() <= 0) {
      if (std::chrono::steady_clock::now() >= giveUp) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Not finished within the time a check of the clock takes, many times over.
  static bool stillSending(std::future<std::expected<void, AppChannel::SendFailure>>& sent) {
    return sent.wait_for(10 * SendStallRule::clockCheckInterval) == std::future_status::timeout;
  }

  const std::string tooMuch = std::string(8 << 20, 'x');
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<SocketChannel> channel;
  platform::UniqueFd peer;
};

TEST_F(SendStallTest, ASendTheApplicationStopsTakingFailsAtTheStallLimit) {
  auto session = AppSession::make(channel, SendStallRule{clock, 5s, std::nullopt});
  auto sent = sendTooMuch(*session);
  clock->advance(5s - 1ms);
  EXPECT_TRUE(stillSending(sent));
  clock->advance(1ms);
  ASSERT_EQ(sent.wait_for(testing::hangLimit), std::future_status::ready);
  const auto failed = sent.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().description(), "write: Connection timed out");
  EXPECT_TRUE(failed.error().stalled());
  EXPECT_GT(failed.error().bytesWritten, 0u);  // what the socket took stays taken
  EXPECT_LT(failed.error().bytesWritten, tooMuch.size());
  EXPECT_EQ(session->end(), End::stalled);
  // The stall ends the session, not the connection: the owner decides.
  session->close();
  EXPECT_EQ(session->end(), End::stalled);
}

TEST_F(SendStallTest, EachByteTakenStartsTheStallLimitAgainButNotTheDeadline) {
  const auto deadline = clock->now() + 8s;
  auto session = AppSession::make(channel, SendStallRule{clock, 5s, deadline});
  auto sent = sendTooMuch(*session);
  clock->advance(4s);
  // The application takes what waits for it: the send goes on and waits
  // again.
  ASSERT_GT(takeWhatWaits(), 0);
  ASSERT_TRUE(peerReceivesMore());
  clock->advance(3s);  // 7 s from the start, 3 s from the last byte
  EXPECT_TRUE(stillSending(sent));
  clock->advance(1s);  // the deadline
  ASSERT_EQ(sent.wait_for(testing::hangLimit), std::future_status::ready);
  EXPECT_TRUE(sent.get().error().stalled());
}

TEST_F(SendStallTest, NothingIsSentOnceTheDeadlineHasCome) {
  auto session = AppSession::make(channel, SendStallRule{clock, std::nullopt, clock->now() + 1s});
  ASSERT_TRUE(session->send("before").has_value());
  clock->advance(1s);
  const auto late = session->send("after");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), (AppChannel::SendFailure{std::nullopt, 0}));
  EXPECT_EQ(late.error().description(), "write: Connection timed out");
  EXPECT_EQ(session->end(), End::stalled);
  channel->close();
  Bytes received(64, '\0');
  EXPECT_EQ(std::string_view(received.data(), UnixSocket::readInto(peer.get(), received)), "before");
}

TEST(SendStallRuleTest, TheCutIsTheEarlierOfTheStallLimitAndTheDeadline) {
  const auto progress = platform::Clock::TimePoint(std::chrono::hours(1));
  const struct {
    std::string_view name;
    SendStallRule rule;
    std::optional<platform::Clock::TimePoint> cut;
  } kCases[] = {
      {"neither", {}, std::nullopt},
      {"a stall limit", {platform::Clock::steady(), 5s, std::nullopt}, progress + 5s},
      {"a deadline", {platform::Clock::steady(), std::nullopt, progress + 2s}, progress + 2s},
      {"the deadline first", {platform::Clock::steady(), 5s, progress + 2s}, progress + 2s},
      {"the stall limit first", {platform::Clock::steady(), 5s, progress + 9s}, progress + 5s},
      {"a deadline already past", {platform::Clock::steady(), 5s, progress - 1s}, progress - 1s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rule.cutAt(progress), c.cut);
    EXPECT_EQ(c.rule.limitsSends(), c.cut.has_value());
  }
}

}  // namespace
}  // namespace velmora
