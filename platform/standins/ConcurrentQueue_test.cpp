#include "platform/standins/ConcurrentQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

// Work items that hold their thread until released, counting how many run.
class Latch {
 public:
  std::function<void()> item() {
    return [this] {
      std::unique_lock hold(lock_);
      ++started_;
      changed_.notify_all();
      changed_.wait_for(hold, 10s, [&] { return released_; });
    };
  }

  bool waitForStarted(int count) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, 5s, [&] { return started_ >= count; });
  }

  void release() {
    const std::lock_guard hold(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;  // guards the members below
  std::condition_variable changed_;
  int started_ = 0;
  bool released_ = false;
};

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(ConcurrentQueueTest, NoItemWaitsForAnotherAndFreeThreadsAreReused) {
  ConcurrentQueue queue("test", 5s);
  // One thread, reused for items that come one after the other.
  for (int i = 0; i < 3; ++i) {
    Latch latch;
    queue.async(latch.item());
    ASSERT_TRUE(latch.waitForStarted(1));
    latch.release();
    ASSERT_TRUE(eventually([&] { return queue.running() == 0; }));
  }
  EXPECT_EQ(queue.threads(), 1u);

  // Items that overlap all start, whether a free thread takes them or not.
  Latch latch;
  for (int i = 0; i < 4; ++i) queue.async(latch.item());
  EXPECT_TRUE(latch.waitForStarted(4));
  EXPECT_EQ(queue.running(), 4u);
  EXPECT_EQ(queue.threads(), 4u);
  latch.release();
  EXPECT_TRUE(eventually([&] { return queue.running() == 0; }));
}

TEST(ConcurrentQueueTest, AnItemGoesToTheThreadFreedLast) {
  // Spare threads left by a burst stay unused under a trickle of items, so
  // they end after their keep-alive instead of taking turns for good.
  ConcurrentQueue queue("test", 10s);
  Latch burst;
  for (int i = 0; i < 4; ++i) queue.async(burst.item());
  ASSERT_TRUE(burst.waitForStarted(4));
  burst.release();
  ASSERT_TRUE(eventually([&] { return queue.running() == 0; }));

  std::set<std::thread::id> servers;
  for (int i = 0; i < 8; ++i) {
    // Read here only once running() has seen the item end, under the
    // queue's lock.
    queue.async([&] { servers.insert(std::this_thread::get_id()); });
    ASSERT_TRUE(eventually([&] { return queue.running() == 0; }));
  }
  EXPECT_EQ(servers.size(), 1u);
  EXPECT_EQ(queue.threads(), 4u);
}

TEST(ConcurrentQueueTest, IdleThreadsEndAfterTheirKeepAlive) {
  ConcurrentQueue queue("test", 20ms);
  Latch latch;
  for (int i = 0; i < 3; ++i) queue.async(latch.item());
  ASSERT_TRUE(latch.waitForStarted(3));
  latch.release();
  EXPECT_TRUE(eventually([&] { return queue.threads() == 0; }));
  EXPECT_EQ(queue.running(), 0u);
}

}  // namespace
}  // namespace velmora::platform
