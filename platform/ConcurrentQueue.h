#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora::platform {

// The stand-in for a concurrent dispatch queue: every work item starts at
// once on a thread of its own, never behind another item. A Safari exchange
// may take fifteen seconds, and requests must not wait for each other.
//
// As with the platform's queues, threads are reused: one that has finished
// its item waits `keepAlive` for another before it ends, so a steady stream
// of requests does not pay for a new thread each time. An item goes to a
// waiting thread only when one is free for it; otherwise it gets a new
// thread. The threads and the items are counted, so a caller can see that
// none is left behind.
//
// Any thread may submit. The threads share the queue's state, so the queue
// may go away while items still run or threads still wait.
class ConcurrentQueue {
 public:
  static constexpr std::chrono::milliseconds defaultKeepAlive{1000};

  explicit ConcurrentQueue(std::string_view label, std::chrono::milliseconds keepAlive = defaultKeepAlive)
      : label(label), shared_(std::make_shared<Shared>(keepAlive)) {}

  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  // Starts `work` on a free thread or a new one and returns. When the
  // system has no thread to give, `work` runs on the calling thread
  // instead: late, but never lost. A work item must not throw.
  void async(std::function<void()> work);

  // Work items started and not yet finished.
  std::size_t running() const;

  // Threads of the queue, running an item or waiting for one.
  std::size_t threads() const;

  std::chrono::milliseconds keepAlive() const { return shared_->keepAlive; }

  const std::string label;

 private:
  struct Shared {
    explicit Shared(std::chrono::milliseconds keepAlive) : keepAlive(keepAlive) {}

    const std::chrono::milliseconds keepAlive;
    std::mutex lock;  // guards the members below
    std::condition_variable workArrived;
    std::deque<std::function<void()>> handedOver;  // each taken by a waiting thread
    std::size_t waiting = 0;
    std::size_t running = 0;
    std::size_t threads = 0;
  };

  static void serve(const std::shared_ptr<Shared>& shared, std::function<void()> work) noexcept;

  const std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::platform
