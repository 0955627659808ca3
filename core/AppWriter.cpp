#include "core/AppWriter.h"

namespace velmora {

std::shared_ptr<AppWriter> AppWriter::make(std::size_t capacity) {
  return std::shared_ptr<AppWriter>(new AppWriter(capacity));
}

std::expected<void, AppChannel::SendFailure> AppWriter::write(AppChannel& channel, std::string_view frame) {
  const platform::MutexLock write(appWriteLock_);
  return channel.send(frame);
}

AppWriter::Posted AppWriter::post(std::shared_ptr<AppChannel> channel, Bytes frame) {
  bool startDraining = false;
  {
    const platform::MutexLock guard(queueLock_);
    if (queue_.size() >= capacity_) return Posted::queueFull;
    queue_.push_back({std::move(channel), std::move(frame)});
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
  return Posted::noThread;  // `dropped` lets its channels go outside the lock
}

void AppWriter::drain() {
  for (;;) {
    Item item;
    {
      const platform::MutexLock guard(queueLock_);
      if (queue_.empty()) {
        draining_ = false;
        drained_.notifyAll();
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    (void)write(*item.channel, item.frame);  // best effort: a failure drops the frame
  }
}

bool AppWriter::flush(std::chrono::milliseconds timeout) {
  const platform::MutexLock guard(queueLock_);
  return drained_.waitFor(queueLock_, timeout, [this]() REQUIRES(queueLock_) { return queue_.empty() && !draining_; });
}

}  // namespace velmora
