#include "core/session/UnixSocketConnector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/testing/TestDoubles.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/FakeClock.h"
#include "platform/testing/OpenDescriptors.h"
#include "platform/testing/TempDirectory.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CountingLauncher;
using testing::FakeClock;
using testing::FixedVerifier;
using testing::openDescriptorCount;
using Result = std::expected<std::shared_ptr<AppChannel>, AppUnavailable>;

class UnixSocketConnectorTest : public ::testing::Test {
 protected:
  static constexpr auto retryInterval = 100ms;

  UnixSocketConnector connector(std::shared_ptr<const AppLauncher> launcher, bool trusted = true,
                                std::chrono::duration<double> timeout = 5s) {
    return UnixSocketConnector(path, std::move(launcher), std::make_shared<FixedVerifier>(trusted), timeout,
                               retryInterval, clock);
  }

  // connect() while `steps` moves the clock.
  Result connectWhile(
      const UnixSocketConnector& connector, const std::function<void()>& steps = [] {}) {
    return clock->run([&connector] { return connector.connect(); }, steps);
  }

  // Lets `pauses` pauses between attempts pass, each once connect() is in
  // it; the first began at `from`.
  void passPauses(FakeClock::TimePoint from, int pauses) {
    for (int pause = 1; pause <= pauses; ++pause) {
      ASSERT_TRUE(clock->awaitWaitsUntil(from + pause * retryInterval)) << "pause " << pause;
      clock->advance(retryInterval);
    }
  }

  // Accepts one connection on `path` and echoes what it reads.
  std::thread echoServer(int listening) {
    return std::thread([listening] {
      auto connection = UnixSocket::accept(listening);
      if (!connection) return;
      while (auto bytes = UnixSocket::read(connection->get(), 65536)) {
        if (!UnixSocket::writeAll(connection->get(), *bytes)) return;
      }
    });
  }

  velmora::testing::TempDirectory directory;
  std::string path = directory.path() + "/vm.sock";
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(UnixSocketConnectorTest, ReachesAListeningAppAtOnce) {
  auto listener = UnixSocket::listen(path, 4);
  ASSERT_TRUE(listener.has_value());
  std::thread server = echoServer(listener->get());
  auto launcher = std::make_shared<CountingLauncher>();
  const auto start = clock->now();
  auto channel = connectWhile(connector(launcher));
  ASSERT_TRUE(channel.has_value()) << channel.error().description();
  EXPECT_EQ(clock->now(), start);  // no pause
  EXPECT_EQ(launcher->launches(), 0);
  ASSERT_TRUE((*channel)->send("ping").has_value());
  EXPECT_EQ((*channel)->receive(), "ping");
  (*channel)->close();
  server.join();
}

TEST_F(UnixSocketConnectorTest, GivesUpAfterTheLaunchTimeoutWithOneLaunch) {
  const struct {
    double timeout;
    int pauses;  // the last one ends at or after the timeout
  } kCases[] = {
      {0.5, 5},
      {0.45, 5},
      {0.0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.timeout);
    auto launcher = std::make_shared<CountingLauncher>();
    const auto start = clock->now();
    const auto unreachable = connector(launcher, true, std::chrono::duration<double>(c.timeout));
    const auto channel = connectWhile(unreachable, [&] { passPauses(start, c.pauses); });
    ASSERT_FALSE(channel.has_value());
    EXPECT_EQ(channel.error().description(), "app not reachable at " + path + ": connect: " + std::strerror(ENOENT));
    EXPECT_EQ(launcher->launches(), 1);
    EXPECT_EQ(clock->now() - start, c.pauses * retryInterval);
  }
}

TEST_F(UnixSocketConnectorTest, ReachesAnAppThatStartsListeningLater) {
  std::optional<platform::UniqueFd> listener;
  auto launcher = std::make_shared<CountingLauncher>();
  const auto start = clock->now();
  const auto channel = connectWhile(connector(launcher), [&] {
    passPauses(start, 3);  // the application is still starting
    ASSERT_TRUE(clock->awaitWaitsUntil(start + 4 * retryInterval));
    listener.emplace(std::move(*UnixSocket::listen(path, 4)));
    clock->advance(retryInterval);
  });
  ASSERT_TRUE(channel.has_value()) << channel.error().description();
  EXPECT_EQ(launcher->launches(), 1);
  EXPECT_EQ(clock->now() - start, 4 * retryInterval);
  auto server = UnixSocket::accept(listener->get());
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE((*channel)->send("up").has_value());
  EXPECT_EQ(UnixSocket::read(server->get(), 100), "up");
  ASSERT_TRUE(UnixSocket::writeAll(server->get(), "down").has_value());
  EXPECT_EQ((*channel)->receive(), "down");
  (*channel)->close();
}

TEST_F(UnixSocketConnectorTest, RefusedPeerFailsAtOnceAndLeavesNothingOpen) {
  auto listener = UnixSocket::listen(path, 4);
  ASSERT_TRUE(listener.has_value());
  const int before = openDescriptorCount();
  auto launcher = std::make_shared<CountingLauncher>();
  const auto start = clock->now();
  const auto channel = connectWhile(connector(launcher, false));
  EXPECT_EQ(clock->now(), start);  // no pause
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error().description(), "peer on " + path + " failed verification");
  EXPECT_EQ(launcher->launches(), 0);
  EXPECT_EQ(openDescriptorCount(), before);
}

// A listener started by another user (here: nobody, through setpriv and
// socat) is refused before the verifier is asked.
TEST_F(UnixSocketConnectorTest, RefusesAPeerRunningAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
  ASSERT_EQ(::chmod(directory.path().c_str(), 0777), 0);
  testing::ChildProcess::Options options;
  options.arguments = {"--reuid=65534",       "--regid=65534", "--clear-groups", "socat", "-u",
                       "UNIX-LISTEN:" + path, "OPEN:/dev/null"};
  auto listener = testing::ChildProcess::start("/usr/bin/setpriv", options);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const auto deadline = Clock::now() + 5s;
  while (!std::filesystem::exists(path) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);

  auto verifier = std::make_shared<FixedVerifier>(true);
  UnixSocketConnector stranger(path, std::make_shared<CountingLauncher>(), verifier, 1s, 100ms);
  const auto channel = stranger.connect();
  listener->signal(SIGTERM);
  (void)listener->waitForExit(5s);
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error().description(), "peer on " + path + " failed verification");
  EXPECT_EQ(verifier->questions(), 0);
}

}  // namespace
}  // namespace velmora
