#include "core/session/SocketChannel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "platform/testing/BlockedThread.h"
#include "platform/testing/OpenDescriptors.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;
using testing::openDescriptorCount;

struct ConnectedPair {
  std::shared_ptr<SocketChannel> channel;
  UniqueFd peer;
};

ConnectedPair connectedPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {SocketChannel::make(UniqueFd(fds[0])), UniqueFd(fds[1])};
}

TEST(SocketChannelTest, SendsAndReceives) {
  auto [channel, peer] = connectedPair();
  ASSERT_TRUE(channel->send("to peer").has_value());
  EXPECT_EQ(UnixSocket::read(peer.get(), 100), "to peer");
  ASSERT_TRUE(UnixSocket::writeAll(peer.get(), "to channel").has_value());
  EXPECT_EQ(channel->receive(), "to channel");
  peer.reset();
  EXPECT_EQ(channel->receive(), std::nullopt);
  channel->close();
}

TEST(SocketChannelTest, CloseIsFinalAndNeverTouchesAReusedNumber) {
  const int before = openDescriptorCount();
  auto [channel, peer] = connectedPair();
  channel->close();
  channel->close();
  EXPECT_EQ(openDescriptorCount(), before + 1);  // only the peer is left

  // The released number goes to the next descriptor opened; the closed
  // channel must not write into it.
  auto [next, nextPeer] = connectedPair();
  const auto sent = channel->send("stray");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), (AppChannel::SendFailure{UnixSocket::SystemError{"write", EBADF}}));
  EXPECT_EQ(channel->receive(), std::nullopt);
  ASSERT_TRUE(next->send("own").has_value());
  EXPECT_EQ(UnixSocket::read(nextPeer.get(), 100), "own");
  next->close();
}

TEST(SocketChannelTest, CloseAndInterruptWakeABlockedReceive) {
  for (const bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "interrupt" : "close");
    const int before = openDescriptorCount();
    auto [channel, peer] = connectedPair();
    std::promise<pid_t> receiver;
    auto received = std::async(std::launch::async, [channel = channel, &receiver] {
      receiver.set_value(::gettid());
      return channel->receive();
    });
    ASSERT_TRUE(testing::awaitBlockedIn(receiver.get_future().get(), {SYS_read}));
    interrupt ? channel->interrupt() : channel->close();
    ASSERT_EQ(received.wait_for(testing::hangLimit), std::future_status::ready);
    EXPECT_EQ(received.get(), std::nullopt);
    if (interrupt) {
      EXPECT_EQ(channel->receive(), std::nullopt);
      const auto sent = channel->send("after interrupt");
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error(), (AppChannel::SendFailure{UnixSocket::SystemError{"write", EPIPE}}));
      EXPECT_EQ(openDescriptorCount(), before + 2);  // interrupted, not released
      channel->close();
    }
    peer.reset();
    EXPECT_EQ(openDescriptorCount(), before);
  }
}

TEST(SocketChannelTest, CloseWakesASendBlockedOnAFullPeer) {
  auto [channel, peer] = connectedPair();
  std::promise<pid_t> sender;
  auto sent = std::async(std::launch::async, [channel = channel, &sender] {
    sender.set_value(::gettid());
    return channel->send(std::string(8 << 20, 'x'));
  });
  ASSERT_TRUE(testing::awaitBlockedIn(sender.get_future().get(), {SYS_sendto, SYS_poll, SYS_write}));
  channel->close();
  ASSERT_EQ(sent.wait_for(testing::hangLimit), std::future_status::ready);
  EXPECT_FALSE(sent.get().has_value());
}

// Channels are closed while other threads read and write them, and the next
// connection, which takes the released numbers at once, must neither receive
// a stray byte nor lose one of its own to a call that outlived the close.
TEST(SocketChannelTest, ClosingUnderLoadNeverLeaksIntoTheNextConnection) {
  const int before = openDescriptorCount();
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    auto [channel, peer] = connectedPair();
    std::thread writer([channel = channel] {
      while (channel->send("stray")) {
      }
    });
    std::thread reader([channel = channel] {
      while (channel->receive()) {
      }
    });
    std::thread drain([fd = peer.get()] {
      while (UnixSocket::read(fd, 65536)) {
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(100 + round % 7 * 50));
    channel->close();
    drain.join();  // ends at the shutdown
    peer.reset();

    auto [next, nextPeer] = connectedPair();
    ASSERT_TRUE(UnixSocket::writeAll(nextPeer.get(), "probe").has_value());
    EXPECT_EQ(next->receive(), "probe");
    writer.join();
    reader.join();
    next->close();
    EXPECT_EQ(UnixSocket::read(nextPeer.get(), 65536), std::nullopt) << "bytes from the closed channel";
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
}  // namespace velmora
