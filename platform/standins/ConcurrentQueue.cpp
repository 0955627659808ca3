#include "platform/standins/ConcurrentQueue.h"

#include "platform/threads/Clock.h"
#include "platform/threads/DetachedThread.h"

namespace velmora::platform {

void ConcurrentQueue::async(std::function<void()> work) {
  if (!tryAsync(work)) work();
}

bool ConcurrentQueue::tryAsync(std::function<void()>& work) {
  {
    const MutexLock hold(shared_->lock);
    ++shared_->running;
    if (Idle* taker = shared_->popNewestIdle()) {
      taker->work = std::move(work);
      // Under the lock: once it is released the thread may take the item,
      // run it and end, and its Idle with it.
      taker->handedOver.notifyOne();
      return true;
    }
    ++shared_->threads;
  }
  // A copy: a thread that cannot be made must leave `work` to the caller.
  if (startDetachedThread([shared = shared_, item = work]() mutable { serve(shared, std::move(item)); })) {
    work = nullptr;
    return true;
  }
  // No thread: the item stays the caller's, and the counts stay true.
  const MutexLock hold(shared_->lock);
  --shared_->threads;
  --shared_->running;
  return false;
}

void ConcurrentQueue::serve(const std::shared_ptr<Shared>& shared, std::function<void()> work) noexcept {
  Idle self;
  for (;;) {
    work();
    work = nullptr;  // what the item held goes before the thread waits
    const MutexLock hold(shared->lock);
    --shared->running;
    shared->pushIdle(self);
    const bool handedOver = Clock::steady()->waitFor(self.handedOver, shared->lock, shared->keepAlive,
                                                     [&self] { return self.work != nullptr; });
    if (!handedOver) {
      shared->removeIdle(self);
      --shared->threads;
      return;
    }
    work = std::move(self.work);
    self.work = nullptr;
  }
}

void ConcurrentQueue::Shared::pushIdle(Idle& idle) {
  idle.older = newestIdle;
  idle.newer = nullptr;
  if (newestIdle != nullptr) newestIdle->newer = &idle;
  newestIdle = &idle;
}

ConcurrentQueue::Idle* ConcurrentQueue::Shared::popNewestIdle() {
  Idle* newest = newestIdle;
  if (newest != nullptr) removeIdle(*newest);
  return newest;
}

void ConcurrentQueue::Shared::removeIdle(Idle& idle) {
  if (idle.newer != nullptr) {
    idle.newer->older = idle.older;
  } else {
    newestIdle = idle.older;
  }
  if (idle.older != nullptr) idle.older->newer = idle.newer;
  idle.older = idle.newer = nullptr;
}

std::size_t ConcurrentQueue::running() const {
  const MutexLock hold(shared_->lock);
  return shared_->running;
}

std::size_t ConcurrentQueue::threads() const {
  const MutexLock hold(shared_->lock);
  return shared_->threads;
}

}  // namespace velmora::platform
