#include "platform/codesigning/ValidityCache.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/system/Propagate.h"
#include "platform/system/SystemCall.h"

namespace velmora::platform {

std::expected<FileIdentity, SystemError> fileIdentity(int fd) {
  VELMORA_ASSIGN_OR_RETURN(const auto status, System::fstat(fd));
  return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

ValidityCache& ValidityCache::shared() {
  // Never destroyed: a verifier may still run on another thread at exit.
  static auto* cache = new ValidityCache();
  return *cache;
}

bool ValidityCache::contains(const FileIdentity& file, const std::string& context, Clock::time_point now) {
  const MutexLock hold(entriesLock_);
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.file == file && entry.context == context; });
  if (found == entries_.end()) return false;
  if (now - found->checkedAt >= lifetime_) {
    entries_.erase(found);
    return false;
  }
  ++hits_;
  return true;
}

void ValidityCache::remember(const FileIdentity& file, std::string context, Clock::time_point now) {
  const MutexLock hold(entriesLock_);
  std::erase_if(entries_, [&](const Entry& entry) { return entry.file == file && entry.context == context; });
  if (capacity_ == 0) return;
  if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  entries_.push_back(Entry{file, std::move(context), now});
}

std::size_t ValidityCache::size() const {
  const MutexLock hold(entriesLock_);
  return entries_.size();
}

std::uint64_t ValidityCache::hits() const {
  const MutexLock hold(entriesLock_);
  return hits_;
}

}  // namespace velmora::platform
