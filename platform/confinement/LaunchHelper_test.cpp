#include "platform/confinement/LaunchHelper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

constexpr int helperPatienceMs = 5000;

LaunchHelper::Start startingTrue() {
  return [] { return Process::start("/bin/true", {}); };
}

bool readableWithinMs(int fd, int milliseconds) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, milliseconds) == 1;
}

// While its host lives, the helper must not keep the host's descriptors
// open (the browser's pipes among them: the browser would wait for an end
// that never comes), and it ends with its host.
TEST(LaunchHelperTest, HoldsNoneOfItsHostsDescriptorsAndEndsWithIt) {
  int browserPipe[2];
  ASSERT_EQ(::pipe(browserPipe), 0);  // inherited as a browser's pipe is, not close-on-exec
  int report[2], release[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t host = ::fork();
  if (host == 0) {
    ::close(release[1]);
    auto helper = LaunchHelper::start(startingTrue());
    ::close(browserPipe[1]);
    const pid_t pid = helper ? (*helper)->pid() : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    // Lives until the test lets it go, then ends without destroying the
    // helper, as the hosts end.
    char byte = 0;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  ::close(browserPipe[1]);
  pid_t helper = -1;
  ASSERT_TRUE(readableWithinMs(report[0], helperPatienceMs));
  ASSERT_EQ(::read(report[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ::close(report[0]);
  ASSERT_GT(helper, 0);
  const int helperEnded = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));

  // Host and helper both run; only the helper could still hold the write end.
  EXPECT_TRUE(readableWithinMs(browserPipe[0], helperPatienceMs)) << "the helper holds the pipe's write end";
  char byte = 0;
  EXPECT_EQ(::read(browserPipe[0], &byte, 1), 0);
  ::close(browserPipe[0]);

  ::close(release[1]);
  ASSERT_EQ(::waitpid(host, nullptr, 0), host);
  if (helperEnded >= 0) {
    EXPECT_TRUE(readableWithinMs(helperEnded, helperPatienceMs)) << "the helper outlived its host";
    ::close(helperEnded);
  }
}

// A request it cannot serve is answered, and the helper goes on serving.
TEST(LaunchHelperTest, AnswersAPeerCodeRequestForNoSocketAndServesOn) {
  auto helper = LaunchHelper::start(startingTrue());
  ASSERT_TRUE(helper.has_value()) << helper.error().description();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  EXPECT_FALSE((*helper)->openPeerCode(readEnd.get()).has_value());
  EXPECT_TRUE((*helper)->launch().has_value());
}

}  // namespace
}  // namespace velmora::platform
