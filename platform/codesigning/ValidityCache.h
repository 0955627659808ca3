#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/SystemCall.h"
#include "platform/threads/Clock.h"
#include "platform/threads/Mutex.h"

namespace velmora::platform {

// Which file, in which state: any write to the file changes its change time
// (and a running executable cannot be written at all), so equal identities
// mean equal contents.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t changeSeconds = 0;
  std::int64_t changeNanoseconds = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the open file `fd`; fails when fstat does.
[[nodiscard]] std::expected<FileIdentity, SystemError> fileIdentity(int fd);

// Remembers executables found valid, so that a client connecting once per
// message to the same running application does not hash its code every
// time. An entry also names what the file was checked against (`context`:
// the anchors and the requirement), and is forgotten after `lifetime` so a
// certificate that expires meanwhile is noticed. Holds at most `capacity`
// entries, forgetting the oldest first. Safe to use from several threads;
// `entriesLock` guards the entries only and is never held while a file is
// read or hashed.
class ValidityCache {
 public:
  // A handful of signed programs talk to one process; more is a sign of
  // churn, not of reuse.
  static constexpr std::size_t defaultCapacity = 64;
  static constexpr std::chrono::minutes defaultLifetime{10};

  using Clock = std::chrono::steady_clock;

  explicit ValidityCache(std::size_t capacity = defaultCapacity,
                         std::chrono::steady_clock::duration lifetime = defaultLifetime)
      : capacity_(capacity), lifetime_(lifetime) {}
  ValidityCache(const ValidityCache&) = delete;
  ValidityCache& operator=(const ValidityCache&) = delete;

  // The process's shared cache.
  static ValidityCache& shared();

  // True when `file` was found valid against `context` within the lifetime.
  bool contains(const FileIdentity& file, const std::string& context,
                Clock::time_point now = platform::Clock::steady()->now());
  void remember(const FileIdentity& file, std::string context,
                Clock::time_point now = platform::Clock::steady()->now());

  std::size_t size() const;
  // How many lookups found their entry: lets tests and benchmarks see that a
  // second check was answered from memory.
  std::uint64_t hits() const;

 private:
  struct Entry {
    FileIdentity file;
    std::string context;
    Clock::time_point checkedAt;
  };

  const std::size_t capacity_;
  const Clock::duration lifetime_;
  mutable Mutex entriesLock_;
  std::vector<Entry> entries_ GUARDED_BY(entriesLock_);  // oldest first
  std::uint64_t hits_ GUARDED_BY(entriesLock_) = 0;
};

}  // namespace velmora::platform
