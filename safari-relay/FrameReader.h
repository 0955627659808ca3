#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "VelmoraWire/framing/Bytes.h"
#include "core/session/AppSession.h"
#include "platform/threads/Clock.h"
#include "platform/threads/Mutex.h"

namespace velmora {

// Reads one application session to its end (AppSession::read) on a
// background thread and queues the frame payloads, so the exchange can wait
// for them with a deadline although the session's reads have none. While
// maxQueuedBytes are queued the reader waits for the consumer to take some,
// and the application's further frames wait in the socket.
//
// Made by make(), which starts the reader thread afterwards. The thread
// holds the reader and the session until the session ends (the stream ends,
// a read fails, the session is interrupted or closed, or a length prefix is
// over maxFrameSize). The reader never interrupts or closes the session:
// that is the owner's job (abandon, interrupt, waitForEnd, then close).
// Reader threads are reused: one whose reader has ended serves the next
// reader made within a second, and ends after a second without one.
//
// Its waits are measured on the clock it is made with. One consumer thread
// at a time calls next(); state() and waitForEnd() may be called from any
// thread.
class FrameReader {
 public:
  // The application side limit, the session's.
  static constexpr std::int64_t maxFrameSize = AppSession::maxFrameSize;

  // An application that writes faster than the exchange takes would
  // otherwise fill the queue with all it sends, at about twice the bytes of
  // its small envelopes. One frame of any size may always join a queue
  // below the limit.
  static constexpr std::size_t maxQueuedBytes = 4 << 20;

  using TimePoint = platform::Clock::TimePoint;

  // Nothing when no thread can be had: the session is then left unread.
  static std::shared_ptr<FrameReader> make(std::shared_ptr<AppSession> session,
                                           std::shared_ptr<const platform::Clock> clock = platform::Clock::steady());

  // Reader threads in the process, reading or waiting for a reader.
  static std::size_t threads();

  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The oldest queued payload. Waits until `before` when none is queued and
  // the stream is still being read; a deadline already past still hands out
  // a queued payload. Nothing when the wait timed out with an empty queue,
  // or when the reader has ended and every payload has been taken.
  std::optional<Bytes> next(TimePoint before);

  struct State {
    bool isClosed = false;  // the reader thread has ended
    bool isEmpty = true;    // no payload waits in the queue
    // How the session's reading ended (AppSession::read), once it has.
    std::optional<AppSession::End> end;
  };
  // All read together, under one lock.
  State state();

  // The consumer takes no more frames: the queued ones are dropped, and a
  // reader waiting for room reads on, dropping what it reads, until the
  // stream ends or the channel is interrupted.
  void abandon();

  // Waits until the reader thread has ended, at most until `limit`. True
  // when it has.
  bool waitForEnd(TimePoint limit);

 private:
  explicit FrameReader(std::shared_ptr<const platform::Clock> clock) : clock_(std::move(clock)) {}
  static void read(const std::shared_ptr<FrameReader>& self, std::shared_ptr<AppSession> session);
  // Queues one payload once there is room, unless the consumer takes no more.
  void queue(std::string_view payload);

  const std::shared_ptr<const platform::Clock> clock_;
  platform::Mutex framesLock_;
  platform::ConditionVariable framesChanged_;
  platform::ConditionVariable roomMade_;  // the consumer took frames, or takes no more
  std::deque<Bytes> frames_ GUARDED_BY(framesLock_);
  std::size_t queuedBytes_ GUARDED_BY(framesLock_) = 0;
  bool isClosed_ GUARDED_BY(framesLock_) = false;
  std::optional<AppSession::End> end_ GUARDED_BY(framesLock_);
  bool isAbandoned_ GUARDED_BY(framesLock_) = false;  // the owner takes no more frames
};

}  // namespace velmora
