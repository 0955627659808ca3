#include "safari-relay/FrameReader.h"

#include <functional>

#include "VelmoraWire/framing/FrameDecoder.h"
#include "platform/standins/ConcurrentQueue.h"

namespace velmora {

namespace {

// Every exchange needs a reader thread at once, and making one costs more
// than the rest of the relay's own work on an exchange: a thread whose
// reader has ended waits a moment for the next one.
platform::ConcurrentQueue& readerThreads() {
  static auto* const threads = new platform::ConcurrentQueue("velmora.frame-reader");
  return *threads;
}

}  // namespace

std::shared_ptr<FrameReader> FrameReader::make(std::shared_ptr<AppSession> session,
                                               std::shared_ptr<const platform::Clock> clock) {
  auto reader = std::shared_ptr<FrameReader>(new FrameReader(std::move(clock)));
  std::function<void()> work = [reader, session = std::move(session)]() mutable { read(reader, std::move(session)); };
  if (!readerThreads().tryAsync(work)) return nullptr;
  return reader;
}

std::size_t FrameReader::threads() {
  return readerThreads().threads();
}

void FrameReader::read(const std::shared_ptr<FrameReader>& self, std::shared_ptr<AppSession> session) {
  AppSession::End end = AppSession::End::closed;
  try {
    end = session->read([&self](const FrameDecoder::FrameInPlace& frame) { self->queue(frame.payload.bytes()); },
                        [](bool) {});
  } catch (...) {
    // The reader thread's anchor: a channel that throws ends reading as if
    // the stream had. (A failed allocation ends the process.)
  }
  // The owner's reference is then the last one, so the session goes away on
  // the owner's thread once it is closed.
  session.reset();
  {
    const platform::MutexLock guard(self->framesLock_);
    self->isClosed_ = true;
    self->end_ = end;
  }
  self->framesChanged_.notifyAll();
}

void FrameReader::queue(std::string_view payload) {
  // Copied outside the lock: a frame may be 64 MiB.
  Bytes frame = paddedBytes(payload);
  {
    const platform::MutexLock guard(framesLock_);
    roomMade_.wait(framesLock_,
                   [this]() REQUIRES(framesLock_) { return queuedBytes_ < maxQueuedBytes || isAbandoned_; });
    if (isAbandoned_) return;
    queuedBytes_ += frame.size();
    frames_.push_back(std::move(frame));
  }
  // Outside the lock, so the woken consumer does not block on it again.
  framesChanged_.notifyOne();
}

std::optional<Bytes> FrameReader::next(TimePoint before) {
  std::optional<Bytes> frame;
  {
    const platform::MutexLock guard(framesLock_);
    const auto take = [this, &frame]() REQUIRES(framesLock_) {
      frame = std::move(frames_.front());
      frames_.pop_front();
      queuedBytes_ -= frame->size();
    };
    for (;;) {
      if (!frames_.empty()) {
        take();
        break;
      }
      if (isClosed_) return std::nullopt;
      if (clock_->waitUntil(framesChanged_, framesLock_, before) == std::cv_status::timeout) {
        if (frames_.empty()) return std::nullopt;
        take();
        break;
      }
    }
  }
  roomMade_.notifyOne();
  return frame;
}

FrameReader::State FrameReader::state() {
  const platform::MutexLock guard(framesLock_);
  return {isClosed_, frames_.empty(), end_};
}

void FrameReader::abandon() {
  {
    const platform::MutexLock guard(framesLock_);
    isAbandoned_ = true;
    frames_.clear();
    queuedBytes_ = 0;
  }
  roomMade_.notifyAll();
}

bool FrameReader::waitForEnd(TimePoint limit) {
  const platform::MutexLock guard(framesLock_);
  return clock_->waitUntil(framesChanged_, framesLock_, limit, [this]() REQUIRES(framesLock_) { return isClosed_; });
}

}  // namespace velmora
