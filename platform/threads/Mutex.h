#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/threads/ThreadAnnotations.h"

namespace velmora::platform {

// std::mutex, annotated so that clang checks every GUARDED_BY member it
// guards is used only while it is held.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class ConditionVariable;
  std::mutex mutex_;
};

// Holds a Mutex for its scope; unlock() and lock() let it go for a while
// in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// std::condition_variable for a Mutex the caller already holds. Each wait
// lets the mutex go while it sleeps and holds it again when it returns, as
// the analysis assumes. A predicate that reads guarded members says so with
// REQUIRES on the lambda.
class ConditionVariable {
 public:
  // May return before a notification, as any condition variable may.
  void wait(Mutex& mutex) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock held(mutex.mutex_, std::adopt_lock);
    condition_.wait(held);
    held.release();
  }
  template <typename Clock, typename Duration>
  std::cv_status waitUntil(Mutex& mutex, std::chrono::time_point<Clock, Duration> deadline)
      REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock held(mutex.mutex_, std::adopt_lock);
    const std::cv_status status = condition_.wait_until(held, deadline);
    held.release();
    return status;
  }

  template <typename Predicate>
  void wait(Mutex& mutex, Predicate ready) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock held(mutex.mutex_, std::adopt_lock);
    condition_.wait(held, std::move(ready));
    held.release();
  }

  // False when `deadline` came first and the predicate is still false.
  template <typename Clock, typename Duration, typename Predicate>
  bool waitUntil(Mutex& mutex, std::chrono::time_point<Clock, Duration> deadline, Predicate ready)
      REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock held(mutex.mutex_, std::adopt_lock);
    const bool result = condition_.wait_until(held, deadline, std::move(ready));
    held.release();
    return result;
  }

  void notifyOne() { condition_.notify_one(); }
  void notifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace velmora::platform
