#include "core/bridge/AppWriter.h"

#include <utility>

#include "platform/threads/Clock.h"

namespace velmora {

std::shared_ptr<AppWriter> AppWriter::make(std::size_t capacity, ReportDropped reportDropped) {
  return std::shared_ptr<AppWriter>(new AppWriter(capacity, std::move(reportDropped)));
}

std::expected<void, AppChannel::SendFailure> AppWriter::write(AppSession& session, std::string_view frame) {
  const platform::MutexLock write(appWriteLock_);
  return session.send(frame);
}

AppWriter::Posted AppWriter::post(std::shared_ptr<AppSession> session, Bytes frame) {
  bool startDraining = false;
  {
    const platform::MutexLock guard(queueLock_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return Posted::queueFull;
    }
    queue_.push_back({std::move(session), std::move(frame)});
    startDraining = !std::exchange(draining_, true);
  }
  if (!startDraining || platform::startDetachedThread([self = shared_from_this()] { self->drain(); })) {
    return Posted::queued;
  }
  std::deque<Item> dropped;
  {
    const platform::MutexLock guard(queueLock_);
    dropped.swap(queue_);
    draining_ = false;
    drained_.notifyAll();
  }
  return Posted::noThread;  // `dropped` lets its sessions go outside the lock
}

void AppWriter::drain() {
  for (;;) {
    Item item;
    std::size_t dropped = 0;
    {
      const platform::MutexLock guard(queueLock_);
      if (queue_.empty()) {
        // The burst is over. Reported while still draining, so a flush
        // waits for the report too.
        dropped = std::exchange(dropped_, 0);
        if (dropped == 0) {
          draining_ = false;
          drained_.notifyAll();
          return;
        }
      } else {
        item = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (dropped > 0) {
      reportDropped_(dropped);
      continue;
    }
    (void)write(*item.session, item.frame);  // best effort: a failure drops the frame
  }
}

bool AppWriter::flush(std::chrono::milliseconds timeout) {
  bool drained = false;
  {
    const platform::MutexLock guard(queueLock_);
    drained = platform::Clock::steady()->waitFor(
        drained_, queueLock_, timeout, [this]() REQUIRES(queueLock_) { return queue_.empty() && !draining_; });
  }
  reportDrops();
  return drained;
}

void AppWriter::reportDrops() {
  std::size_t dropped = 0;
  {
    const platform::MutexLock guard(queueLock_);
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) reportDropped_(dropped);
}

}  // namespace velmora
