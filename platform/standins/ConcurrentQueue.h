#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/threads/Mutex.h"

namespace velmora::platform {

// The stand-in for a concurrent dispatch queue: every work item starts at
// once on a thread of its own, never behind another item. A Safari exchange
// may take fifteen seconds, and requests must not wait for each other.
//
// As with the platform's queues, threads are reused: one that has finished
// its item waits `keepAlive` for another before it ends, so a steady stream
// of requests does not pay for a new thread each time. An item goes to the
// thread that became free last, whose stack and caches are still warm;
// threads beyond what the load needs stay unused and end. With no free
// thread an item gets a new one. The threads and the items are counted, so
// a caller can see that none is left behind.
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

  // As async(), for work that must not run on the caller (it would never
  // return, say): true once `work` is taken (it is then empty); false, and
  // `work` left alone, when the system has no thread to give.
  [[nodiscard]] bool tryAsync(std::function<void()>& work);

  // Work items started and not yet finished.
  std::size_t running() const;

  // Threads of the queue, running an item or waiting for one.
  std::size_t threads() const;

  std::chrono::milliseconds keepAlive() const { return shared_->keepAlive; }

  const std::string label;

 private:
  // A thread waiting for an item, on that thread's stack. The waiting
  // threads form a list from the one that became free last, linked through
  // their Idles, so handing over or leaving never allocates.
  struct Idle {
    ConditionVariable handedOver;
    // Guarded by Shared::lock.
    std::function<void()> work;  // set by the submitter that takes this thread
    Idle* older = nullptr;
    Idle* newer = nullptr;
  };

  struct Shared {
    explicit Shared(std::chrono::milliseconds keepAlive) : keepAlive(keepAlive) {}

    const std::chrono::milliseconds keepAlive;
    Mutex lock;  // also guards the waiting threads' Idles
    Idle* newestIdle GUARDED_BY(lock) = nullptr;
    std::size_t running GUARDED_BY(lock) = 0;
    std::size_t threads GUARDED_BY(lock) = 0;

    void pushIdle(Idle& idle) REQUIRES(lock);
    Idle* popNewestIdle() REQUIRES(lock);  // nullptr when no thread waits
    void removeIdle(Idle& idle) REQUIRES(lock);
  };

  static void serve(const std::shared_ptr<Shared>& shared, std::function<void()> work) noexcept;

  const std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::platform
