#include "platform/system/OutOfMemory.h"

#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string_view>

namespace velmora::platform {
namespace {

// Allocates nothing: the heap is what ran out.
[[noreturn]] void outOfMemory() {
  constexpr std::string_view line = "out of memory\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace

void endProcessOnOutOfMemory() {
  std::set_new_handler(outOfMemory);
}

}  // namespace velmora::platform
