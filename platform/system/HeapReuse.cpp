#include "platform/system/HeapReuse.h"

#include <malloc.h>

#include <algorithm>
#include <climits>

namespace velmora::platform {

void reuseHeapBlocks(std::size_t largestReused, std::size_t keptFree) {
  const auto asOption = [](std::size_t bytes) { return static_cast<int>(std::min<std::size_t>(bytes, INT_MAX)); };
  // Either setting also turns off the allocator's own adjustment of both.
  ::mallopt(M_MMAP_THRESHOLD, asOption(largestReused));
  ::mallopt(M_TRIM_THRESHOLD, asOption(keptFree));
}

void returnFreeMemory() {
  ::malloc_trim(0);
}

}  // namespace velmora::platform
