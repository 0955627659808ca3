#pragma once

#include <cstddef>

namespace velmora::platform {

// Keeps freed blocks of up to `largestReused` bytes in the heap for the next
// allocation, and up to `keptFree` bytes of free memory at its top, instead
// of handing them back to the system at once. A relay allocates a buffer or
// two per large frame; with the allocator's defaults every such buffer is
// mapped afresh and pays a page fault per page on first touch, which cost
// the bridge about 40% of its 1 MB throughput. Larger blocks are still
// mapped and returned on free. Call once, early in main().
void reuseHeapBlocks(std::size_t largestReused, std::size_t keptFree);

// Hands the free memory of every heap arena back to the system. After a
// large document the allocator keeps what the threads freed in their
// arenas; a long-running program that served one returns to its idle size.
void returnFreeMemory();

}  // namespace velmora::platform
