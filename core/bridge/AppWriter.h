#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>

#include "core/session/AppSession.h"
#include "platform/threads/DetachedThread.h"
#include "platform/threads/Mutex.h"

namespace velmora {

// Every frame the bridge writes to the application goes through here, one
// whole frame at a time under appWriteLock, so frames never interleave.
//
// write() blocks until the frame is written. post() is for best-effort
// frames (rejections, "use chunk" replies, diagnostics): they are written by
// a thread of their own, so the thread that reads the application never
// waits for a write to it. The application may be blocked writing to us,
// and only a reader that keeps draining it breaks that cycle. At most
// `capacity` posted frames wait; more are dropped, like any failure to send
// them. The posting thread exists only while frames wait; when none can be
// started, the frames waiting are dropped and post() says so.
//
// Frames dropped for want of room are counted and reported once per burst:
// when the queue has run empty again, or by flush() for those not reported
// yet, so a flood costs one report instead of one per frame.
//
// Made by make(); any thread may call it. Lock order: appWriteLock before the
// channel's own lock; queueLock is a leaf.
class AppWriter : public std::enable_shared_from_this<AppWriter> {
 public:
  // Told how many posted frames were dropped for want of room since it was
  // last told; called without any lock held.
  using ReportDropped = std::function<void(std::size_t count)>;

  static std::shared_ptr<AppWriter> make(std::size_t capacity, ReportDropped reportDropped);

  [[nodiscard]] std::expected<void, AppChannel::SendFailure> write(AppSession& session, std::string_view frame);

  enum class Posted { queued, queueFull, noThread };

  // Queues `frame` for `session`. With `noThread` nothing could write the
  // queue: the frames waiting, this one included, are dropped.
  Posted post(std::shared_ptr<AppSession> session, Bytes frame);

  // Waits until every posted frame has been written (or has failed), or the
  // timeout passes, and then reports the drops not reported yet. True when
  // the queue ran empty.
  bool flush(std::chrono::milliseconds timeout);

 private:
  AppWriter(std::size_t capacity, ReportDropped reportDropped)
      : capacity_(capacity), reportDropped_(std::move(reportDropped)) {}
  void drain();
  void reportDrops();

  struct Item {
    std::shared_ptr<AppSession> session;
    Bytes frame;
  };

  const std::size_t capacity_;
  const ReportDropped reportDropped_;
  platform::Mutex appWriteLock_;  // held across one frame's write to the application
  platform::Mutex queueLock_;
  platform::ConditionVariable drained_;
  std::deque<Item> queue_ GUARDED_BY(queueLock_);
  bool draining_ GUARDED_BY(queueLock_) = false;    // the posting thread is running
  std::size_t dropped_ GUARDED_BY(queueLock_) = 0;  // for want of room, not reported yet
};

}  // namespace velmora
