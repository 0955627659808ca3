#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "platform/threads/Mutex.h"

namespace velmora::platform {

// A program's log: one line per event on standard error, each behind the
// program's prefix. Control characters in a line (a peer's id or payload may
// hold some) are escaped, so every event stays on one line, and so is every
// byte that is not part of well-formed UTF-8 (an origin or a home folder may
// hold some), so the log is always UTF-8 text: both as \xNN. Lines are
// queued and written by a thread of its own, so
// a slow or blocked standard error never holds up a connection, and lines
// from different threads never run into each other.
//
// Made by start(), which starts the writer thread; the writer keeps the log
// alive. Any thread may call write() and flush().
class StderrLog {
 public:
  // Queued lines beyond this are dropped (and counted) rather than letting a
  // stalled reader of standard error grow the process without end. A line
  // into an empty queue is always taken, so one large envelope still shows.
  static constexpr std::size_t maxQueuedBytes = 16 * 1024 * 1024;

  // Nothing when the writer thread cannot be started.
  static std::shared_ptr<StderrLog> start(std::string_view prefix);

  // Writes prefix + line + "\n" directly, on the calling thread: for the
  // lines a program writes before or instead of starting its log.
  static void writeNow(std::string_view prefix, std::string_view line);

  // Queues one line; waits only for the queue's lock.
  void write(std::string_view line);

  // Waits until every line queued so far has been written, or `timeout` has
  // passed. True when everything was written.
  bool flush(std::chrono::milliseconds timeout);

  StderrLog(const StderrLog&) = delete;
  StderrLog& operator=(const StderrLog&) = delete;

 private:
  explicit StderrLog(std::string_view prefix) : prefix(prefix) {}
  void run();

  const std::string prefix;

  Mutex queueLock;
  ConditionVariable queueChanged;
  std::deque<std::string> queue GUARDED_BY(queueLock);  // whole lines, prefix and line feed included
  std::size_t queuedBytes GUARDED_BY(queueLock) = 0;
  std::uint64_t droppedLines GUARDED_BY(queueLock) = 0;
  bool writing GUARDED_BY(queueLock) = false;  // the writer holds lines taken off the queue
};

}  // namespace velmora::platform
