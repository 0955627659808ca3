#include "platform/codesigning/GuestCode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/ChildProcess.h"
#include "platform/testing/TempDirectory.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using velmora::testing::ChildProcess;

bool isSameFile(int fd, const std::string& path) {
  struct stat opened {
  }, named{};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

bool isCloseOnExec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// A process that sleeps until it is killed.
ChildProcess sleeper(const std::string& program = "/bin/sleep") {
  ChildProcess::Options options;
  options.arguments = {"30"};
  options.output = options.error = ChildProcess::Stream::null;
  auto child = ChildProcess::start(program, options);
  if (!child) std::abort();
  return std::move(*child);
}

// A token for `pid` of the kind given: with a pidfd, or with the start time
// that older kernels leave us.
PeerToken tokenFor(pid_t pid, bool withPidfd) {
  PeerToken token{pid, ::getuid(), ::getgid(), {}, std::nullopt};
  if (withPidfd) {
    token.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  } else {
    token.startTime = processStartTime(pid);
  }
  return token;
}

TEST(GuestCodeTest, SocketPeerIsThisProcessRunningThisProgram) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]), theirs(pair[1]);
  const auto token = peerToken(ours.get());
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->pid, ::getpid());
  EXPECT_EQ(token->uid, ::getuid());
  if (token->pidfd) {
    EXPECT_TRUE(isCloseOnExec(token->pidfd.get()));
  }
  EXPECT_TRUE(token->pidfd || token->startTime) << "token cannot confirm the process";
  const auto code = openGuestCode(*token);
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_TRUE(isSameFile(code->get(), "/proc/self/exe"));
  EXPECT_TRUE(isCloseOnExec(code->get()));
}

TEST(GuestCodeTest, NoTokenWithoutALocalPeer) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
  EXPECT_FALSE(peerToken(readEnd.get()).has_value());
  EXPECT_FALSE(peerToken(-1).has_value());
  UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(peerToken(unconnected.get()).has_value());
}

// Both ways of confirming the process: each opens the code of a process
// that runs, and neither opens anything once it has exited and been reaped.
TEST(GuestCodeTest, ExitedProcessHasNoGuestCode) {
  for (const bool withPidfd : {true, false}) {
    SCOPED_TRACE(withPidfd ? "pidfd" : "start time");
    auto child = sleeper();
    const PeerToken token = tokenFor(child.pid(), withPidfd);
    ASSERT_TRUE(token.pidfd || token.startTime);
    const auto running = openGuestCode(token);
    ASSERT_TRUE(running.has_value()) << running.error();
    EXPECT_TRUE(isSameFile(running->get(), std::filesystem::canonical("/bin/sleep")));
    child.signal(SIGKILL);
    ASSERT_TRUE(child.waitForExit(5s).has_value());
    EXPECT_FALSE(openGuestCode(token).has_value());
  }
}

// A pid taken over by another process: the pid now names a live process
// (this one), but the process the token was made for has gone.
TEST(GuestCodeTest, RecycledPidIsNotThePeer) {
  auto child = sleeper();
  PeerToken token = tokenFor(child.pid(), true);
  ASSERT_TRUE(token.pidfd);
  child.signal(SIGKILL);
  ASSERT_TRUE(child.waitForExit(5s).has_value());
  token.pid = ::getpid();
  const auto code = openGuestCode(token);
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(), "peer process has exited");
}

TEST(GuestCodeTest, RunningSinceNeedsTheSameStartAndALiveProcess) {
  auto child = sleeper();
  const auto startTime = processStartTime(child.pid());
  ASSERT_TRUE(startTime.has_value());
  EXPECT_TRUE(isRunningSince(child.pid(), *startTime));
  EXPECT_FALSE(isRunningSince(child.pid(), *startTime + 1));  // another process under a recycled pid
  EXPECT_FALSE(isRunningSince(0, *startTime));
  // Exited and not yet reaped: the pid and start time still read, but it
  // runs no more.
  ASSERT_TRUE(child.signal(SIGKILL));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (isRunningSince(child.pid(), *startTime) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(processStartTime(child.pid()), startTime);
  EXPECT_FALSE(isRunningSince(child.pid(), *startTime));
  ASSERT_TRUE(child.waitForExit(5s).has_value());
}

TEST(GuestCodeTest, StartTimeMustMatch) {
  PeerToken token = tokenFor(::getpid(), false);
  ASSERT_TRUE(token.startTime.has_value());
  EXPECT_TRUE(openGuestCode(token).has_value());
  *token.startTime += 1;
  EXPECT_FALSE(openGuestCode(token).has_value());
}

TEST(GuestCodeTest, PeerInAnotherPidNamespaceHasNoGuestCode) {
  PeerToken token = tokenFor(::getpid(), true);
  token.pid = 0;
  const auto code = openGuestCode(token);
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(), "peer process is in another pid namespace");
}

// The command name in /proc/<pid>/stat may hold blanks and parentheses; the
// start time must still be field 22: within a second of now, in ticks after boot.
TEST(GuestCodeTest, StartTimeIsReadPastAnAwkwardCommandName) {
  velmora::testing::TempDirectory directory;
  const std::string program = directory.path() + "/a) b (c";
  std::filesystem::copy_file("/bin/sleep", program);
  auto child = sleeper(program);
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  const auto ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto startTime = processStartTime(child.pid());
  ASSERT_TRUE(startTime.has_value());
  EXPECT_NEAR(static_cast<double>(*startTime), uptime * ticksPerSecond, ticksPerSecond);
  EXPECT_FALSE(processStartTime(0).has_value());
}

}  // namespace
}  // namespace velmora::platform
