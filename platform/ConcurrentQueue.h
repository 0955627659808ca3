#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::platform {

// The stand-in for a concurrent dispatch queue: every work item runs at once
// on a thread of its own. A pool would make a slow item hold up the items
// behind it; a Safari exchange may take fifteen seconds, and requests must
// not wait for each other. The threads are counted, so a caller can see that
// none is left behind.
//
// Any thread may submit. The running threads share the count with the queue,
// so the queue may go away while items still run.
class ConcurrentQueue {
 public:
  explicit ConcurrentQueue(std::string_view label) : label(label) {}

  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  // Runs `work` on a new thread and returns. When the system has no thread to
  // give, `work` runs on the calling thread instead: late, but never lost.
  // A work item must not throw.
  void async(std::function<void()> work);

  // Work items started and not yet finished.
  std::size_t running() const { return running_->load(); }

  const std::string label;

 private:
  const std::shared_ptr<std::atomic<std::size_t>> running_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace velmora::platform
