#include "VelmoraWire/socket/UnixSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/testing/BlockedThread.h"
#include "platform/testing/OpenDescriptors.h"
#include "platform/testing/TempDirectory.h"

namespace velmora {
namespace {

using testing::openDescriptorCount;
namespace fs = std::filesystem;
using platform::UniqueFd;
using namespace std::chrono_literals;

bool isCloseOnExec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

class UnixSocketTest : public ::testing::Test {
 protected:
  // A path of exactly `bytes` bytes inside the temporary directory.
  std::string pathOfLength(std::size_t bytes, std::string_view filler = "s") {
    std::string path = directory.path() + "/";
    while (path.size() + filler.size() <= bytes) path += filler;
    while (path.size() < bytes) path += "x";
    return path;
  }

  testing::TempDirectory directory;
};

TEST_F(UnixSocketTest, PathLimitIsCountedInBytes) {
  for (std::string_view filler : {"s", "\u00e9", "\u65E5"}) {
    SCOPED_TRACE(filler);
    const std::string fits = pathOfLength(103, filler);
    ASSERT_EQ(fits.size(), 103u);
    auto listener = UnixSocket::listen(fits, 4);
    ASSERT_TRUE(listener.has_value()) << listener.error().description();
    auto client = UnixSocket::connect(fits);
    ASSERT_TRUE(client.has_value()) << client.error().description();
    EXPECT_TRUE(isCloseOnExec(listener->get()) && isCloseOnExec(client->get()));
    fs::remove(fits);
  }
  const int before = openDescriptorCount();
  const std::string tooLong = pathOfLength(104);
  const UnixSocket::SystemError expected{"socket path too long (104 bytes)", ENAMETOOLONG};
  EXPECT_EQ(UnixSocket::connect(tooLong).error(), expected);
  EXPECT_EQ(UnixSocket::listen(tooLong, 4).error(), expected);
  EXPECT_FALSE(fs::exists(tooLong));
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(UnixSocketTest, ConnectFailuresSayWhy) {
  const int before = openDescriptorCount();
  const std::string missing = directory.path() + "/missing.sock";
  EXPECT_EQ(UnixSocket::connect(missing).error(), (UnixSocket::SystemError{"connect", ENOENT}));
  EXPECT_EQ(UnixSocket::connect("").error(), (UnixSocket::SystemError{"connect", ENOENT}));
  EXPECT_EQ(UnixSocket::listen("", 4).error(), (UnixSocket::SystemError{"bind", ENOENT}));

  const std::string stale = directory.path() + "/stale.sock";
  {
    auto listener = UnixSocket::listen(stale, 4);
    ASSERT_TRUE(listener.has_value());
  }
  const auto refused = UnixSocket::connect(stale);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (UnixSocket::SystemError{"connect", ECONNREFUSED}));
  EXPECT_EQ(refused.error().description(), std::string("connect: ") + std::strerror(ECONNREFUSED));
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(UnixSocketTest, ListenReplacesAStaleSocketWithAnOwnerOnlyOne) {
  const std::string path = directory.path() + "/app.sock";
  {
    auto first = UnixSocket::listen(path, 4);
    ASSERT_TRUE(first.has_value());
  }
  const mode_t previous = ::umask(0);
  auto listener = UnixSocket::listen(path, 4);
  ::umask(previous);
  ASSERT_TRUE(listener.has_value()) << listener.error().description();
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(UnixSocket::connect(path).has_value());
}

TEST_F(UnixSocketTest, ListenLeavesOtherFilesAlone) {
  const std::string notes = directory.path() + "/notes.txt";
  std::ofstream(notes) << "keep me";
  const auto listener = UnixSocket::listen(notes, 4);
  ASSERT_FALSE(listener.has_value());
  EXPECT_EQ(listener.error(), (UnixSocket::SystemError{"bind", EADDRINUSE}));
  std::ifstream in(notes);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");

  const std::string live = directory.path() + "/live.sock";
  auto running = UnixSocket::listen(live, 4);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(UnixSocket::listen(live, 4).error(), (UnixSocket::SystemError{"bind", EADDRINUSE}));
  EXPECT_TRUE(UnixSocket::connect(live).has_value());  // still the first server's

  const std::string link = directory.path() + "/link.sock";
  fs::create_symlink(notes, link);
  EXPECT_FALSE(UnixSocket::listen(link, 4).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(UnixSocketTest, ReadAndWriteAcrossAConnection) {
  const std::string path = directory.path() + "/rw.sock";
  auto listener = UnixSocket::listen(path, 4);
  ASSERT_TRUE(listener.has_value());
  auto client = UnixSocket::connect(path);
  ASSERT_TRUE(client.has_value());
  auto server = UnixSocket::accept(listener->get());
  ASSERT_TRUE(server.has_value());
  EXPECT_TRUE(isCloseOnExec(server->get()));

  EXPECT_TRUE(UnixSocket::writeAll(client->get(), "").has_value());
  ASSERT_TRUE(UnixSocket::writeAll(client->get(), "hello").has_value());
  EXPECT_EQ(UnixSocket::read(server->get(), 3), "hel");
  EXPECT_EQ(UnixSocket::read(server->get(), 0), std::nullopt);
  EXPECT_EQ(UnixSocket::read(server->get(), 65536), "lo");
  client->reset();
  EXPECT_EQ(UnixSocket::read(server->get(), 65536), std::nullopt);
}

TEST_F(UnixSocketTest, WriteToAVanishedPeerFailsWithEpipe) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd mine(pair[0]);
  ::close(pair[1]);
  // SIGPIPE stays at its default: the process would die if it were raised.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  const auto written = UnixSocket::writeAll(mine.get(), std::string(100000, 'x'));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), (UnixSocket::SystemError{"write", EPIPE}));
}

std::atomic<int> signalsHandled = 0;
extern "C" void countSignal(int) {
  ++signalsHandled;
}

// A wait for room that gives up once `fd` has had no room for `limit`.
platform::System::WaitForRoom waitForRoomWithin(int fd, std::chrono::milliseconds limit) {
  return [fd, limit](std::size_t) {
    return platform::System::waitUntilReady(fd, POLLOUT, static_cast<int>(limit.count()));
  };
}

TEST_F(UnixSocketTest, AWaitForRoomThatGivesUpEndsAWriteThePeerStoppedTaking) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd writer(ends[0]);
  UniqueFd reader(ends[1]);
  const std::string bytes(4 << 20, 'x');  // far more than the socket holds
  std::size_t sent = 0;
  const auto written = UnixSocket::writeAll(writer.get(), bytes, waitForRoomWithin(writer.get(), 100ms), &sent);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().operation, "write");
  EXPECT_EQ(written.error().errorNumber, ETIMEDOUT);
  EXPECT_GT(sent, 0u);  // what the socket took stays taken
  EXPECT_LT(sent, bytes.size());
  // The peer reads again: the socket is still usable, blocking as before.
  std::thread drain([&] {
    while (UnixSocket::read(reader.get(), 1 << 20)) {
    }
  });
  EXPECT_TRUE(UnixSocket::writeAll(writer.get(), bytes, waitForRoomWithin(writer.get(), 100ms)).has_value());
  writer.reset();
  drain.join();
}

// A pipe whose ends were left non-blocking by whoever made it: a read waits
// for bytes instead of reporting the end, a write waits for room (within
// the stall limit, when one is given).
TEST_F(UnixSocketTest, NonBlockingPipesAreWaitedOnLikeBlockingOnes) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  const std::string bytes(1 << 20, 'x');  // many times what the pipe holds

  std::thread lateReader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string received;
    while (const auto chunk = UnixSocket::read(reader.get(), 1 << 16)) received += *chunk;
    EXPECT_EQ(received, bytes) << "a read took \"none yet\" for the end";
  });
  EXPECT_TRUE(UnixSocket::writeAll(writer.get(), bytes).has_value());
  writer.reset();
  lateReader.join();

  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  reader.reset(ends[0]);
  writer.reset(ends[1]);
  const auto stalled = UnixSocket::writeAll(writer.get(), bytes, waitForRoomWithin(writer.get(), 100ms));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().errorNumber, ETIMEDOUT);
}

TEST_F(UnixSocketTest, SignalsDuringBlockingCallsAreInvisible) {
  struct sigaction action {};
  action.sa_handler = countSignal;  // no SA_RESTART: the calls see EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const std::string path = directory.path() + "/eintr.sock";
  auto listener = UnixSocket::listen(path, 4);
  ASSERT_TRUE(listener.has_value());
  std::atomic<bool> done = false;
  std::optional<Bytes> received;
  std::promise<pid_t> serverID;
  std::thread server([&] {
    serverID.set_value(::gettid());
    auto connection = UnixSocket::accept(listener->get());
    if (connection) received = UnixSocket::read(connection->get(), 65536);
    done = true;
  });
  const pid_t serverTask = serverID.get_future().get();
  // Each signal reaches the server while it is blocked in `call`, and is
  // handled before the next one is sent.
  const auto poke = [&](long call) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(testing::awaitBlockedIn(serverTask, {call}));
      const int handled = signalsHandled;
      ::pthread_kill(server.native_handle(), SIGUSR1);
      const auto giveUp = std::chrono::steady_clock::now() + testing::hangLimit;
      while (signalsHandled == handled) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the signal was never handled";
        std::this_thread::yield();
      }
    }
  };
  poke(SYS_accept4);
  auto client = UnixSocket::connect(path);
  ASSERT_TRUE(client.has_value());
  poke(SYS_read);
  ASSERT_TRUE(UnixSocket::writeAll(client->get(), "after signals").has_value());
  server.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(done);
  EXPECT_EQ(received, "after signals");
}

TEST_F(UnixSocketTest, ConnectTimeoutBoundsAFullBacklog) {
  const std::string path = directory.path() + "/full.sock";
  auto listener = UnixSocket::listen(path, 0);
  ASSERT_TRUE(listener.has_value());
  // Never accepted: fill the backlog until a connect has to wait.
  std::vector<UniqueFd> pending;
  std::expected<UniqueFd, UnixSocket::SystemError> attempt;
  for (int i = 0; i < 64; ++i) {
    attempt = UnixSocket::connect(path, std::chrono::milliseconds(100));
    if (!attempt) break;
    pending.push_back(std::move(*attempt));
  }
  ASSERT_FALSE(attempt.has_value());
  EXPECT_EQ(attempt.error().operation, "connect");
  EXPECT_EQ(attempt.error().errorNumber, EAGAIN);
}

// A server too busy to accept is still a live server: the check for a stale
// socket must not wait for room in its backlog, and must not take its file.
TEST_F(UnixSocketTest, ListenNextToAServerWithAFullBacklogRefusesAtOnce) {
  const std::string path = directory.path() + "/busy.sock";
  auto busy = UnixSocket::listen(path, 0);
  ASSERT_TRUE(busy.has_value());
  std::vector<UniqueFd> pending;
  for (int i = 0; i < 64; ++i) {
    auto attempt = UnixSocket::connect(path, std::chrono::milliseconds(50));
    if (!attempt) break;
    pending.push_back(std::move(*attempt));
  }

  std::promise<std::expected<UniqueFd, UnixSocket::SystemError>> promise;
  auto result = promise.get_future();
  std::thread second([&] { promise.set_value(UnixSocket::listen(path, 4)); });
  const bool returned = result.wait_for(testing::hangLimit) == std::future_status::ready;
  // Frees a listen still waiting, so the thread can be joined either way.
  busy->reset();
  second.join();
  ASSERT_TRUE(returned) << "listen waited for the busy server";
  const auto listener = result.get();
  ASSERT_FALSE(listener.has_value());
  EXPECT_EQ(listener.error(), (UnixSocket::SystemError{"bind", EADDRINUSE}));
}

}  // namespace
}  // namespace velmora
