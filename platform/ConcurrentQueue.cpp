#include "platform/ConcurrentQueue.h"

#include <system_error>
#include <thread>

namespace velmora::platform {

void ConcurrentQueue::async(std::function<void()> work) {
  {
    const std::lock_guard hold(shared_->lock);
    ++shared_->running;
    // Each item handed over has a waiting thread of its own to take it.
    if (shared_->waiting > shared_->handedOver.size()) {
      shared_->handedOver.push_back(std::move(work));
      shared_->workArrived.notify_one();
      return;
    }
    ++shared_->threads;
  }
  try {
    std::thread(serve, shared_, work).detach();
  } catch (const std::system_error&) {
    {
      const std::lock_guard hold(shared_->lock);
      --shared_->threads;
      --shared_->running;
    }
    work();
  }
}

void ConcurrentQueue::serve(const std::shared_ptr<Shared>& shared, std::function<void()> work) noexcept {
  for (;;) {
    work();
    work = nullptr;  // what the item held goes before the thread waits
    std::unique_lock hold(shared->lock);
    --shared->running;
    ++shared->waiting;
    const bool handedOver =
        shared->workArrived.wait_for(hold, shared->keepAlive, [&] { return !shared->handedOver.empty(); });
    --shared->waiting;
    if (!handedOver) {
      --shared->threads;
      return;
    }
    work = std::move(shared->handedOver.front());
    shared->handedOver.pop_front();
  }
}

std::size_t ConcurrentQueue::running() const {
  const std::lock_guard hold(shared_->lock);
  return shared_->running;
}

std::size_t ConcurrentQueue::threads() const {
  const std::lock_guard hold(shared_->lock);
  return shared_->threads;
}

}  // namespace velmora::platform
