#include "platform/system/StandardStreams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/system/UniqueFd.h"
#include "platform/testing/BlockedThread.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    reader.reset(ends[0]);
    writer.reset(ends[1]);
  }
  UniqueFd reader;
  UniqueFd writer;
};

TEST(StandardStreamsTest, APipeIsWidenedAsFarAsTheSystemGrantsAnyone) {
  const int cap = pipeMaxSize();
  const struct {
    int asked;
    int granted;
  } kCases[] = {
      {256 * 1024, std::min(256 * 1024, cap)},
      // One message and its header: rounded up by the kernel, so capped first.
      {(1 << 20) + 4, cap},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.asked);
    Pipe pipe;
    EXPECT_EQ(widenPipe(pipe.reader.get(), c.asked), c.granted);
  }
  UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(widenPipe(file.get(), 1 << 20), std::nullopt);
}

TEST(StandardStreamsTest, HangupIsSeenWhileBytesAreStillUnread) {
  Pipe pipe;
  ASSERT_EQ(::write(pipe.writer.get(), "left", 4), 4);
  std::promise<pid_t> waiter;
  auto hungUp = std::async(std::launch::async, [&] {
    waiter.set_value(::gettid());
    return waitForHangup(pipe.reader.get());
  });
  // The writer is still there: the wait goes on.
  ASSERT_TRUE(testing::awaitBlockedIn(waiter.get_future().get(), {SYS_poll, SYS_ppoll}));
  pipe.writer.reset();
  ASSERT_EQ(hungUp.wait_for(testing::hangLimit), std::future_status::ready);
  EXPECT_TRUE(hungUp.get());

  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd ours(ends[0]);
  ASSERT_EQ(::write(ends[1], "left", 4), 4);
  ::close(ends[1]);
  EXPECT_TRUE(waitForHangup(ours.get()));

  UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(waitForHangup(file.get()));  // a file never hangs up
}

}  // namespace
}  // namespace velmora::platform
